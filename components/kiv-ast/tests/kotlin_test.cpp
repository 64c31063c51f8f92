/*
 * Runs a table of Kotlin snippets through the extractor and compares the rendered symbols and
 * imports with expected text. Each row is independent and holds a label, the source and the
 * rendering, in which indentation marks a child and imports follow the symbols.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace kotlin_test {

using testing::expect_cases;

TEST(KotlinSymbols, Declarations) {
  // A signature stops before a body, including an expression body, so "fun top() = 1" gives "fun
  // top()". A property gives its first line, which is why label, whose value sits on the next
  // line, ends at the equals sign. An invalid byte empties the signature but not the name, so s is
  // still listed. The package's semicolon is dropped from its name yet stays in its signature.
  expect_cases(SourceLanguage::Kotlin, {
      {"package and imports: keyword and semicolon removed, the alias kept",
       "/** Not a package doc. */\npackage com.example.app;\nimport a.b.C as D\nimport x.y.*\n",
       "Module com.example.app «package com.example.app;»\nimport «a.b.C as D»\nimport «x.y.*»\n"},
      {"class keywords: class, interface, object; an enum class's keyword sits in its modifiers",
       "interface Runs\nobject Registry\nenum class Color { RED, GREEN }\n",
       "Interface Runs «interface Runs»\nClass Registry «object Registry»\nClass Color «enum class Color»\n"},
      {"class members: methods, properties, nested classes; constructor parameters and companions not listed",
       "/** A point. */\nclass Point(val x: Int) : Base() {\n  fun dist(o: Point): Int { return 0 }\n  val label =\n"
       "    \"p\"\n  class Inner\n  companion object { fun make() = Point(0) }\n}\n",
       "Class Point «class Point(val x: Int) : Base()» doc«/** A point. */»\n"
       "  Method dist «fun dist(o: Point): Int» parent=Point\n  Variable label «val label =» parent=Point\n"
       "  Class Inner «class Inner» parent=Point\n"},
      {"functions with and without bodies", "fun top() = 1\nabstract fun pending(x: Int): Int\n",
       "Function top «fun top()»\nFunction pending «abstract fun pending(x: Int): Int»\n"},
      {"texts over an invalid byte read as empty", "val s = \"\xff\"\n", "Variable s «»\n"},
      {"a syntax error: what the error node does not take is kept", "class Fine\n)))\nfun lost() = 1\n", "Class Fine «class Fine»\n"},
      {"a destructuring declaration yields nothing", "val (a, b) = Pair(1, 2)\nval c = 3\n", "Variable c «val c = 3»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
