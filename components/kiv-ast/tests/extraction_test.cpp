// The entry and the rules every extractor shares: doc comments, signatures, positions, bad
// input, the grammar table, the caller's limits and the work allowance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <cstddef>
#include <optional>
#include <string>

#include "extract.hpp"
#include "grammars.hpp"
#include "hostile_texts.hpp"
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

TEST(Extraction, TextsOfAnyLengthAreParsedWholeUnlessTheCallerLimitsThem) {
  std::string source;  // about 90 KB
  for (int i = 0; i < 2000; ++i) source += "fn f" + std::to_string(i) + "(a: u8) -> u8 { a + 1 }\n";
  const auto whole = extract_symbols(source, SourceLanguage::Rust);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->symbols.size(), 2000u);
  EXPECT_TRUE(extract_symbols(source, SourceLanguage::Rust, {source.size()}));
  EXPECT_FALSE(extract_symbols(source, SourceLanguage::Rust, {source.size() - 1}));
  // The parser reports its progress after its first hundred steps; by then a zero budget is spent.
  ParseLimits no_time;
  no_time.time_budget = std::chrono::nanoseconds(0);
  EXPECT_FALSE(extract_symbols(source, SourceLanguage::Rust, no_time));
}

// Which count of a parse of a text of `length` bytes in `language` has passed its allowance;
// empty when none has.
std::string passed_count(const ParseAccount& account, std::size_t length, SourceLanguage language) {
  const ParseWork allowance = work_allowance(account.parsed, account.read, recovery_factor(language));
  if (account.work.characters > allowance.characters) return "characters";
  if (account.work.steps > allowance.steps) return "steps";
  if (account.work.allocated > allowance.allocated) return "allocated";
  if (account.work.held > held_ceiling(length)) return "held";
  if (account.work.scans > allowance.scans) return "scans";
  return "";
}

using hostile::cpp_comparisons;
using hostile::lines_behind;
using hostile::nested_brackets;
using hostile::random_text;

// Texts on which the parser's work grows with the square of their length, or grows linearly
// with a large factor: unbounded, 64 KiB of "[" took 30 s as Scala and nearly two minutes as Lua
// under the sanitizers, a megabyte of it would take hours, and 2 MiB behind one unclosed quote
// took 16 s as Dart. Each parse is stopped by the count its kind of work drives, soon after the
// parser reaches the hostile stretch however long the text (about a second here under the
// sanitizers), and the text is absent: what came before the stretch gives nothing either.
TEST(Extraction, HostileTextsAreAbsentSoonAfterTheParserReachesThem) {
  std::string lua_functions;
  for (int i = 0; i < 500; ++i) lua_functions += "function f" + std::to_string(i) + "(a)\n  return a + 1\nend\n";
  const struct {
    const char* name;
    SourceLanguage language;
    std::string source;
    std::string count;            // the count that passes its allowance
    std::size_t parsed_at_least;  // how far the parser has come by then
    std::size_t parsed_below;
  } cases[] = {
      // For every bracket the lexer scans to the end of the text for the end of a long string.
      {"brackets as Scala", SourceLanguage::Scala, std::string(64 * 1024 - 1, '['), "characters", 0, 4096},
      {"a megabyte of brackets after valid Lua", SourceLanguage::Lua, lua_functions + "x = " + std::string(1 << 20, '['),
       "characters", lua_functions.size() - 64, lua_functions.size() + 4096},
      // The error recovery wraps ever larger error nodes over the stack of open brackets.
      {"nested brackets as Haskell", SourceLanguage::Haskell, nested_brackets(20000), "allocated", 16 * 1024, 40000},
      // The parser works on at one place (found among random texts), looking up its table for
      // every step: the lookups' count passes its allowance before the steps' does.
      {"random characters as TypeScript", SourceLanguage::TypeScript, random_text(8192, 179), "scans", 0, 8192},
      // The grammar keeps every reading of «a < a < a ...» open at once: 2 KB held per byte.
      {"an expression of comparisons as C++", SourceLanguage::Cpp, cpp_comparisons(32 * 1024), "held", 16 * 1024,
       64 * 1024},
      // The error recovery looks up every token of the grammar in its parse table for every token
      // it passes over ...
      {"2 MiB of lines behind an unclosed quote as Dart", SourceLanguage::Dart, lines_behind("\"", 2 << 20), "scans",
       8 * 1024, 96 * 1024},
      // ... and wraps the tokens into ever larger error nodes.
      {"lines behind an unclosed comment as Java", SourceLanguage::Java, lines_behind("/*", 128 * 1024), "scans", 16 * 1024,
       112 * 1024},
      // C++ may scan five times as many entries a byte as other grammars (for its disabled blocks),
      // and this work grows faster than the text: stopped all the same.
      {"lines behind an unclosed quote as C++", SourceLanguage::Cpp, lines_behind("\"", 256 * 1024), "scans", 64 * 1024,
       192 * 1024},
  };
  for (const auto& c : cases) {
    ParseAccount account;
    EXPECT_FALSE(extract_with_grammar(grammar_of(c.language), c.source, c.language, std::nullopt, &account))
        << c.name;
    EXPECT_TRUE(account.stopped) << c.name;
    EXPECT_EQ(passed_count(account, c.source.size(), c.language), c.count) << c.name;
    EXPECT_GE(account.parsed, c.parsed_at_least) << c.name;
    EXPECT_LT(account.parsed, c.parsed_below) << c.name;
  }
}

// The counts are the text's and the grammar's alone: the same on a fresh heap (a new thread's
// arena) as on one that many blocks of other sizes have been taken from and given back to.
TEST(Extraction, TheSameTextDoesTheSameWorkOnAFreshAndAWarmHeap) {
  std::string rust;
  for (int i = 0; i < 300; ++i) rust += "pub fn f" + std::to_string(i) + "(a: &[u8]) -> Vec<u8> { a.to_vec() }\n";
  const struct {
    SourceLanguage language;
    std::string source;
  } texts[] = {
      {SourceLanguage::Rust, rust},
      {SourceLanguage::Cpp, cpp_comparisons(2000)},
      {SourceLanguage::Haskell, nested_brackets(3000)},
      {SourceLanguage::Python, "class C:\n    def m(self):\n        '''doc'''\n" + random_text(2048, 7)},
  };
  const auto work_of = [](SourceLanguage language, const std::string& source) {
    ParseAccount account;
    extract_with_grammar(grammar_of(language), source, language, std::nullopt, &account);
    return account.work;
  };
  for (const auto& text : texts) {
    ParseWork fresh;
    std::jthread([&] { fresh = work_of(text.language, text.source); }).join();
    std::vector<std::unique_ptr<char[]>> kept;
    {
      std::vector<std::unique_ptr<char[]>> churn;
      for (std::size_t i = 0; i < 20000; ++i) churn.emplace_back(new char[1 + (i * 37) % 700]);
      for (std::size_t i = 0; i < churn.size(); i += 3) kept.push_back(std::move(churn[i]));
    }
    EXPECT_EQ(work_of(text.language, text.source), fresh) << source_language_name(text.language);
    EXPECT_GT(fresh.held, 0u);
  }
}

}  // namespace
}  // namespace kiv::ast
