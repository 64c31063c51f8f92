#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace java_test {

using testing::expect_cases;

TEST(JavaSymbols, Declarations) {
  expect_cases(SourceLanguage::Java, {
      {"members in order, each with its class as parent",
       "public class Greeter { private String name; public Greeter(String n) { name = n; } public String greet() { return name; } }",
       "Class Greeter «public class Greeter»\n"
       "  Variable name «private String name;» parent=Greeter\n"
       "  Method Greeter «public Greeter(String n)» parent=Greeter\n"
       "  Method greet «public String greet()» parent=Greeter\n"},
      {"a field of two variables is named after the first; nested types, initializers left out",
       "/** Cache. */\n@Deprecated public final class Cache<K> extends Base implements Store {\n  /** Sizes. */\n"
       "  private int x = 1, y;\n  static { init(); }\n  class Inner { void hidden() {} }\n  abstract void clear();\n}",
       "Class Cache «@Deprecated public final class Cache<K> extends Base implements Store» doc«/** Cache. */»\n"
       "  Variable x «private int x = 1, y;» doc«/** Sizes. */» parent=Cache\n"
       "  Method clear «abstract void clear();» parent=Cache\n"},
      {"interface methods keep their semicolon; constants are not fields",
       "interface Runner { void run(); int LIMIT = 3; }",
       "Interface Runner «interface Runner»\n  Method run «void run();» parent=Runner\n"},
      {"enum body not visited", "enum Color { RED, GREEN; void paint() {} }", "Enum Color «enum Color»\n"},
      {"record and annotation type", "record Point(int x, int y) { double norm() { return 0; } }\n@interface Marker { int v(); }",
       "Class Point «record Point(int x, int y)»\n  Method norm «double norm()» parent=Point\nInterface Marker «@interface Marker»\n"},
      {"stray statements and module declarations ignored", "module m { }\nint x = 1;", ""},
  });
}

TEST(JavaSymbols, PackageAndImports) {
  expect_cases(SourceLanguage::Java, {
      {"package name and import texts trimmed of keyword and semicolon",
       "/** Not collected. */\npackage com.example.app;\nimport java.util.List;\nimport static org.junit.Assert.*;\n"
       "import java.util.*;\nclass A {}",
       "Module com.example.app «package com.example.app;»\nClass A «class A»\n"
       "import «java.util.List»\nimport «static org.junit.Assert.*»\nimport «java.util.*»\n"},
      {"an annotation before the keyword keeps it in the name", "@Generated package com.example;",
       "Module @Generated package com.example «@Generated package com.example;»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
