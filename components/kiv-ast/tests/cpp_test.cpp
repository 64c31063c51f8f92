/*
 * Pins what is read from C++ snippets, as rows of description, source and expected listing, plus a
 * direct look at one template's span. In a listing, «» holds the signature, and imports come after
 * the symbols wherever they stand in the source. Indentation and parent are separate facts: Socket
 * is indented under app::net yet has no parent, while its method open has parent=Socket.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace cpp_test {

using testing::expect_cases;

// The declarator decides the result. int area(int w, int h) is a Function with or without a body,
// but char *name() is not listed at the top level and int *buffer() in a class becomes a Variable.
// A field declaration gives one symbol named after its first declarator, so int sides, corners
// yields sides alone.
TEST(CppSymbols, Declarations) {
  // Adjacent literals join into one string, so a listing line ends only at an explicit \n. The \\n
  // after VERSION is different: it is the directive's own line feed, shown as text inside the
  // signature. A \xff escape swallows any hex digits after it, so the next source character must
  // not be one; in g\xff(void) the parenthesis ends it.
  expect_cases(SourceLanguage::Cpp, {
      {"definition and its prototype share name and signature",
       "int area(int w, int h);\nint area(int w, int h) {\n  return w * h;\n}\n",
       "Function area «int area(int w, int h)»\nFunction area «int area(int w, int h)»\n"},
      {"class members in order with the class as parent; the access specifier and nested types not listed",
       "/// Shapes.\nclass Shape : public Base {\npublic:\n  virtual double area() const = 0;\n  int sides, corners;\n"
       "  int *buffer();\n  Shape();\n  ~Shape();\n  void draw() { }\n  struct Inner { int i; };\n"
       "  template <class T> void each(T t) {}\n};\n",
       "Class Shape «class Shape : public Base» doc«/// Shapes.»\n"
       "  Method area «virtual double area() const = 0» parent=Shape\n"
       "  Variable sides «int sides, corners» parent=Shape\n"
       "  Variable buffer «int *buffer()» parent=Shape\n"
       "  Method Shape «Shape()» parent=Shape\n  Method ~Shape «~Shape()» parent=Shape\n"
       "  Method draw «void draw()» parent=Shape\n  Method each «void each(T t)» parent=Shape\n"},
      {"forward declaration: whole text; anonymous class in a declaration not listed; a named one is",
       "class Later;\nclass { int x; } anon;\nclass Named { } instance;\n",
       "Class Later «class Later»\nClass Named «class Named»\n"},
      {"structs and enums without members, whole text", "struct Point { int x, y; };\nenum class Color { Red, Green };\n",
       "Struct Point «struct Point { int x, y; }»\nEnum Color «enum class Color { Red, Green }»\n"},
      {"namespaces: named, nested name, anonymous; functions inside without parent; includes inside dropped",
       "namespace app::net {\n#include \"inner.h\"\nclass Socket { void open(); };\n}\nnamespace { void helper() {} }\n",
       "Module app::net «namespace app::net»\n  Class Socket «class Socket»\n    Method open «void open()» parent=Socket\n"
       "Module (anonymous) «namespace (anonymous)»\n  Function helper «void helper()»\n"},
      {"a template's definition: its own span and no doc comment from above the template line",
       "/// Larger.\ntemplate <typename T>\nT larger(T a, T b) { return a; }\n", "Function larger «T larger(T a, T b)»\n"},
      {"out-of-class definitions keep the qualified name and have no parent",
       "void Shape::draw() const {}\nShape::~Shape() {}\n",
       "Function Shape::draw «void Shape::draw() const»\nFunction Shape::~Shape «Shape::~Shape()»\n"},
      {"macros, includes, typedefs; a pointer prototype and linkage blocks not listed",
       "#define VERSION 3\n#define SQ(x) ((x) * (x))\n#include <vector>\n#include \"local.hpp\"\ntypedef int Id;\n"
       "using Name = int;\nchar *name();\nextern \"C\" { int c_api(); }\n",
       "Variable VERSION «#define VERSION 3\\n»\nTypeAlias Id «typedef int Id;»\nimport «<vector>»\nimport «\"local.hpp\"»\n"},
      {"a whole-file include guard is read as top level; other conditionals are not",
       "#ifndef APP_SHAPE_HPP\n#define APP_SHAPE_HPP\n#include <vector>\nnamespace app {\nclass Shape { void draw(); };\n}\n"
       "#if DEBUG\nvoid trace();\n#endif\n#endif  // APP_SHAPE_HPP\n",
       "Module app «namespace app»\n  Class Shape «class Shape»\n    Method draw «void draw()» parent=Shape\n"
       "import «<vector>»\n"},
      {"a guard with a syntax error inside still reads the rest",
       "#if !defined(APP_HPP)\n#define APP_HPP\n@@@ ;\nint run();\n#endif\n", "Function run «int run()»\n"},
      {"not a guard: #ifdef", "#ifdef APP_HPP\n#define APP_HPP\nint run();\n#endif\n", ""},
      {"a syntax error leaves the rest; a header over an invalid byte reads as empty",
       "@@@ ;\nclass A { int x; };\nint g\xff(void) {}\n",
       "Class A «class A»\n  Variable x «int x» parent=A\nFunction g «»\n"},
  });
}

// The listings show no positions, so the span is checked on the result itself.
TEST(CppSymbols, ATemplateSpansItsDefinitionOnly) {
  const auto result = extract_symbols("template <typename T>\nT larger(T a, T b) { return a; }\n", SourceLanguage::Cpp);
  ASSERT_TRUE(result);
  // The count must hold before symbols[0] is read; a failed ASSERT leaves the test, where EXPECT
  // would go on to the index.
  ASSERT_EQ(result->symbols.size(), 1u);
  // The template line is 21 bytes plus a line feed, so the function starts at byte 22. Rows and
  // columns count from zero, hence row 1, column 0.
  EXPECT_EQ(result->symbols[0].span.start_byte, 22u);
  EXPECT_EQ(result->symbols[0].span.start.row, 1u);
  EXPECT_EQ(result->symbols[0].span.start.column, 0u);
}

}  // namespace
}  // namespace kiv::ast
