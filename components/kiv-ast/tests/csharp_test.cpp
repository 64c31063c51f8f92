/*
 * Pins the listing read from C# snippets: namespaces, types and their members as a nested tree,
 * followed by the using directives. Unlike the C++ listings, a braced namespace is the parent of
 * the types in it, so C has parent=App. The parent is the nearest container: M inside N, Outer and
 * Inner has parent=Inner. A file-scoped namespace contains nothing, so class A after it is neither
 * indented nor given a parent.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace csharp_test {

using testing::expect_cases;

TEST(CSharpSymbols, NamespacesAndTypes) {
  // One field declaration gives a symbol for each declarator, with the full declaration as
  // signature: private int a = 1, b yields both a and b. A property's signature ends with its
  // first line, which leaves the open brace in public string Name {. The destructor is named Shop
  // without its tilde, so only the signature tells it from the constructor. A method without a
  // body loses its semicolon, while the record Point keeps it. The using directive inside App is
  // still an import, listed after the symbols in source order.
  expect_cases(SourceLanguage::CSharp, {
      {"using directives and a namespace holding a class",
       "using System;\nusing static System.Math;\nnamespace App {\n  using Alias = Other.Type;\n  /// <summary>C.</summary>\n"
       "  public class C<T> : Base where T : new() { }\n}",
       "Module App «namespace App»\n"
       "  Class C «public class C<T> : Base where T : new()» doc«/// <summary>C.</summary>» parent=App\n"
       "import «using System;»\nimport «using static System.Math;»\nimport «using Alias = Other.Type;»\n"},
      {"dotted and nested namespaces", "namespace A.B {\n  namespace Inner { struct S {} }\n}",
       "Module A.B «namespace A.B»\n  Module Inner «namespace Inner» parent=A.B\n    Struct S «struct S» parent=Inner\n"},
      {"file-scoped namespace: the declarations after it stay at the top", "namespace Foo.Bar;\nclass A { }",
       "Module Foo.Bar «namespace Foo.Bar»\nClass A «class A»\n"},
      {"class members in order",
       "class Shop {\n  private int a = 1, b;\n  public event EventHandler Opened;\n  public string Name {\n    get;\n    set;\n  }\n"
       "  public Shop(int n) : base(n) { }\n  ~Shop() { }\n  public void Sell(int x) { }\n  int Twice(int x) => 2 * x;\n}",
       "Class Shop «class Shop»\n"
       "  Variable a «private int a = 1, b» parent=Shop\n"
       "  Variable b «private int a = 1, b» parent=Shop\n"
       "  Variable Opened «public event EventHandler Opened» parent=Shop\n"
       "  Variable Name «public string Name {» parent=Shop\n"
       "  Method Shop «public Shop(int n) : base(n)» parent=Shop\n"
       "  Method Shop «~Shop()» parent=Shop\n"
       "  Method Sell «public void Sell(int x)» parent=Shop\n"
       "  Method Twice «int Twice(int x)» parent=Shop\n"},
      {"methods without a body: the text without its semicolon",
       "interface IRunner { void Run(); }\nabstract class Job { public abstract void Do(int n); }",
       "Interface IRunner «interface IRunner»\n  Method Run «void Run()» parent=IRunner\n"
       "Class Job «abstract class Job»\n  Method Do «public abstract void Do(int n)» parent=Job\n"},
      {"enum members", "public enum Color { Red, /// Green.\n Green = 2, Blue }",
       "Enum Color «public enum Color»\n  Variable Red «Red» parent=Color\n"
       "  Variable Green «Green = 2» doc«/// Green.» parent=Color\n  Variable Blue «Blue» parent=Color\n"},
      {"delegates, records, nested types; imports inside a type are dropped",
       "namespace N {\n  public delegate void Handler(object sender);\n  record Point(int X, int Y);\n"
       "  class Outer { class Inner { void M() { } } }\n}",
       "Module N «namespace N»\n"
       "  TypeAlias Handler «public delegate void Handler(object sender)» parent=N\n"
       "  Class Point «record Point(int X, int Y);» parent=N\n"
       "  Class Outer «class Outer» parent=N\n"
       "    Class Inner «class Inner» parent=Outer\n"
       "      Method M «void M()» parent=Inner\n"},
      {"top-level statements and local functions are not declarations", "Console.WriteLine(1);\nvoid Local() { }", ""},
  });
}

}  // namespace
}  // namespace kiv::ast
