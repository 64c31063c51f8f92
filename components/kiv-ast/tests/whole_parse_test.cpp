// A text's symbols are those of its whole parse, or absent: valid texts of the shapes that come
// nearest their allowances give what the same parse uncounted gives, and a text whose parse
// passes its memory ceiling gives nothing, never a part of its answer, and ends inside the
// parser's work, holding no more than the ceiling.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "extract.hpp"
#include "grammars.hpp"
#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace whole_parse_test {

// `count` lines made by `line` from each line's number.
template <class Line>
std::string numbered(std::size_t count, const Line& line) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line(std::to_string(i));
  return text;
}

// What goes before the member or element numbered `n` of a list.
std::string separator(const std::string& n) { return n == "0" ? "" : ", "; }

struct Shape {
  const char* name;
  SourceLanguage language;
  std::string text;
};

// Valid texts of the shapes that need the most of some allowance, at sizes a test affords.
std::vector<Shape> valid_shapes() {
  // A tokenizer's description: a few members, one of them an object of many small ones; the
  // object is several of them joined (their members one after another).
  const std::string tokenizer =
      "\"version\": \"1.0\", \"added_tokens\": [" +
      numbered(200, [](const std::string& n) {
        return separator(n) + "{\"id\": " + n + ", \"content\": \"<t" + n + ">\", \"special\": true}";
      }) +
      "], \"model\": {\"type\": \"BPE\", \"vocab\": {" +
      numbered(2000, [](const std::string& n) { return separator(n) + "\"tok" + n + "\": " + n; }) +
      "}, \"merges\": [" +
      numbered(1000, [](const std::string& n) { return separator(n) + "\"t" + n + " k" + n + "\""; }) +
      "]}";
  // A generated parser: tables of designated initializers and a lexer of nested switches.
  const std::string parser =
      "#include \"tree_sitter/parser.h\"\n#define STATE_COUNT 4000\nenum ts_symbol_identifiers {\n" +
      numbered(300, [](const std::string& n) { return "  sym_" + n + " = " + n + ",\n"; }) +
      "};\nstatic const char * const ts_symbol_names[] = {\n" +
      numbered(300, [](const std::string& n) { return "  [sym_" + n + "] = \"s" + n + "\",\n"; }) +
      "};\nstatic const uint16_t ts_parse_table[LARGE_STATE_COUNT][SYMBOL_COUNT] = {\n" +
      numbered(80, [](const std::string& n) {
        return "  [" + n + "] = {\n" +
               numbered(20, [&](const std::string& k) { return "    [sym_" + k + "] = ACTIONS(" + n + k + "),\n"; }) +
               "  },\n";
      }) +
      "};\nstatic bool ts_lex(TSLexer *lexer, TSStateId state) {\n  START_LEXER();\n  eof = lexer->eof(lexer);\n"
      "  switch (state) {\n" +
      numbered(500, [](const std::string& n) {
        return "    case " + n + ":\n      if (lookahead == '" + n.substr(0, 1) + "') ADVANCE(" + n +
               ");\n      END_STATE();\n";
      }) +
      "    default:\n      return false;\n  }\n}\n";
  // A reference page: a long table of contents in a <details>, then the sections it links to.
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>API</title></head>\n<body>\n<details id=\"toc\"><summary>"
      "Contents</summary>\n<ul>\n" +
      numbered(250, [](const std::string& n) { return "<li><a href=\"#s" + n + "\">Section " + n + "</a></li>\n"; }) +
      "</ul>\n</details>\n" +
      numbered(250, [](const std::string& n) {
        return "<section id=\"s" + n + "\"><h2>Section " + n + "</h2><p>Text of <code>f" + n +
               "()</code>.</p></section>\n";
      }) +
      "</body>\n</html>\n";
  return {
      // The grammar reads a missing separator into every one-line class body, and its lexer reads
      // the text after it again: bytes handed to the lexer grow with the square of the count
      // (1,500 lines, 66 KB: 50 million).
      {"Kotlin one-line class bodies", SourceLanguage::Kotlin,
       numbered(1500, [](const std::string& n) { return "class C" + n + "(val a: Int) { fun m(): Int = a }\n"; })},
      // The most memory held per byte of any grammar (about 155 bytes a byte).
      {"Haskell one-line functions", SourceLanguage::Haskell,
       numbered(3000, [](const std::string& n) { return "f" + n + " x = x\n"; })},
      {"a JSON object of several tokenizers' members", SourceLanguage::Json,
       "{" + tokenizer + ", " + tokenizer + ", " + tokenizer + "}\n"},
      {"two generated parsers joined", SourceLanguage::C, parser + parser},
      {"two reference pages joined", SourceLanguage::Html, page + page},
  };
}

// No cap on a parse's counts but its memory, held at most `cap`.
ParseWork held_at_most(std::uint64_t cap) {
  ParseWork caps = kNoCaps;
  caps.held = cap;
  return caps;
}

TEST(WholeParse, EveryValidShapeGivesWhatItsParseUncountedGives) {
  for (const Shape& shape : valid_shapes()) {
    const TSLanguage* grammar = grammar_of(shape.language);
    const auto uncounted =
        extract_with_grammar(grammar, shape.text, shape.language, std::nullopt, nullptr, Counting::Off);
    ParseAccount account;
    const auto counted = extract_with_grammar(grammar, shape.text, shape.language, std::nullopt, &account);
    ASSERT_TRUE(uncounted) << shape.name;
    ASSERT_TRUE(counted) << shape.name;
    EXPECT_FALSE(account.stopped) << shape.name;
    EXPECT_GE(counted->symbols.size(), 2u) << shape.name;
    EXPECT_EQ(testing::render(*counted), testing::render(*uncounted)) << shape.name;
    EXPECT_EQ(testing::spans(*counted), testing::spans(*uncounted)) << shape.name;
  }
}

// With the memory ceiling lowered below what the tree takes, each shape is stopped: absent,
// never the symbols read up to the stop.
TEST(WholeParse, AValidTextPastItsMemoryCeilingIsAbsent) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 20;
  for (const Shape& shape : valid_shapes()) {
    ParseAccount account;
    EXPECT_FALSE(extract_with_grammar(grammar_of(shape.language), shape.text, shape.language, std::nullopt, &account,
                                      Counting::On, held_at_most(kCap)))
        << shape.name;
    EXPECT_TRUE(account.stopped) << shape.name;
    EXPECT_GT(account.work.held, kCap) << shape.name;
  }
}

// The scanners that take their own state from calloc (Bash's, Python's, Swift's) are stopped like
// the others, and a stopped parse, which never reaches the scanner's destroy, gives that state
// back with the rest of its blocks (under the address sanitizer a block left over fails the run).
TEST(WholeParse, AStoppedParseGivesBackItsScannersState) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 20;
  const struct {
    SourceLanguage language;
    std::string line;
  } cases[] = {
      {SourceLanguage::Bash, "f() { echo \"$1\"; }\n"},
      {SourceLanguage::Python, "def f(a):\n    return a\n"},
      {SourceLanguage::Swift, "func f(a: Int) -> Int { return a }\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    while (text.size() < (std::size_t{256} << 10)) text += c.line;
    ParseAccount account;
    EXPECT_FALSE(extract_with_grammar(grammar_of(c.language), text, c.language, std::nullopt, &account, Counting::On,
                                      held_at_most(kCap)))
        << source_language_name(c.language);
    EXPECT_TRUE(account.stopped) << source_language_name(c.language);
    EXPECT_TRUE(extract_with_grammar(grammar_of(c.language), c.line, c.language, std::nullopt))
        << source_language_name(c.language);
  }
}

// Functions, each followed by a conditional block of 20 lines that are not code, under a name
// («#ifdef NOTES»: a branch the preprocessor may skip, but is not known to, so the parser reads it):
// the grammars of C and C++ read those lines as code, and their error recovery works over every
// one of them, scanning more table entries a byte than any other grammar's valid texts (here about
// 2,000, as C++ over short lines and as C over lines of single letters). Each text is just longer
// than the length from which it was absent when every grammar had the same rates; every function
// is found.
TEST(WholeParse, CAndCppWithConditionalBlocksOfLinesThatAreNotCodeKeepTheirSymbols) {
  const struct {
    SourceLanguage language;
    std::size_t functions;
    std::string (*line)(const std::string&);
  } cases[] = {
      {SourceLanguage::Cpp, 650, [](const std::string& i) { return "    x " + i + "\n"; }},         // 152 KB
      {SourceLanguage::C, 260, [](const std::string&) { return std::string("a b c d e f g h i j k l\n"); }},  // 141 KB
  };
  for (const auto& c : cases) {
    const std::string text = numbered(c.functions, [&](const std::string& n) {
      return "int real" + n + "(void) { return 0; }\n#ifdef NOTES\n\nint ghost(void);\n" + numbered(20, c.line) +
             "#endif\n\n";
    });
    ParseAccount account;
    const auto result = extract_with_grammar(grammar_of(c.language), text, c.language, std::nullopt, &account);
    ASSERT_TRUE(result) << source_language_name(c.language);
    EXPECT_FALSE(account.stopped);
    EXPECT_GT(account.work.scans, 1500 * text.size()) << source_language_name(c.language);
    std::size_t found = 0;
    for (const CodeSymbol& symbol : result->symbols) found += symbol.name == "real" + std::to_string(found);
    EXPECT_EQ(found, c.functions) << source_language_name(c.language);
  }
}

// Where a block of the text ends inside a character, the lexer asks again from that character's
// first byte. A parse found past its allowance right then is handed that character again, not
// nothing (from which the lexer read a character out of no text at all, and the process died):
// here the first block ends 1, 2 or 3 bytes into a character inside a comment, and the bytes
// handed to the lexer are capped at fewer than that first block, so that the lexer's asking again
// is the first look at the count.
TEST(WholeParse, AParseStoppedWhereABlockEndsInsideACharacterGivesNothing) {
  ParseWork caps = kNoCaps;
  caps.characters = 127;
  const struct {
    const char* character;
    std::size_t before_the_block_end;  // of its bytes
  } cases[] = {{"\u20ac", 1}, {"\u20ac", 2}, {"\U0001F600", 1}, {"\U0001F600", 3}};
  for (const auto& c : cases) {
    std::string text = "// ";
    text += std::string(128 - c.before_the_block_end - text.size(), 'a');
    text += c.character;
    text += "\nfn f() {}\n";
    ParseAccount account;
    EXPECT_FALSE(extract_with_grammar(grammar_of(SourceLanguage::Rust), text, SourceLanguage::Rust, std::nullopt,
                                      &account, Counting::On, caps))
        << c.character << " " << c.before_the_block_end;
    EXPECT_TRUE(account.stopped);
    EXPECT_EQ(account.work.characters, 128u) << "the first block, and nothing counted once stopped";
  }
}

// Whether blocks come from a sanitizer's allocator rather than the system's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
constexpr bool kSanitizedAllocator = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitizedAllocator = false;
#endif

// The kernel's figure `field` of this process ("VmHWM", its peak resident memory, or "VmRSS"),
// in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// Lines of «a» and 4,000 «(» each, as Go: the parser holds a deep stack of open calls, and at the
// text's end it gathers that stack into a copy for each of its many paths, several times the
// memory the stack holds, in one step. The parse is stopped at the block that passes the ceiling,
// inside that step: the process's peak stays within the ceiling (and a margin for the process's own
// memory). Run in a child of its own, whose peak is this parse's alone.
TEST(WholeParse, AParseIsStoppedInsideTheParsersStepAtItsMemoryCeiling) {
  constexpr std::uint64_t kCap = std::uint64_t{128} << 20;
  const std::string line = "a" + std::string(4000, '(') + "\n";
  std::string text;
  // At its end the parser holds about 100 MiB (272 bytes a byte); gathering the stack would take
  // it past 400 MiB (290 MB resident).
  while (text.size() < 360 * 1024) text += line;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident
    const std::uint64_t before = status_bytes("VmRSS");
    ParseAccount account;
    const bool present = extract_with_grammar(grammar_of(SourceLanguage::Go), text, SourceLanguage::Go, std::nullopt,
                                              &account, Counting::On, held_at_most(kCap))
                             .has_value();
    const std::string report = std::to_string(present) + " " + std::to_string(account.stopped) + " " +
                               std::to_string(account.work.held) + " " +
                               std::to_string(status_bytes("VmHWM") - before) + "\n";
    const bool written = ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  int present = 1;
  int stopped = 0;
  unsigned long long held = 0;
  unsigned long long peak = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %llu %llu", &present, &stopped, &held, &peak), 4) << report;
  EXPECT_EQ(present, 0);
  EXPECT_EQ(stopped, 1);
  // The block that passed the ceiling is the last one taken.
  EXPECT_LT(held, kCap + kCap / 4);
  // (A sanitizer's allocator lays blocks out its own way, keeps freed ones and adds its shadow.)
  if (!kSanitizedAllocator) {
    EXPECT_LT(peak, kCap + kCap * 3 / 10) << "the peak resident memory above what was resident before";
  }
}

}  // namespace whole_parse_test
}  // namespace kiv::ast
