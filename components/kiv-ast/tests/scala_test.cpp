/*
 * Checks Scala extraction with one table that compares whole rendered results. Packages, types,
 * methods, values and type definitions become symbols, with members indented under their
 * container, and top-level imports follow at the end. An object is reported with the kind Class,
 * so the kind alone does not tell it from a class.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace scala_test {

using testing::expect_cases;

// A "def" keeps its text up to and including "=", while a "val" or "var" keeps its first line:
// "val xs =" stands alone when the list begins on the next line. The same "def" is a Function at
// the top level and a Method inside a type. An import in a class body gives no record. A broken
// method is dropped, but its class and the object after it remain.
TEST(ScalaSymbols, Declarations) {
  expect_cases(SourceLanguage::Scala, {
    {"dotted package", "package com.example.app\n", "Module com.example.app «package com.example.app»\n"},
    {"imports: dotted path and selector group", "import java.io.File\nimport scala.collection.{mutable, immutable}\n",
     "import «java.io.File»\nimport «scala.collection.{mutable, immutable}»\n"},
    {"class with a value and a method as members",
     "/** A point. */\nclass Point(x: Int, y: Int) extends Base {\n  val z = 3\n  def dist(o: Point): Double = 1.0\n"
     "  import scala.math._\n  type T = Int\n}",
     "Class Point «class Point(x: Int, y: Int) extends Base» doc«/** A point. */»\n"
     "  Variable z «val z = 3» parent=Point\n  Method dist «def dist(o: Point): Double =» parent=Point\n"
     "  TypeAlias T «type T = Int» parent=Point\n"},
    {"trait and object", "trait Shape { def area(): Double = 0 }\nobject Main {\n  var count = 0\n}",
     "Trait Shape «trait Shape»\n  Method area «def area(): Double =» parent=Shape\n"
     "Class Main «object Main»\n  Variable count «var count = 0» parent=Main\n"},
    {"objects nest", "object A { object B { def f = 1 } }",
     "Class A «object A»\n  Class B «object B» parent=A\n    Method f «def f =» parent=B\n"},
    {"a class without a body keeps its whole text", "case class P(x: Int)", "Class P «case class P(x: Int)»\n"},
    {"top-level function ends with =", "def top(x: Int): Int = x + 1", "Function top «def top(x: Int): Int =»\n"},
    {"a value over several lines keeps its first line", "val xs =\n  List(1,\n    2)\n",
     "Variable xs «val xs =»\n"},
    {"a tuple pattern is one name", "val (a, b) = (1, 2)", "Variable (a, b) «val (a, b) = (1, 2)»\n"},
    {"type definition: whole trimmed text", "type Id = String", "TypeAlias Id «type Id = String»\n"},
    {"abstract declarations and statements yield nothing", "println(1)\n", ""},
    {"a value over an invalid byte", "val s = \"\xff\"", "Variable s «»\n"},
    {"a syntax error leaves the rest", "class A {\n  def f(: Int = \n}\nobject B\n",
     "Class A «class A»\nClass B «object B»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
