/*
 * Pins the listing read from Dart snippets, declarations in one test and import and export
 * directives in the other. Functions and methods are listed by signature without the body, and a
 * mixin counts as a Trait; exports come out as imports.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace dart_test {

using testing::expect_cases;

TEST(DartSymbols, Declarations) {
  // Fields, constructors and getters give no symbol, so class G lists no members. A method without
  // a body drops its semicolon, while a typedef keeps it.
  expect_cases(SourceLanguage::Dart, {
    {"top-level function: signature without the body", "int add(int a, int b) => a + b;",
     "Function add «int add(int a, int b)»\n"},
    {"class with a method; fields and constructors yield nothing",
     "class Point extends Base {\n  int x;\n  Point(this.x);\n  double dist(Point o) { return 1.0; }\n}",
     "Class Point «class Point extends Base»\n  Method dist «double dist(Point o)» parent=Point\n"},
    // The grammar makes "///" lines documentation comments, a kind the doc-comment walk does
    // not collect; "## " lines are not comments in Dart at all.
    {"documentation comments are not collected", "/// A point.\nclass P {}", "Class P «class P»\n"},
    {"mixin", "mixin M on A { void m() {} }", "Trait M «mixin M on A»\n  Method m «void m()» parent=M\n"},
    {"enum of constants only", "enum Color { red, green }", "Enum Color «enum Color»\n"},
    {"type alias", "typedef Cb = void Function(int);", "TypeAlias Cb «typedef Cb = void Function(int);»\n"},
    {"abstract class: method signatures without a body",
     "abstract class Shape {\n  double area();\n}", "Class Shape «abstract class Shape»\n  Method area «double area()» parent=Shape\n"},
    {"a method signature without a function signature or name (a getter)", "class G {\n  int get x => 1;\n}", "Class G «class G»\n"},
  });
}

TEST(DartSymbols, ImportsAndExports) {
  // Text after as becomes the alias in full, so 'p.dart' as p show f has the alias p show f.
  // Without a prefix the show clause stays in the path: only the outer quote goes, leaving
  // dart:math' show max. A URI over an invalid byte still gives an import, with an empty path.
  expect_cases(SourceLanguage::Dart, {
    {"single and double quotes", "import 'package:a/a.dart';\nimport \"dart:io\";\n",
     "import «package:a/a.dart»\nimport «dart:io»\n"},
    {"prefix", "import 'package:foo/foo.dart' as foo;", "import «package:foo/foo.dart» as foo\n"},
    {"export", "export 'src/a.dart';", "import «src/a.dart»\n"},
    {"show clause keeps the closing quote", "import 'dart:math' show max;", "import «dart:math' show max»\n"},
    {"a URI over an invalid byte", "import '\xff';", "import «»\n"},
    {"prefix and show clause", "import 'p.dart' as p show f;", "import «p.dart» as p show f\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
