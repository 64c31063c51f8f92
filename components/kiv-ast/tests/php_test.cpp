/*
 * Checks PHP extraction twice: a table compares rendered symbols and imports for many declaration
 * shapes, and a second test reads byte and row positions from the result itself. The table covers
 * what goes under which parent, above all for namespaces, whose two forms must nest alike. Imports
 * are gathered in one list after the symbols, even when the use statement stands inside a
 * namespace.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace php_test {

using testing::expect_cases;

TEST(PhpSymbols, Declarations) {
  // Each element of a property or constant list becomes its own Variable, but all of them carry
  // the signature of the whole declaration: STEP and MAX both show "const STEP = 1, MAX = 9". A
  // use inside a class body is neither an import nor a member. A file-scoped namespace has no
  // closing brace, so it takes the declarations up to the next namespace or the end of the text;
  // listing them at the top level as well would add lines and fail the row. Functions in a
  // namespace stay Function, those in a class are Method.
  expect_cases(SourceLanguage::Php, {
      {"function after surrounding text", "<h1>Hi</h1>\n<?php\nfunction greet($name) { return $name; }\n",
       "Function greet «function greet($name)»\n"},
      {"class: properties of two elements, constants, methods with and without bodies",
       "<?php\n/** Counts. */\nfinal class Counter extends Base implements Countable {\n  use Greets;\n"
       "  const STEP = 1, MAX = 9;\n  private $a = 1, $b = 2;\n  abstract public function area(): float ;\n"
       "  public function inc(): void {}\n}\n",
       "Class Counter «final class Counter extends Base implements Countable» doc«/** Counts. */»\n"
       "  Variable STEP «const STEP = 1, MAX = 9» parent=Counter\n  Variable MAX «const STEP = 1, MAX = 9» parent=Counter\n"
       "  Variable $a «private $a = 1, $b = 2» parent=Counter\n  Variable $b «private $a = 1, $b = 2» parent=Counter\n"
       "  Method area «abstract public function area(): float» parent=Counter\n"
       "  Method inc «public function inc(): void» parent=Counter\n"},
      {"interface, trait, enum with the first-line signature and no members",
       "<?php\ninterface Runs { public function run(): void; }\ntrait Greets { public function hi() {} }\n"
       "enum Suit: string {\n  case Hearts = 'h';\n  public function color() {}\n}\n",
       "Interface Runs «interface Runs»\n  Method run «public function run(): void» parent=Runs\n"
       "Trait Greets «trait Greets»\n  Method hi «public function hi()» parent=Greets\nEnum Suit «enum Suit: string {»\n"},
      {"braced namespaces: named and global; uses inside go to the imports; functions keep the Function kind",
       "<?php\nnamespace App { use Lib\\B; class A {} }\nnamespace { function f() {} }\n",
       "Module App «namespace App»\n  Class A «class A» parent=App\n"
       "Module (anonymous) «namespace (anonymous)»\n  Function f «function f()» parent=(anonymous)\n"
       "import «use Lib\\B;»\n"},
      {"file-scoped namespace: its declarations and uses listed once, inside it",
       "<?php\nnamespace App;\nuse Lib\\B;\nuse function Lib\\f;\nconst X = 1;\nclass A {}\nfunction g() {}\n",
       "Module App «namespace App»\n  Variable X «const X = 1» parent=App\n  Class A «class A» parent=App\n"
       "  Function g «function g()» parent=App\nimport «use Lib\\B;»\nimport «use function Lib\\f;»\n"},
      {"two file-scoped namespaces: the first stops at the second",
       "<?php\nnamespace One;\nclass A {}\nnamespace Two;\nuse X\\Y;\nclass B {}\n",
       "Module One «namespace One»\n  Class A «class A» parent=One\nModule Two «namespace Two»\n"
       "  Class B «class B» parent=Two\nimport «use X\\Y;»\n"},
      {"declarations before a file-scoped namespace stay at the top",
       "<?php\nfunction before() {}\nnamespace App;\nfunction after() {}\n",
       "Function before «function before()»\nModule App «namespace App»\n  Function after «function after()» parent=App\n"},
      {"nothing inside functions, closures or anonymous classes",
       "<?php\nfunction outer() { function inner() {} $c = function () {}; $o = new class { function m() {} }; }\n",
       "Function outer «function outer()»\n"},
      {"texts over an invalid byte read as empty", "<?php\nclass A { private $s = \"\xff\"; }\n",
       "Class A «class A»\n  Variable $s «» parent=A\n"},
      {"a syntax error leaves the rest", "<?php\nclass { \nfunction ok() {}\n", "Function ok «function ok()»\n"},
  });
}

// The rendering gives list elements the same signature, so only the spans can show that properties
// and constants are placed differently.
TEST(PhpSymbols, PropertiesSpanTheDeclarationAndConstantsTheirElement) {
  const auto result = extract_symbols("<?php\nclass A {\n  public $a, $b;\n  const X = 1, Y = 2;\n}\n", SourceLanguage::Php);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->symbols.size(), 1u);
  const auto& members = result->symbols[0].children;
  // Members come in source order, $a, $b, X, Y, so index 1 is the second property and index 3 the
  // second constant. The fatal check stops the test before those indexes could go past the end.
  ASSERT_EQ(members.size(), 4u);
  // "public $a, $b;" lies at bytes 18..32 on row 2; "Y = 2" at 48..53 on row 3.
  EXPECT_EQ(members[1].span.start_byte, 18u);
  // The span takes in the semicolon, 18 + 14 = 32, although property signatures in the table leave
  // it out. It belongs to $b and still starts at "public", not at the variable.
  EXPECT_EQ(members[1].span.end_byte, 32u);
  EXPECT_EQ(members[3].name, "Y");
  EXPECT_EQ(members[3].span.start_byte, 48u);
  EXPECT_EQ(members[3].span.end_byte, 53u);
  // Rows count from zero and the opening tag takes row 0, so the constants on the fourth line are
  // on row 3.
  EXPECT_EQ(members[3].span.start.row, 3u);
}

}  // namespace
}  // namespace kiv::ast
