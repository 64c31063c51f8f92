/*
 * Pins how CSS statements map to symbols and @import forms to paths. Selectors that start with a
 * class or id become Variables, media statements Modules and keyframes Functions; the last test
 * also checks byte and row spans on the result itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace css_test {

using testing::expect_cases;

TEST(CssSymbols, Statements) {
  // The selector list is split at every comma, even inside parentheses, and a piece counts only if
  // it starts with a dot or a hash. So .a, div, #b gives .a and #b, div.x gives nothing, and
  // .c:not(.d, .e) falls into two pieces. The keyframes signature is put together from the name,
  // which is why @-webkit-keyframes pulse reads @keyframes pulse.
  expect_cases(SourceLanguage::Css, {
    {"class, element and id selectors", ".a, div, #b { x: 1 }", "Variable .a «.a»\nVariable #b «#b»\n"},
    {"compound selector kept whole", ".btn:hover  > span { }", "Variable .btn:hover  > span «.btn:hover  > span»\n"},
    {"element qualified by a class", "div.x {}\n* {}\n[type] {}\n:root {}\n", ""},
    {"comma inside a pseudo-class function", ".c:not(.d, .e) {}",
     "Variable .c:not(.d «.c:not(.d»\nVariable .e) «.e)»\n"},
    {"media prelude trimmed, inner rules left out", "@media screen and (max-width: 600px)  { .in {} }",
     "Module @media screen and (max-width: 600px) «@media screen and (max-width: 600px)»\n"},
    {"keyframes", "@keyframes spin { from {} to {} }", "Function spin «@keyframes spin»\n"},
    {"keyframes under another at-keyword", "@-webkit-keyframes pulse { }", "Function pulse «@keyframes pulse»\n"},
    {"a comment gives no doc comment", "/** Buttons. */\n.btn {}\n", "Variable .btn «.btn»\n"},
    {"other at-rules", "@font-face { font-family: x; }\n@charset \"utf-8\";\n", ""},
    // The grammar leaves the byte out of the selector list, so the selector stays.
    {"an invalid byte after a selector", ".a\xff {}\n", "Variable .a «.a»\n"},
    {"a media statement over an invalid byte reads as empty", "@media x\xff { }\n.b {}\n",
     "Module  «»\nVariable .b «.b»\n"},
  });
}

TEST(CssSymbols, Imports) {
  // Text that is neither a url nor quoted falls back to the whole statement, semicolon included.
  expect_cases(SourceLanguage::Css, {
    {"url with double quotes", "@import url(\"a.css\");", "import «a.css»\n"},
    {"url without quotes and a media query", "@import url(b.css) screen;", "import «b.css»\n"},
    {"double-quoted string", "@import \"c.css\";", "import «c.css»\n"},
    {"single-quoted string", "@import 'd.css' print;", "import «d.css»\n"},
    {"empty url", "@import url();", "import «»\n"},
    {"neither url nor quotes", "@import foo;", "import «@import foo;»\n"},
  });
  const auto result = extract_symbols(".a, .b {}\n@import 'x.css';", SourceLanguage::Css);
  // Both counts must hold before the indexing below.
  ASSERT_TRUE(result && result->symbols.size() == 2 && result->imports.size() == 1);
  EXPECT_EQ(result->symbols[0].span, (SourceSpan{0, 9, {0, 0}, {0, 9}}));
  // Selectors from one rule share the span of the whole rule.
  EXPECT_EQ(result->symbols[1].span, result->symbols[0].span);
  // The rule takes bytes 0 to 8 and the line feed byte 9, so the 16-byte import covers 10 up to,
  // but not including, 26.
  EXPECT_EQ(result->imports[0].span, (SourceSpan{10, 26, {1, 0}, {1, 16}}));
}

}  // namespace
}  // namespace kiv::ast
