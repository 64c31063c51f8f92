/*
 * Pins what extract_symbols lists from C texts: functions, structs, enums, type definitions,
 * object-like macros and includes, and when a conditional counts as a whole-file include guard.
 * One table compares renderings through expect_cases. The other tests call the extractor directly
 * for what that table does not cover: byte offsets, a byte-order mark before a guard, and very
 * deep nesting. Those on the mark and the nesting also use C++, the latter on a small stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "nesting_depth.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace c_test {

using testing::expect_cases;

TEST(CSymbols, Declarations) {
  // Each row is a name, the text and the expected rendering, where symbols come before imports
  // whatever their order in the source: the guarded header includes <stddef.h> first, yet its
  // import is expected last. A line feed inside a record's text is rendered as a backslash and an
  // n, which shows that a macro's text includes its line end. The rows for conditionals that are
  // not guards mostly expect nothing, because what lies inside an ordinary conditional is not
  // listed; a declaration after the «#endif», such as g, still is.
  expect_cases(SourceLanguage::C, {
      {"definition through a pointer declarator", "/// Makes one.\nstatic char *make(int n) {\n  return 0;\n}\n",
       "Function make «static char *make(int n)» doc«/// Makes one.»\n"},
      {"prototypes: a plain declarator is listed without its \";\", a pointer declarator is not",
       "int add(int a, int b) ;;\nchar *make(int n);\n", "Function add «int add(int a, int b)»\n"},
      {"a function-pointer variable is no prototype", "int (*callback)(int);\n", ""},
      {"structs and enums: named ones with their whole text, anonymous ones not",
       "struct point { int x; };\nenum color { RED };\nstruct { int y; } anon;\nenum { A } e;\n",
       "Struct point «struct point { int x; }»\nEnum color «enum color { RED }»\n"},
      {"a declaration's named specifier, body or not, once per declaration; its doc is inside the declaration",
       "/// Not this one's.\nstruct point origin;\nstruct point a, b;\nstatic struct list { int v; } head;\n",
       "Struct point «struct point»\nStruct point «struct point»\nStruct list «struct list { int v; }»\n"},
      {"type definitions: plain, pointer to function, anonymous struct (the struct itself not listed)",
       "typedef unsigned long size;\ntypedef void (*handler)(int);\ntypedef struct { int x; } box;\n",
       "TypeAlias size «typedef unsigned long size;»\nTypeAlias handler «typedef void (*handler)(int);»\n"
       "TypeAlias box «typedef struct { int x; } box;»\n"},
      {"object-like macros with their whole text; function-like macros not",
       "#define LIMIT 10\n#define MAX(a, b) ((a) > (b) ? (a) : (b))\n#define EMPTY\n",
       "Variable LIMIT «#define LIMIT 10\\n»\nVariable EMPTY «#define EMPTY\\n»\n"},
      {"includes keep their quotes and angle brackets", "#include <stdio.h>\n#include \"local.h\"\n",
       "import «<stdio.h>»\nimport «\"local.h\"»\n"},
      {"nothing inside conditionals or function bodies",
       "#ifdef X\nint hidden(void);\n#define H 1\n#endif\nvoid f(void) { struct s { int a; } v; }\n",
       "Function f «void f(void)»\n"},
      {"a whole-file include guard is read as top level; its own #define and inner conditionals are not",
       "/* Licence. */\n#ifndef POINT_H\n#define POINT_H\n#include <stddef.h>\n/// Makes one.\nint make(void);\n"
       "#define LIMIT 3\n#ifdef EXTRA\nint hidden(void);\n#endif\n#endif /* POINT_H */\n",
       "Function make «int make(void)» doc«/// Makes one.»\nVariable LIMIT «#define LIMIT 3\\n»\nimport «<stddef.h>»\n"},
      {"a guard written #if !defined(...), its #define with a value",
       "#if !defined(BOX_H)\n#define BOX_H 1\nstruct box { int w; };\n#endif\n",
       "Struct box «struct box { int w; }»\n"},
      {"a guard written #if !defined without parentheses, a comment above it", "// Header.\n#if !defined BOX_H\n#define BOX_H\nint area(void);\n#endif\n", "Function area «int area(void)»\n"},
      {"not a guard: #ifdef", "#ifdef A_H\n#define A_H\nint f(void);\n#endif\n", ""},
      {"not a guard: an #else", "#ifndef A_H\n#define A_H\nint f(void);\n#else\nint g(void);\n#endif\n", ""},
      {"not a guard: another name defined", "#ifndef A_H\n#define B_H\nint f(void);\n#endif\n", ""},
      {"not a guard: the #define not first", "#ifndef A_H\nint f(void);\n#define A_H\n#endif\n", ""},
      {"not a guard: #if defined",
       "#if defined(A_H)\n#define A_H\nint f(void);\n#endif\n", ""},
      {"not a guard: a compound condition", "#if !defined(A_H) && !defined(B_H)\n#define A_H\nint f(void);\n#endif\n", ""},
      {"not a guard: code outside the conditional", "#ifndef A_H\n#define A_H\nint f(void);\n#endif\nint g(void);\n",
       "Function g «int g(void)»\n"},
      {"not a guard: no closing #endif", "#ifndef A_H\n#define A_H\nint f(void);\n", ""},
      {"a name over an invalid byte reads as empty; the prototype's text too", "int f\xff(void);\nstruct \xff { int a; };\n",
       ""},
  });
}

// A UTF-8 byte-order mark before the guard (as some system headers have) is no text outside it:
// the header gives what it gives without the mark, three bytes further on.
TEST(CSymbols, AByteOrderMarkBeforeAnIncludeGuardKeepsItTheFilesGuard) {
  // The two rows cover both spellings of a guard, #ifndef at the very start and #if !defined after
  // a comment, so the mark is tried directly before the directive and before a comment.
  const struct {
    SourceLanguage language;
    std::string header;
  } cases[] = {
      {SourceLanguage::C, "#ifndef G_H\n#define G_H\nint f(void);\nstruct s { int x; };\n#endif\n"},
      {SourceLanguage::Cpp, "// G.\n#if !defined(G_HPP)\n#define G_HPP\nclass G { void m(); };\nint f();\n#endif\n"},
  };
  for (const auto& c : cases) {
    const std::string_view name = source_language_name(c.language);
    const auto plain = extract_symbols(c.header, c.language);
    const auto marked = extract_symbols("\xef\xbb\xbf" + c.header, c.language);
    ASSERT_TRUE(plain && marked) << name;
    // Comparing the two renderings alone would also pass if the guard were recognised in neither
    // text and both results were empty. The fixed count rules that out: f and s in the C header, G
    // and f in the C++ one.
    EXPECT_EQ(plain->symbols.size(), 2u) << name;
    EXPECT_EQ(testing::render(*marked), testing::render(*plain)) << name;
    // Must stop the test on a mismatch, since the loop below indexes both lists with the bounds of
    // the plain one.
    ASSERT_EQ(marked->symbols.size(), plain->symbols.size()) << name;
    for (std::size_t i = 0; i < plain->symbols.size(); ++i)
      EXPECT_EQ(marked->symbols[i].span.start_byte, plain->symbols[i].span.start_byte + 3) << name << " #" << i;
  }
}

TEST(CSymbols, SpansAreThoseOfTheNodeTheSymbolIsMadeFrom) {
  // The struct of a declaration spans its specifier; the prototype the whole declaration.
  const auto result = extract_symbols("static struct list { int v; } head;\nint f(void);\n", SourceLanguage::C);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->symbols.size(), 2u);
  // «static » takes 7 bytes and «struct list { int v; }» 22, so the specifier spans 7 to 29 and
  // leaves out both the storage class and «head». The second line starts at byte 36, and the 12
  // bytes of «int f(void);», semicolon included, end at 48.
  EXPECT_EQ(result->symbols[0].span.start_byte, 7u);
  EXPECT_EQ(result->symbols[0].span.end_byte, 29u);
  EXPECT_EQ(result->symbols[1].span.start.row, 1u);
  EXPECT_EQ(result->symbols[1].span.end_byte, 48u);
}

// Past the limit the extractor still returns a result, only without the symbol whose name lies too
// deep; it does not report the whole text as failed. Parentheses in a C typedef and stars in a C++
// function definition take two different kinds of declarator down the same path.
TEST(CSymbols, DeeplyNestedDeclaratorsAreCutOffAndTakeLittleStack) {
  // 20,000 nested declarators: past the nesting limit the name is not looked for.
  const std::size_t levels = 20000;
  // Recursion that followed all 20,000 levels could pass unnoticed on a roomy stack, so both
  // extractions run inside the small one. A failed ASSERT_TRUE in here returns from the lambda
  // only, which is enough to keep the lines after it from dereferencing an absent result.
  testing::on_small_stack([&] {
    const auto parentheses = extract_symbols(
        "typedef int " + std::string(levels, '(') + "t" + std::string(levels, ')') + ";\n", SourceLanguage::C);
    ASSERT_TRUE(parentheses);
    EXPECT_TRUE(parentheses->symbols.empty());
    const auto stars =
        extract_symbols("int " + std::string(levels, '*') + "f(void) { return 0; }\n", SourceLanguage::Cpp);
    ASSERT_TRUE(stars);
    EXPECT_TRUE(stars->symbols.empty());
  });
}

}  // namespace
}  // namespace kiv::ast
