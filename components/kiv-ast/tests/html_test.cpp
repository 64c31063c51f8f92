/*
 * Checks which landmarks the extractor finds in HTML: elements with a quoted id, scripts, styles,
 * templates and linked files. The first test compares rendered results for small texts. The other
 * two build nested elements, one to check byte positions and one to go past the depth limit on a
 * small stack, where the ids above the limit must still be there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/ast/symbols.hpp"
#include "nesting_depth.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace html_test {

using testing::expect_cases;

// Only a lower-case id in quotes counts, although tag names match in either case. For the stray
// quote the value runs from the quote before a to the next quote, so the name is «a>x</p><p id=»
// and the second paragraph's id b is swallowed.
TEST(HtmlSymbols, Landmarks) {
  expect_cases(SourceLanguage::Html, {
    {"ids in document order", "<div id='main'><p id='intro'>Hi</p></div>", "Variable main «<div>»\nVariable intro «<p>»\n"},
    {"double quotes", "<div id=\"main\"><p id=\"intro\">Hi</p></div>", "Variable main «<div>»\nVariable intro «<p>»\n"},
    {"attribute names compared as written", "<DIV ID='x'></DIV><DIV Id='y'></DIV><DIV id='z'></DIV>",
     "Variable z «<div>»\n"},
    {"tag names lower-cased", "<SECTION id='s'></SECTION>", "Variable s «<section>»\n"},
    {"unquoted or missing value passed over for a later one", "<p id=a id id='b'></p>", "Variable b «<p>»\n"},
    {"empty id", "<b id=\"\">x</b>", "Variable  «<b>»\n"},
    {"script with src", "<script src='app.js'></script>", "import «app.js»\n"},
    {"inline script", "<script>let a = 1;</script>", "Module script «»\n"},
    {"unquoted src", "<script src=app.js></script>", "Module script «»\n"},
    {"script and style ids and contents are not looked at",
     "<script id='s'>document.write('<div id=\"no\">')</script><style id='t'>.a{}</style>",
     "Module script «»\nModule style «»\n"},
    {"link", "<link rel='stylesheet' href='site.css'>", "import «site.css»\n"},
    {"link with an id: the import first", "<link rel='icon' href='i.png' id='ico'>\n",
     "Variable ico «<link>»\nimport «i.png»\n"},
    {"link without a quoted href", "<link href=x.css>", ""},
    {"template", "<template id='row'><td id='cell'></td></template>",
     "Module template «»\nVariable row «<template>»\nVariable cell «<td>»\n"},
    {"void element without a slash", "<input id='q'>", "Variable q «<input>»\n"},
    {"self-closing element", "<input id='q'/>", ""},
    {"inside comments and doctype nothing", "<!DOCTYPE html><!-- <p id='c'> -->", ""},
    {"an unclosed inner element is closed by its parent", "<div id='a'><p id='b'>x</div>",
     "Variable a «<div>»\nVariable b «<p>»\n"},
    // Tags left open at the end become a syntax error holding bare start tags: no elements.
    {"tags left open at the end", "<div id='a'><span id='b'>text", ""},
    {"stray quote", "<p id='a>x</p><p id='b'>y</p>", "Variable a>x</p><p id= «<p>»\n"},
    {"an invalid byte reads as empty", "<p id='\xff'></p>", "Variable  «<p>»\n"},
  });
}

TEST(HtmlSymbols, TenLevelsDeepIsFoundLikeTheTop) {
  std::string html;
  for (int i = 0; i < 10; ++i) html += "<div>";
  html += "<a id='deep' href='x'></a>";
  // The closing tags are needed: start tags left open at the end of a text give no elements at
  // all.
  for (int i = 0; i < 10; ++i) html += "</div>";
  const auto result = extract_symbols(html, SourceLanguage::Html);
  ASSERT_TRUE(result);
  // The href of an ordinary anchor is no import, so the rendering is the one symbol line.
  EXPECT_EQ(testing::render(*result), "Variable deep «<a>»\n");
  // Ten <div> tags of 5 bytes each come before the anchor: 10 * 5 = 50. The anchor is 26 bytes
  // from < to the end of </a>.
  EXPECT_EQ(result->symbols[0].span.start_byte, 50u);
  EXPECT_EQ(result->symbols[0].span.end_byte, 50u + 26u);
}

TEST(HtmlSymbols, DeepNestingStopsAtTheLimitKeepingTheIdsAbove) {
  // Each element is one level below the document; only those within the limit are visited.
  constexpr int kLevels = 600;
  std::string html;
  for (int i = 0; i < kLevels; ++i) html += "<b id='d" + std::to_string(i) + "'>";
  for (int i = 0; i < kLevels; ++i) html += "</b>";
  std::optional<ExtractionResult> result;
  // The result is declared outside the lambda so that it can be examined after the call on the
  // small stack.
  testing::on_small_stack([&] { result = extract_symbols(html, SourceLanguage::Html); });
  ASSERT_TRUE(result);
  // The bounds leave room for the exact limit to change, but demand that the walk stops well short
  // of the 600 levels.
  ASSERT_GT(result->symbols.size(), 200u);
  ASSERT_LT(result->symbols.size(), 300u);
  // Names running from d0 without a gap show that the outermost elements were kept and the deepest
  // ones cut.
  for (std::size_t i = 0; i < result->symbols.size(); ++i) EXPECT_EQ(result->symbols[i].name, "d" + std::to_string(i));
}

}  // namespace
}  // namespace kiv::ast
