// C and C++ branches that the preprocessor is known to skip («#if 0», the «#else» of a «#if 1»):
// whatever lines they hold, every live declaration around them is listed, at its own place; a
// branch that is not known to be skipped, or that the grammar reads as code, gives what it gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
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
std::string names(std::string_view text, SourceLanguage language) {
  const auto result = extract_symbols(text, language);
  if (!result) return "(absent)";
  std::string out;
  names_of(result->symbols, out);
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::string expected;  // names() of the text
  bool cpp_only = false;
};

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

// Texts of directives, comments, quotes, raw strings, backslash-newlines and words in any order:
// the scan ends; each conditional's branches follow one another from its «#if» to its «#endif»,
// each at a «#», nested ones inside their parent's extent; and the texts read again keep every line end where it was.
TEST(Conditionals, AnyTextGivesBranchesFromDirectiveToDirective) {
  const char* const pieces[] = {"#if 0", "#if 1", "#if 14", "# if (0)", "#if X", "#ifdef X", "#elif 0", "#elif 1",
                                "#elif X", "#else", "#endif", "  #endif", "#define D 1", "/*", "*/", "//", "\"", "'",
                                "\\", "R\"x(", ")x\"", "1'000", "int f(void);", "word", " ", "\t", "\n", "\r\n", "\n\n"};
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
    }
  }
}

}  // namespace conditionals_test
}  // namespace kiv::ast
