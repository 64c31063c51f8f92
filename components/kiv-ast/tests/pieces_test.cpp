// A stopped text read again in pieces: cuts only where a piece's parse confirms a top-level
// boundary, so the pieces give what the whole text gives, never a declaration it does not have.
// The tests read texts in pieces of a few hundred bytes as if their whole parse had been
// stopped, and compare with the whole parse uncounted.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "extract.hpp"
#include "grammars.hpp"
#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace {

// Whether a top-level symbol is named `name`.
bool lists(const ExtractionResult& result, std::string_view name) {
  for (const CodeSymbol& symbol : result.symbols)
    if (symbol.name.find(name) != std::string::npos) return true;
  return false;
}

// The records with their spans, one a line.
std::string spans_of(const ExtractionResult& result) {
  std::string out;
  for (const CodeSymbol& symbol : result.symbols)
    out += symbol.name + " " + std::to_string(symbol.span.start_byte) + "-" + std::to_string(symbol.span.end_byte) +
           " " + std::to_string(symbol.span.start.row) + ":" + std::to_string(symbol.span.start.column) + "\n";
  for (const ImportRecord& import : result.imports)
    out += import.text + " " + std::to_string(import.span.start_byte) + "\n";
  return out;
}

std::optional<ExtractionResult> whole(std::string_view text, SourceLanguage language) {
  return extract_with_grammar(grammar_of(language), text, language, std::nullopt, nullptr, Counting::Off);
}

std::optional<ExtractionResult> in_pieces(std::string_view text, SourceLanguage language,
                                          ParseAccount* account = nullptr, std::size_t longest = 512) {
  return extract_with_grammar(grammar_of(language), text, language, std::nullopt, account, Counting::On,
                              PieceLengths{true, longest, 256});
}

void expect_whole_answer(std::string_view text, SourceLanguage language, const std::string& name,
                         std::size_t pieces_at_least = 3) {
  const auto expected = whole(text, language);
  ParseAccount account;
  const auto got = in_pieces(text, language, &account);
  ASSERT_TRUE(expected && got) << name;
  EXPECT_EQ(testing::render(*got), testing::render(*expected)) << name;
  EXPECT_EQ(spans_of(*got), spans_of(*expected)) << name;
  EXPECT_GE(account.pieces, pieces_at_least) << name;
}

// A string, heredoc or comment that holds a blank line and a declaration at column 0, longer
// than a piece, between real declarations: a cut inside it would read it as code (a ghost) or
// read the code after it as a string (lost declarations).
TEST(Pieces, ADeclarationInsideAStringOrCommentIsNeverCutOut) {
  const std::string pad = [] {
    std::string lines;
    for (int i = 0; i < 150; ++i) lines += "    x " + std::to_string(i) + "\n";
    return lines;
  }();
  const struct {
    const char* name;
    SourceLanguage language;
    std::string header;
    std::string open;  // then a blank line, the ghost declaration and the padding
    std::string ghost;
    std::string close;  // then the real declaration
    std::string real;   // "N" stands for the unit's number
  } cases[] = {
      {"Python triple-quoted string", SourceLanguage::Python, "", "X = \"\"\"", "def ghost():", "\"\"\"",
       "def realN(): pass"},
      {"Rust raw string", SourceLanguage::Rust, "", "const X: &str = r#\"", "fn ghost() {}", "\"#;", "fn realN() {}"},
      {"Rust block comment", SourceLanguage::Rust, "", "/*", "fn ghost() {}", "*/", "fn realN() {}"},
      {"Go raw string", SourceLanguage::Go, "package main\n", "var X = `", "func ghost() {}", "`", "func RealN() {}"},
      {"Scala triple-quoted string", SourceLanguage::Scala, "", "val x = \"\"\"", "def ghost = 1", "\"\"\"",
       "def realN = 1"},
      {"Swift multi-line string", SourceLanguage::Swift, "", "let x = \"\"\"", "func ghost() {}", "\"\"\"",
       "func realN() {}"},
      {"Kotlin raw string", SourceLanguage::Kotlin, "", "val x = \"\"\"", "fun ghost() {}", "\"\"\"", "fun realN() {}"},
      {"Dart triple-quoted string", SourceLanguage::Dart, "", "var x = '''", "void ghost() {}", "''';",
       "void realN() {}"},
      {"R string over lines", SourceLanguage::R, "", "x <- \"", "ghost <- function() 1", "\"", "realN <- function() 1"},
      {"Lua long string", SourceLanguage::Lua, "", "x = [[", "function ghost() end", "]]", "function realN() end"},
      {"Bash quoted string", SourceLanguage::Bash, "", "x='", "ghost() { :; }", "'", "realN() { :; }"},
      {"Bash heredoc", SourceLanguage::Bash, "", "cat <<EOF", "ghost() { :; }", "EOF", "realN() { :; }"},
      {"Ruby heredoc", SourceLanguage::Ruby, "", "x = <<~EOS", "def ghost; end", "EOS", "def realN; end"},
      {"Elixir heredoc", SourceLanguage::Elixir, "", "x = \"\"\"", "defmodule Ghost do end", "\"\"\"",
       "defmodule RealN do end"},
      {"PHP string", SourceLanguage::Php, "<?php\n", "$x = '", "function ghost() {}", "';", "function realN() {}"},
      {"C comment", SourceLanguage::C, "", "/*", "int ghost(void);", "*/", "int realN(void) { return 0; }"},
      {"C #if 0", SourceLanguage::C, "", "#if 0", "int ghost(void);", "#endif", "int realN(void) { return 0; }"},
      {"C++ raw string", SourceLanguage::Cpp, "", "const char* x = R\"(", "int ghost();", ")\";",
       "int realN() { return 0; }"},
      {"C++ namespace body", SourceLanguage::Cpp, "", "namespace nsN {", "int member();", "}",
       "int realN() { return 0; }"},
      {"Java comment", SourceLanguage::Java, "", "/*", "class Ghost {}", "*/", "class RealN {}"},
      {"C# comment", SourceLanguage::CSharp, "", "/*", "class Ghost {}", "*/", "class RealN {}"},
      {"JavaScript template", SourceLanguage::JavaScript, "", "const x = `", "function ghost() {}", "`;",
       "function realN() {}"},
      {"TypeScript template", SourceLanguage::TypeScript, "", "const x = `", "function ghost() {}", "`;",
       "function realN() {}"},
      {"CSS comment", SourceLanguage::Css, "", "/*", ".ghost { color: red }", "*/", ".realN { color: red }"},
      {"HTML comment", SourceLanguage::Html, "", "<!--", "<div id=\"ghost\"></div>", "-->", "<div id=\"realN\"></div>"},
      {"Haskell block comment", SourceLanguage::Haskell, "", "{-", "ghost = 1", "-}", "realN = 1"},
  };
  for (const auto& c : cases) {
    std::string text = c.header;
    for (int i = 0; i < 4; ++i) {
      std::string real = c.real;
      real.replace(real.find('N'), 1, std::to_string(i));
      std::string open = c.open;
      if (const std::size_t n = open.find('N'); n != std::string::npos) open.replace(n, 1, std::to_string(i));
      text += real + "\n" + open + "\n\n" + c.ghost + "\n" + pad + c.close + "\n";
    }
    expect_whole_answer(text, c.language, c.name);
  }
}

// Where a declaration's first lines would fall before a cut: a decorator over two lines, a
// GNU-style C definition (its type, its name and its body on lines of their own), a doc comment.
TEST(Pieces, ADeclarationAtACutKeepsItsFirstLines) {
  const auto repeated = [](const auto& unit) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += unit(std::to_string(i));
    return text;
  };
  const struct {
    const char* name;
    SourceLanguage language;
    std::string text;
  } cases[] = {
      {"decorator over two lines", SourceLanguage::Python, repeated([](const std::string& n) {
         return "@mark.parametrize(\"a\",\n                  [1, 2])\ndef test_" + n + "(a):\n    assert a\n\n";
       })},
      {"GNU-style C", SourceLanguage::C,
       repeated([](const std::string& n) { return "static int\nname_" + n + " (int x)\n{\n  return x;\n}\n\n"; })},
      {"doc comment above", SourceLanguage::Rust,
       repeated([](const std::string& n) { return "/// doc " + n + "\n/// more\nfn f" + n + "() {}\n"; })},
      {"attribute above", SourceLanguage::Rust,
       repeated([](const std::string& n) { return "/// doc " + n + "\n#[inline]\nfn f" + n + "() {}\n"; })},
      // Longer than a piece, so that pieces end inside them, in an open bracket: the members are
      // never read as top-level functions.
      {"Python classes", SourceLanguage::Python, repeated([](const std::string& n) {
         std::string body;
         for (int i = 0; i < 12; ++i)
           body += "    def m" + std::to_string(i) + "(self):\n        return [1,\n                2]\n";
         return "class C" + n + ":\n" + body + "\n";
       })},
      {"PHP classes", SourceLanguage::Php, "<?php\n" + repeated([](const std::string& n) {
                                             std::string body;
                                             for (int i = 0; i < 12; ++i)
                                               body += "  function m" + std::to_string(i) +
                                                       "($a) {\n    return [1,\n      2];\n  }\n";
                                             return "class C" + n + " {\n" + body + "}\n";
                                           })},
      // Objects longer than a piece inside the top-level one: their keys are never read as its own.
      {"nested JSON objects", SourceLanguage::Json,
       "{" + repeated([](const std::string& n) {
         std::string members;
         for (int i = 0; i < 30; ++i) members += ", \"k" + std::to_string(i) + "\": [" + std::to_string(i) + "]";
         return std::string(n == "0" ? "" : ", ") + "\"o" + n + "\": {\"first\": 1" + members + "}";
       }) + "}\n"},
  };
  for (const auto& c : cases) expect_whole_answer(c.text, c.language, c.name);
}

// PHP is read in its own mode only after its opening tag: every piece is read after it.
TEST(Pieces, EveryPieceOfPhpIsReadAfterTheOpeningTag) {
  std::string text = "<html>\n<?php\n";
  for (int i = 0; i < 80; ++i) text += "function f" + std::to_string(i) + "($a) { return $a + 1; }\n";
  expect_whole_answer(text, SourceLanguage::Php, "PHP", 6);
  const auto got = in_pieces(text, SourceLanguage::Php);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->symbols.size(), 80u);
}

// One line of statements whose strings hold ";" and what reads like a declaration after it: the
// pieces cut only between statements the parse confirms, never inside a string.
TEST(Pieces, AStoppedLineIsCutOnlyBetweenConfirmedStatements) {
  const struct {
    SourceLanguage language;
    std::string unit;  // "N" stands for the unit's number
    std::size_t symbols;
  } cases[] = {
      {SourceLanguage::Scala, "val aN = N; val sN = \"x; val ghostN = N; y\"; ", 120},
      {SourceLanguage::JavaScript, "function aN() { return \"x; function ghostN() {}; y\"; }; ", 60},
      {SourceLanguage::C, "int aN(void) { return N; } const char *sN(void) { return \"x; int ghostN(void) { y\"; } ",
       120},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 60; ++i) {
      std::string unit = c.unit;
      for (std::size_t n = unit.find('N'); n != std::string::npos; n = unit.find('N', n))
        unit.replace(n, 1, std::to_string(i));
      text += unit;
    }
    const std::string name(source_language_name(c.language));
    expect_whole_answer(text, c.language, name);
    const auto got = in_pieces(text, c.language);
    ASSERT_TRUE(got) << name;
    EXPECT_FALSE(lists(*got, "ghost")) << name;
    EXPECT_EQ(got->symbols.size(), c.symbols) << name;
  }
}

// Whole files of different shapes one after another: each file's symbols, read in pieces of the
// concatenation, are those of the file read alone, at its place in the whole. (A header that is
// one include guard is read as its guard's body only when it is the whole text: the pieces read
// after it as a text of its own give what the concatenation gives.)
TEST(Pieces, ConcatenatedFilesGiveEachFilesOwnAnswer) {
  const struct {
    SourceLanguage language;
    std::vector<std::string> files;
  } cases[] = {
      {SourceLanguage::Python,
       {"import os\n\nTOKENS = {\n    'def': 1,\n    'class': 2,\n}\n\n\nclass Lexer:\n    '''Reads.\n\ndef "
        "not_this():\n    '''\n\n"
        "    def next(self):\n        return None\n\n\ndef helper(a, b=2):\n    return a + b\n",
        "SOURCE = '''\nclass Fixture:\n    pass\n\ndef fixture():\n    pass\n'''\n\n\ndef test_source():\n    assert "
        "SOURCE\n\n\n@property\ndef value(self):\n    return 1\n",
        "from typing import List\n\n\ndef query():\n    return \"\"\"\nSELECT a\nFROM t\nWHERE a = "
        "1\n\"\"\"\n\n\nclass "
        "Model:\n    x: List[int] = []\n"}},
      {SourceLanguage::Bash,
       {"#!/bin/sh\nusage=\"usage: tool [options]\n\nrun() {\n  options\n}\n\"\n\nmain() {\n  echo \"$usage\"\n}\n",
        "#!/bin/bash\ncat <<EOF\nsetup() {\n  x\n}\nEOF\n\ncleanup() {\n  rm -f x\n}\n"}},
      {SourceLanguage::C,
       {"/* An example:\n\nint example(void);\n*/\nint a(void);\nstruct s { int x; };\n",
        "#include <stdio.h>\n\nstatic int\ncount (int x)\n{\n  return x;\n}\n\n#if 0\nint old(void);\n#endif\n"}},
  };
  for (const auto& c : cases) {
    const std::string name(source_language_name(c.language));
    std::string text;
    std::string expected;
    // Each file several times, so that the pieces' cuts fall in all of them.
    for (int round = 0; round < 4; ++round) {
      for (const std::string& file : c.files) {
        const auto alone = whole(file, c.language);
        ASSERT_TRUE(alone) << name;
        for (const CodeSymbol& symbol : alone->symbols)
          expected += symbol.name + " " + std::to_string(symbol.span.start_byte + text.size()) + "-" +
                      std::to_string(symbol.span.end_byte + text.size()) + "\n";
        text += file;
      }
    }
    ParseAccount account;
    const auto got = in_pieces(text, c.language, &account, 256);
    ASSERT_TRUE(got) << name;
    std::string rendered;
    for (const CodeSymbol& symbol : got->symbols)
      rendered += symbol.name + " " + std::to_string(symbol.span.start_byte) + "-" +
                  std::to_string(symbol.span.end_byte) + "\n";
    EXPECT_EQ(rendered, expected) << name;
    EXPECT_GE(account.pieces, 3u) << name;
  }
  std::string headers = "int before(void);\n";
  for (int i = 0; i < 30; ++i)
    headers += "#ifndef H" + std::to_string(i) + "\n#define H" + std::to_string(i) + "\nint f" + std::to_string(i) +
               "(void);\nstruct s" + std::to_string(i) + " { int x; };\n#endif\n";
  expect_whole_answer(headers, SourceLanguage::C, "headers with include guards");
}

// A stopped text that gives nothing for four pieces' length (and as far as its whole parse came)
// is read no further: its rest gives nothing, however long (9 MiB of loose tokens as Go, held to
// the memory ceiling: 25 s before, 10 s). One that gave a symbol before is read to its end.
TEST(Pieces, ATextThatGivesNothingForFourPiecesIsReadNoFurther) {
  std::string loose;
  while (loose.size() < 4 * 512 + 1024) loose += "a\n";
  ParseAccount account;
  const auto nothing = in_pieces(loose + std::string(8 * 512, '\n') + "func f() {}\n", SourceLanguage::Go, &account);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->symbols.empty());
  EXPECT_LE(account.pieces, 8u);
  expect_whole_answer("func g() {}\n" + loose + std::string(8 * 512, '\n') + "func f() {}\n", SourceLanguage::Go,
                      "a function before the loose tokens");
}

}  // namespace
}  // namespace kiv::ast
