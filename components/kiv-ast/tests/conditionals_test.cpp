// C and C++ conditionals: whatever the branches the preprocessor is known to skip («#if 0», the
// «#else» of a «#if 1») hold, and whatever part of a construct a branch holds, every live
// declaration around them is listed, at its own place, and nothing from a skipped branch is; a
// conditional that the grammar reads right gives what it gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conditionals.hpp"
#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace conditionals_test {

constexpr SourceLanguage kBoth[] = {SourceLanguage::C, SourceLanguage::Cpp};

// The top-level symbols' names, a container's members in braces after it; "(absent)" for none.
void names_of(const std::vector<CodeSymbol>& symbols, std::string& out) {
  for (const CodeSymbol& symbol : symbols) {
    if (!out.empty() && out.back() != '{') out += ' ';
    out += symbol.name;
    if (!symbol.children.empty()) {
      out += '{';
      names_of(symbol.children, out);
      out += '}';
    }
  }
}
std::string names(const ExtractionResult& result) {
  std::string out;
  names_of(result.symbols, out);
  return out;
}
std::string names(std::string_view text, SourceLanguage language) {
  const auto result = extract_symbols(text, language);
  return result ? names(*result) : "(absent)";
}

struct Case {
  const char* name;
  std::string text;
  std::string expected;  // names() of the text
  bool cpp_only = false;
};

// What the preprocessor and a reader read: a directive inside a comment is none, in a skipped
// branch too; a byte-order mark is no text before a first-line directive; a class keeps its members
// around a skipped block however that block misleads the grammar; where the two branches of a
// conditional each hold a function's header, the first branch not skipped is read as taken, and
// the function and all after it are listed. A chain of thousands of «#elif» gives its answer in
// time linear in its length, within the caller's time budget (it once took the square of its
// length after its parse, which no budget stopped).
TEST(Conditionals, AreReadAsThePreprocessorAndAReaderReadThem) {
  const std::string a = "int f_a(void) { return 0; }\n";
  const std::string b = "int f_b(void) { return 0; }\n";
  const std::string split = "int f(int a) {\n#else\nint f(int a, int b) {\n#endif\n  return a;\n}\n";
  const std::string chain = [] {
    std::string text = "int first(void) { return 0; }\n#if 0\n";
    for (int i = 0; i < 32000; ++i) text += "int g" + std::to_string(i) + "(void);\n#elif 0\n";
    return text + "int g_last(void);\n#else\nint g_else(void);\n#endif\nint after(void) { return 0; }\n";
  }();
  constexpr SourceLanguage kC[] = {SourceLanguage::C};
  constexpr SourceLanguage kCpp[] = {SourceLanguage::Cpp};
  const struct Row {
    const char* name;
    std::string text;
    std::string expected;            // names() of the text
    std::span<const SourceLanguage> languages = kBoth;
    const char* signature = nullptr;  // of the record named «f», when given
  } rows[] = {
      {"a #endif inside a comment of a skipped branch is the comment's",
       a + "#if 0\n/* start\n#endif\n*/\nx = 1;\nint f_ghost(void) { return 0; }\n#endif\n" + b, "f_a f_b"},
      {"a chain of #elif 0", chain, "first after", kC},
      {"a class around a skipped block of notes", "class K {\n public:\n  int a;\n#if 0\nit's broken\n"
       "The old \"fast\" path, 2x slower:\n#endif\n  void m();\n  int n() { return 0; }\n};\n" + b,
       "K{a m n} f_b", kCpp},
      {"a function's header under #if 1 and #else", a + "#if 1\n" + split + b, "f_a f f_b", kBoth, "int f(int a)"},
      {"under #ifdef and #else: the first branch", a + "#ifdef HAVE_X\n" + split + b, "f_a f f_b", kBoth,
       "int f(int a)"},
      {"under #if 0 and #else: the #else branch", a + "#if 0\n" + split + b, "f_a f f_b", kBoth,
       "int f(int a, int b)"},
      {"a class header under #ifdef and #else", a + "#ifdef HAVE_X\nclass K : public X {\n#else\nclass K : public Y {\n"
       "#endif\n public:\n  void m();\n};\n" + b, "f_a K{m} f_b", kCpp},
      {"a byte-order mark before a first-line #if 0",
       "\xef\xbb\xbf#if 0\nThe quick brown fox, line 1\nThe quick brown fox, line 2\n#endif\n" + b +
           "int f_c(void) { return 0; }\n",
       "f_b f_c"},
  };
  // A loaded machine may spend the budget in the parse itself: then the answer is absent, soon.
  constexpr auto kBudget = std::chrono::seconds(4);
  constexpr auto kMargin = std::chrono::seconds(4);
  ParseLimits limits;
  limits.time_budget = kBudget;
  for (const Row& row : rows) {
    for (const SourceLanguage language : row.languages) {
      const std::string where = std::string(row.name) + " as " + std::string(source_language_name(language));
      const auto start = std::chrono::steady_clock::now();
      const auto result = extract_symbols(row.text, language, limits);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, kBudget + kMargin) << where;
      if (!result && took >= kBudget) continue;
      EXPECT_EQ(result ? names(*result) : "(absent)", row.expected) << where;
      if (!result || row.signature == nullptr) continue;
      const auto f = std::find_if(result->symbols.begin(), result->symbols.end(),
                                  [](const CodeSymbol& symbol) { return symbol.name == "f"; });
      if (f == result->symbols.end()) continue;  // (the names above said so)
      EXPECT_EQ(f->signature, row.signature) << where;
      EXPECT_EQ(f->span.end_byte, row.text.find("}\nint f_b") + 1) << where;
    }
  }
}

// A conditional read as its first branch lists nothing that lies inside it, an include neither;
// what begins in it and ends after it is listed, with its place and its text as written.
TEST(Conditionals, WhatLiesInsideAConditionalReadAsTakenIsNotListed) {
  const std::string text =
      "#include <a.h>\n#ifdef HAVE_X\n#include <x.h>\nint helper(void);\nint f(int a) {\n#else\n#include <y.h>\n"
      "int f(int a, int b) {\n#endif\n  return a;\n}\nint g(void) { return 0; }\n";
  for (const SourceLanguage language : kBoth) {
    const auto result = extract_symbols(text, language);
    ASSERT_TRUE(result);
    EXPECT_EQ(testing::render(*result),
              "Function f «int f(int a)»\nFunction g «int g(void)»\nimport «<a.h>»\n")
        << source_language_name(language);
    ASSERT_EQ(result->symbols.size(), 2u);
    EXPECT_EQ(result->symbols[0].span.start_byte, text.find("int f(int a)"));
    EXPECT_EQ(result->symbols[0].span.start, (SourcePoint{4, 0}));
  }
}

TEST(Conditionals, WhateverTheyHoldEveryLiveDeclarationIsListed) {
  const std::string a = "int a(void) { return 0; }\n";
  const std::string b = "int b(void) { return 0; }\n";
  const std::string c = "int c(void) { return 0; }\n";
  const std::string prose = "We tried this, but it broke\n";
  const std::string fox = "The quick brown fox, line 1\nThe quick brown fox, line 2\n";
  const Case cases[] = {
      {"a sentence", a + "#if 0\n" + prose + "#endif\n" + b, "a b"},
      {"sentences with commas", a + "#if 0\n" + fox + "#endif\n" + b + c, "a b c"},
      {"a sentence of clauses", a + "#if 0\nThis path, which we kept, is slow\n#endif\n" + b + c, "a b c"},
      {"an apostrophe", a + "#if 0\ndo not use it, it's broken\n#endif\n" + b, "a b"},
      {"unclosed quotes, block after block",
       a + "#if 0\n    say \"hello 1\n    say \"hello 2\n#endif\n" + b + "#if 0\n    say \"bye 1\n    say \"bye 2\n#endif\n" + c,
       "a b c"},
      {"a comment opener, a comment after", a + "#if 0\nthe old /* opener\n#endif\n" + b + "/* a note */\n" + c, "a b c"},
      // Read as the preprocessor reads it, the comment would take the «#endif» or run to the end
      // of the text, which the preprocessor refuses; the branch's lines are read as a reader reads
      // them then.
      {"a comment opener that nothing closes", a + "#if 0\nthe old /* opener\n#endif\n" + b + c, "a b c"},
      {"an apostrophe's literal ends with its line: the opener after it opens nothing",
       a + "#if 0\nit's a /* here\n#endif\n" + b + "/* a note */\n" + c, "a b c"},
      {"a #else inside a comment of a skipped branch", a + "#if 0\n/* the old way:\n#else\n*/\nint ghost(void);\n"
       "#else\nint on(void);\n#endif\n" + b, "a b"},
      {"no conditional, a #ifdef in a comment", "/* the #ifdefs below */\n" + a, "a"},
      {"code-like prose: its call is no declaration",
       a + "#if 0\nOld plan (see notes:\n{\nwe call foo(bar) then retry;\n#endif\n" + b, "a b"},
      {"#if 0 and #else: the #else branch is live", a + "#if 0\n" + fox + "#else\n#define ALT 1\n#endif\n" + b + c,
       "a b c"},
      {"#if 1 and #else: the #else branch is skipped", a + "#if 1\nint on(void);\n#else\n" + prose + "#endif\n" + b,
       "a b"},
      {"#if 1 and #else of table rows: the live branch's declaration that the misreading lifts out does not stand "
       "for the functions after",
       [] {
         std::string text;
         for (const char* n : {"0", "1"}) {
           text += std::string("int real") + n + "(void) { return 0; }\n#if 1\nint on(void);\n#else\n";
           for (const char* i : {"0", "1", "2", "3", "4"}) text += std::string(i) + ",alpha,beta,\"gamma, delta\",3.14\n";
           text += "#endif\n";
         }
         return text;
       }(),
       "real0 real1"},
      {"numbers of several digits", a + "#if 00\n" + prose + "#endif\n#if 10\nint on(void);\n#else\n" + prose + "#endif\n" + b,
       "a b"},
      {"#elif 1: every later branch is skipped",
       a + "#ifdef X\nint x(void);\n#elif 1\nint y(void);\n#elif Y\n" + prose + "#else\n" + prose + "#endif\n" + b, "a b"},
      {"#elif 0 after a branch that is not known", a + "#ifdef X\nint x(void);\n#elif 0\n" + fox + "#endif\n" + b + c,
       "a b c"},
      {"conditionals nested in the skipped block, a line after them",
       a + "#if 0\n#ifdef X\n" + prose + "#else\n" + prose + "#endif\nstill, no\n#endif\n" + b, "a b"},
      {"spaces, parentheses and comments around a plain zero",
       a + "# if ((0)) /* off\n   for now */ // really\n" + fox + "#  endif\n" + b + c, "a b c"},
      {"a comment or a backslash-newline before the zero",
       a + "#if/* off */0\n" + prose + "#endif\n" + b + "#\\\n  if \\\n0\n" + prose + "#endif\n" + c, "a b c"},
      {"line ends of CR LF", "int a(void) { return 0; }\r\n#if 0\r\n" + std::string("We tried this, but it broke\r\n") +
                                 "#endif\r\nint b(void) { return 0; }\r\n",
       "a b"},
      {"a backslash-newline joins a line to the one before: that #endif is no directive",
       a + "#if 0\nthe last \\\n#endif\n" + prose + "#endif\n" + b, "a b"},
      {"quotes in a character literal and a string before the block open nothing",
       "char q = '\"';\nconst char *s = \"it's\";\n#if 0\n" + prose + "#endif\n" + b, "b"},
      {"a class's members after a skipped block", "class K {\n#if 0\n" + fox + "#endif\n  void m();\n};\n" + b,
       "K{m} b", true},
  };
  for (const Case& c : cases) {
    for (const SourceLanguage language : kBoth) {
      if (c.cpp_only && language != SourceLanguage::Cpp) continue;
      EXPECT_EQ(names(c.text, language), c.expected) << c.name << " as " << source_language_name(language);
    }
  }
}

// The branch's bytes are not taken out but made blanks: every record after it keeps its offsets,
// rows and columns (a column counts bytes), and a record's text is the source's as written.
TEST(Conditionals, RecordsAfterThemKeepTheirPlaces) {
  const std::string text =
      "int a(void) { return 0; }\r\n#if 0\r\nWe tried the \xc3\xa9t\xc3\xa9 version, but it broke\r\n#endif\r\n"
      "  int b(int x /* \xc3\xa9 */) { return x; }\r\n";
  for (const SourceLanguage language : kBoth) {
    const auto result = extract_symbols(text, language);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->symbols.size(), 2u) << source_language_name(language);
    const CodeSymbol& b = result->symbols[1];
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.signature, "int b(int x /* \xc3\xa9 */)");
    EXPECT_EQ(b.span.start_byte, text.find("int b"));
    EXPECT_EQ(b.span.end_byte, text.size() - 2);
    EXPECT_EQ(b.span.start, (SourcePoint{4, 2}));
    EXPECT_EQ(b.span.end.row, 4u);
  }
}

// Each text holds «@» where a condition's digit stands: with the digit it gives what it gives with
// the name «Q» there (a branch that is not known to be skipped, read as the grammar reads it),
// record for record, spans included, its texts with that name read as the digit (no text has a
// «Q» of its own). So a branch the grammar reads as code gives the same blanked or not, and what
// only looks like a directive, or a condition that is not plain, leaves the text as it is.
TEST(Conditionals, WhatTheGrammarReadsAsCodeOrIsNotKnownIsReadAsItWas) {
  struct Same {
    const char* name;
    std::string text;
    char digit = '0';
    bool cpp_only = false;
  };
  const std::string after = "int live(void);\n#endif\nint after(void);\n";
  const Same cases[] = {
      {"declarations at the top level",
       "int a(void);\n#if @\nint ghost(void);\nstruct hidden { int x; };\n#define H 1\n#include <h.h>\n#endif\nint b(void);\n"},
      {"in a struct, a function and a class",
       "struct s { int x;\n#if @\n  int y;\n#endif\n};\nint f(void) {\n#if @\n  return 1;\n#endif\n  return 0;\n}\n"
       "class K {\n#if @\n  void old();\n#endif\n  void m();\n};\n"},
      {"#if 1 and its #else", "#if @\nint on(void);\n#else\nint off(void);\n#endif\nint b(void);\n", '1'},
      {"#elif 0 and #else after #ifdef",
       "#ifdef X\nint x1(void);\n#elif @\nint x2(void);\n#else\nint x3(void);\n#endif\nint b(void);\n"},
      {"#elif 1 and #else after #ifdef",
       "#ifdef X\nint x1(void);\n#elif @\nint x2(void);\n#else\nint x3(void);\n#endif\nint b(void);\n", '1'},
      {"conditionals nested in it",
       "#if @\n#ifdef X\nint x(void);\n#elif Y\nint y(void);\n#endif\n#if 1\nint z(void);\n#endif\n#endif\nint b(void);\n"},
      {"inside a block comment", "/*\n#if @\n*/\n" + after},
      {"inside a line comment continued", "// a note \\\n#if @\n" + after},
      {"inside a string continued", "const char *s = \"a \\\n#if @\n\";\n" + after},
      {"inside a raw string", "const char *s = R\"x(\n#if @\n)x\";\n" + after, '0', true},
      {"after a token on its line", "int x; #if @\n" + after},
      {"never closed", "int a(void);\n#if @\nWe tried this, but it broke\nint b(void);\n"},
      // The grammar reads «#elif 0» as a directive of its own and the brace as the one that closes
      // the linkage block: blanked, the block would stay open and take every declaration after it.
      {"a branch holding the brace that closes its conditional's other branch",
       "#ifdef __cplusplus\nextern \"C\" {\n#elif @\n}\n#endif\nint f(void);\nstruct s { int x; };\n"
       "#ifdef __cplusplus\n} /* extern \"C\" */\n#endif\n"},
      // A fragment cut inside a function: the grammar misreads the skipped branch, but blanked the
      // function after it would be lost, so the first reading stays.
      {"a misread branch whose blanking would lose a declaration",
       "{ put_##len(ptr, a.v, num); }\nDEFINE_OPS(vec_u64, unsigned long, vu64, u64, 1, 2)\n"
       "DEFINE_OPS(vec_i64,  long,     vi64, i64, 1, 2)\nDEFINE_OPS(vec_f32, float, vf32, f32, 2, 4)\n#if @\n"
       "    char ALIGNED(32) table[16] =\n    {\n        t[idx[ 5]],\n        t[idx[ 6]],\n        t[idx[ 7]],\n"
       "        t[idx[ 8]],\n        t[idx[ 9]],\n        t[idx[10]],\n        t[idx[11]],\n        t[idx[12]],\n"
       "        t[idx[13]],\n        t[idx[14]],\n        t[idx[15]]\n    };\n    return vec_i8(load_i8(table, 16));\n"
       "#else\n    index_t index = load_index(idx, 16);\n#endif\n}\n"
       "inline vec_i8 lookup_pairs(const char* t, const int* idx){\n",
       '1'},
      {"a number with a suffix", "#if @L\nWe tried this, but it broke\n" + after},
      {"a condition with more", "#if @ || X\nWe tried this, but it broke\n" + after},
      {"a condition continued", "#if @ \\\n  || X\nWe tried this, but it broke\n" + after},
  };
  for (const Same& c : cases) {
    std::string with_digit = c.text;
    std::string with_name = c.text;
    for (std::size_t at = c.text.find('@'); at != std::string::npos; at = c.text.find('@', at + 1)) {
      with_digit[at] = c.digit;
      with_name[at] = 'Q';
    }
    ASSERT_EQ(c.text.find('Q'), std::string::npos) << c.name;
    for (const SourceLanguage language : kBoth) {
      if (c.cpp_only && language != SourceLanguage::Cpp) continue;
      const auto digit = extract_symbols(with_digit, language);
      const auto name = extract_symbols(with_name, language);
      ASSERT_TRUE(digit && name) << c.name;
      std::string named = testing::render(*name);
      for (char& character : named) {
        if (character == 'Q') character = c.digit;
      }
      EXPECT_EQ(testing::render(*digit), named) << c.name << " as " << source_language_name(language);
      EXPECT_EQ(testing::spans(*digit), testing::spans(*name)) << c.name << " as " << source_language_name(language);
    }
  }
}

// The second reading is taken only when it keeps what the first found outside the conditionals it
// changed: each record at its place, or inside one of its records, or else as a record of the same
// name elsewhere (a member again), one record standing for one.
TEST(Conditionals, TheSecondReadingKeepsWhatTheFirstFoundAroundThem) {
  const auto record = [](const char* name, std::uint64_t begin, std::uint64_t end,
                         std::vector<CodeSymbol> children = {}) {
    CodeSymbol symbol;
    symbol.name = name;
    symbol.span.start_byte = begin;
    symbol.span.end_byte = end;
    symbol.children = std::move(children);
    return symbol;
  };
  const auto result = [](std::vector<CodeSymbol> symbols) { return ExtractionResult{std::move(symbols), {}}; };
  const std::vector<TextStretch> changed = {{100, 200}};
  const struct {
    const char* name;
    ExtractionResult first;
    ExtractionResult again;
    bool keeps;
  } cases[] = {
      {"each at its place", result({record("a", 0, 10), record("b", 300, 310)}),
       result({record("a", 0, 10), record("b", 300, 310)}), true},
      {"what lay inside the conditionals changed may go", result({record("a", 0, 10), record("ghost", 120, 130)}),
       result({record("a", 0, 10)}), true},
      {"a record lifted out of a class is a member again", result({record("m", 250, 260)}),
       result({record("K", 210, 280, {record("m", 240, 260)})}), true},
      {"part of a construct read whole", result({record("x", 250, 260)}), result({record("s", 210, 280)}), true},
      {"a record lost", result({record("a", 0, 10), record("b", 300, 310)}), result({record("a", 0, 10)}), false},
      {"one of two of a name lost, the other at its place", result({record("f", 0, 10), record("f", 300, 310)}),
       result({record("f", 0, 10)}), false},
      {"of two of a name, both found elsewhere", result({record("f", 0, 10), record("f", 300, 310)}),
       result({record("f", 2, 10), record("f", 302, 310)}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps(c.again, c.first, changed), c.keeps) << c.name;
}

// Texts of directives, comments, quotes, raw strings, backslash-newlines and words in any order:
// the scan ends; each conditional's branches follow one another from its «#if» to its «#endif»,
// each at a «#», nested ones inside their parent's extent; the texts read again keep every line
// end where it was; and every record of an answer lies in the text.
TEST(Conditionals, AnyTextGivesBranchesFromDirectiveToDirective) {
  const char* const pieces[] = {"#if 0", "#if 1", "#if 14", "# if (0)", "#if X", "#ifdef X", "#elif 0", "#elif 1",
                                "#elif X", "#else", "#endif", "  #endif", "#define D 1", "/*", "*/", "//", "\"", "'",
                                "\\", "R\"x(", ")x\"", "1'000", "int f(void);", "int g(int a) {", "}", "word", " ",
                                "\t", "\n", "\r\n", "\n\n"};
  std::minstd_rand random(122);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const auto count = random() % 60;
    for (unsigned long i = 0; i < count; ++i) {
      text += pieces[random() % std::size(pieces)];
      if (random() % 3 == 0) text += '\n';
    }
    for (const SourceLanguage language : kBoth) {
      const Conditionals scanned = scan_conditionals(text, language);
      const auto& all = scanned.conditionals;
      std::vector<std::uint64_t> next(all.size());  // where each conditional's next branch begins
      for (std::size_t i = 0; i < all.size(); ++i) {
        next[i] = all[i].opening;
        EXPECT_EQ(text[all[i].opening], '#') << text;
        EXPECT_LE(all[i].begin, all[i].opening) << text;
        if (all[i].parent >= 0) {
          const Conditional& parent = all[static_cast<std::size_t>(all[i].parent)];
          EXPECT_LT(parent.opening, all[i].opening) << text;
          if (parent.closed) {
            EXPECT_LT(all[i].end, parent.endif) << text;
          }
        }
        if (all[i].closed) {
          EXPECT_EQ(text[all[i].endif], '#') << text;
          EXPECT_TRUE(all[i].end == text.size() || text[all[i].end] == '\n') << text;
        }
      }
      for (const Branch& branch : scanned.branches) {
        ASSERT_LT(branch.conditional, all.size()) << text;
        EXPECT_EQ(branch.directive, next[branch.conditional]) << text;
        EXPECT_EQ(text[branch.directive], '#') << text;
        EXPECT_LE(branch.directive, branch.directive_end) << text;
        EXPECT_LE(branch.directive_end, branch.end) << text;
        next[branch.conditional] = branch.end;
      }
      std::vector<bool> every(all.size(), true);
      for (const SecondReading& reading : {read_as_taken(text, scanned, every), skipped_blanked(text, scanned)}) {
        ASSERT_EQ(reading.text.size(), text.size());
        for (std::size_t at = 0; at < text.size(); ++at) {
          if (text[at] == '\n' || text[at] == '\r') {
            EXPECT_EQ(reading.text[at], text[at]);
          }
        }
      }
      if (round % 8 == 0) {
        const auto result = extract_symbols(text, language);
        ASSERT_TRUE(result) << text;
        for (const CodeSymbol& symbol : result->symbols) EXPECT_LE(symbol.span.end_byte, text.size()) << text;
      }
    }
  }
}

}  // namespace conditionals_test
}  // namespace kiv::ast
