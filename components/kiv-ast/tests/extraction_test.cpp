// The entry and the rules every extractor shares: doc comments, signatures, positions, bad
// input, the grammar table and the parse limits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "extract.hpp"
#include "grammars.hpp"
#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

// The layout of a grammar, to build one the runtime must refuse.
#include "parser.h"

namespace kiv::ast {
namespace extraction_test {

using testing::extract_text;

struct Case {
  const char* name;
  SourceLanguage language;
  std::string source;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(extract_text(c.source, c.language), c.expected) << c.name;
}

TEST(SharedRules, DocComments) {
  run_cases({
      // A Rust line comment ends with its line feed; the texts are kept as they are.
      {"two doc lines in order", SourceLanguage::Rust, "/// one\n/// two\nfn f() {}",
       "Function f «fn f()» doc«/// one\\n\\n/// two\\n»\n"},
      {"a plain comment ends the walk", SourceLanguage::Rust, "/// one\n// plain\n/// two\nfn f() {}",
       "Function f «fn f()» doc«/// two\\n»\n"},
      {"plain comment directly above", SourceLanguage::Rust, "/// one\n// plain\nfn f() {}", "Function f «fn f()»\n"},
      {"attributes passed over", SourceLanguage::Rust, "/// doc\n#[inline]\n#[must_use]\nfn f() {}",
       "Function f «fn f()» doc«/// doc\\n»\n"},
      {"blank lines are no nodes", SourceLanguage::Rust, "/// doc\n\n\nfn f() {}", "Function f «fn f()» doc«/// doc\\n»\n"},
      {"block doc comment", SourceLanguage::Rust, "/** block */\nstruct S {}", "Struct S «struct S» doc«/** block */»\n"},
      {"plain block comment", SourceLanguage::Rust, "/* block */\nstruct S {}", "Struct S «struct S»\n"},
      {"another item ends the walk", SourceLanguage::Rust, "/// doc\nuse a;\nfn f() {}",
       "Function f «fn f()»\nimport «a»\n"},
      {"two number signs and a blank", SourceLanguage::Python, "## note\ndef f(): pass", "Function f «def f():» doc«## note»\n"},
      {"one number sign", SourceLanguage::Python, "# note\ndef f(): pass", "Function f «def f():»\n"},
      {"two number signs without a blank end the walk", SourceLanguage::Python, "## upper\n##lower\ndef f(): pass",
       "Function f «def f():»\n"},
      {"stacked number-sign lines", SourceLanguage::Python, "## one\n## two\nclass C: pass",
       "Class C «class C:» doc«## one\\n## two»\n"},
      // The comment sits between the decorator and the definition; the decorator is passed over
      // and the definition's own previous sibling is the comment, so no decorator line.
      {"decorators passed over", SourceLanguage::Python, "@dec\n## c\ndef f(): pass", "Function f «def f():» doc«## c»\n"},
  });
}

TEST(SharedRules, Signatures) {
  run_cases({
      {"header trimmed before the body", SourceLanguage::Rust, "pub fn f(a: u8)  \n\t{ }", "Function f «pub fn f(a: u8)»\n"},
      // The no-break space is Unicode white space (the grammar makes it an error node).
      {"Unicode white space trimmed", SourceLanguage::Rust, "fn f()\u00a0{}", "Function f «fn f()»\n"},
      {"no body: whole text, untrimmed", SourceLanguage::Rust, "type T =\n    u8;", "TypeAlias T «type T =\\n    u8;»\n"},
      {"unit struct: whole text", SourceLanguage::Rust, "struct U;", "Struct U «struct U;»\n"},
  });
}

TEST(SharedRules, PositionsCountBytes) {
  // "é" is two bytes: the function starts at byte (and column) 2 + 3 * 2 + 2 = 10.
  const auto first = extract_symbols("/*ééé*/fn f() {}\n// ü\n  fn g() {}", SourceLanguage::Rust);
  ASSERT_TRUE(first && first->symbols.size() == 2);
  EXPECT_EQ(first->symbols[0].span, (SourceSpan{10, 19, {0, 10}, {0, 19}}));
  EXPECT_EQ(first->symbols[1].span.start, (SourcePoint{2, 2}));
  EXPECT_EQ(first->symbols[1].span.start_byte, 20u + 6u + 2u);

  const auto python = extract_symbols("import os\nX = 'ü'\n", SourceLanguage::Python);
  ASSERT_TRUE(python && python->symbols.size() == 1 && python->imports.size() == 1);
  EXPECT_EQ(python->imports[0].span, (SourceSpan{0, 9, {0, 0}, {0, 9}}));
  EXPECT_EQ(python->symbols[0].span, (SourceSpan{10, 18, {1, 0}, {1, 8}}));
}

TEST(Extraction, EveryGrammarLoadsAndAnEmptyTextGivesEmptyLists) {
  for (std::size_t i = 0; i < kSourceLanguageCount; ++i) {
    const auto language = static_cast<SourceLanguage>(i);
    const auto result = extract_symbols("", language);
    ASSERT_TRUE(result) << source_language_name(language);
    EXPECT_EQ(result->language, language);
    EXPECT_TRUE(result->symbols.empty() && result->imports.empty()) << source_language_name(language);
  }
}

TEST(Extraction, InvalidUtf8ReadsAsEmptyText) {
  // Invalid bytes never end up inside a name with these grammars: they become error nodes, and
  // the texts that cover them read as empty.
  run_cases({
      {"signature over an invalid byte", SourceLanguage::Rust, "fn a\xff" "b() {}", "Function a «»\n"},
      {"import over an invalid byte", SourceLanguage::Rust, "use a\xff;", "import «»\n"},
      {"constant over an invalid byte", SourceLanguage::Python, "X = b'\xff'\nY = '\xc3'", "Variable X «»\nVariable Y «»\n"},
      {"valid text after invalid bytes", SourceLanguage::Python, "\xfe\xff\ndef f(): pass", "Function f «def f():»\n"},
      {"declaration text over an invalid byte", SourceLanguage::TypeScript, "const X = '\xff';", "Variable X «»\n"},
      {"import statement over an invalid byte", SourceLanguage::JavaScript, "import x from '\xff';", "import «»\n"},
      {"spec over an invalid byte", SourceLanguage::Go, "var v = \"\xff\"\n", "Variable v «»\n"},
      {"field over an invalid byte", SourceLanguage::CSharp, "class C { string s = \"\xff\"; }",
       "Class C «class C»\n  Variable s «» parent=C\n"},
      {"field over an invalid byte", SourceLanguage::Java, "class C { String s = \"\xff\"; }",
       "Class C «class C»\n  Variable s «» parent=C\n"},
  });
}

TEST(Extraction, GrammarOutsideTheRuntimesAbiRangeGivesAbsent) {
  for (std::uint32_t abi : {12u, 16u}) {
    TSLanguage refused = *grammar_of(SourceLanguage::Rust);  // a grammar of the current layout
    refused.abi_version = abi;
    EXPECT_FALSE(extract_with_grammar(&refused, "fn f() {}", SourceLanguage::Rust, std::nullopt)) << abi;
  }
  EXPECT_FALSE(extract_with_grammar(nullptr, "fn f() {}", SourceLanguage::Rust, std::nullopt));
}

TEST(Extraction, LimitsStopLongTextsAndLongParses) {
  std::string source;
  for (int i = 0; i < 200; ++i) source += "fn f" + std::to_string(i) + "(a: u8) -> u8 { a + 1 }\n";
  const std::chrono::hours plenty(1);
  ASSERT_TRUE(extract_symbols(source, SourceLanguage::Rust, {source.size(), plenty}));
  EXPECT_EQ(extract_symbols(source, SourceLanguage::Rust, {source.size(), plenty})->symbols.size(), 200u);
  EXPECT_FALSE(extract_symbols(source, SourceLanguage::Rust, {source.size() - 1, plenty}));
  // The parser asks about the time after its first hundred steps; by then a zero budget is spent.
  EXPECT_FALSE(extract_symbols(source, SourceLanguage::Rust, {source.size(), std::chrono::nanoseconds(0)}));
}

// Texts whose parse takes time growing with the square of their length (the parser's error
// recovery over a long run of brackets, invalid bytes in a broken text): unbounded, the first
// two took 30 s and nearly 2 minutes under the sanitizers, a megabyte of them much longer. With
// the default limits every call ends at once, absent.
TEST(Extraction, HostileTextsEndWithinTheDefaultLimits) {
  std::string invalid;
  while (invalid.size() < 1200 * 1024) invalid += "\xff\xfe{(";
  const struct {
    const char* name;
    SourceLanguage language;
    std::string source;
  } cases[] = {
      {"brackets just under the size limit, as Scala", SourceLanguage::Scala, std::string(64 * 1024 - 1, '[')},
      {"brackets just under the size limit, as Lua", SourceLanguage::Lua, std::string(64 * 1024 - 1, '[')},
      {"200 KB of brackets, as Scala", SourceLanguage::Scala, std::string(200 * 1024, '[')},
      {"200 KB of brackets, as Lua", SourceLanguage::Lua, std::string(200 * 1024, '[')},
      {"1.2 MB of invalid UTF-8 in a broken text", SourceLanguage::Python, invalid},
  };
  for (const auto& c : cases) EXPECT_FALSE(extract_symbols(c.source, c.language)) << c.name;
}

}  // namespace
}  // namespace kiv::ast
