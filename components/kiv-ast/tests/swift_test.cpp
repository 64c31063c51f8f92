/*
 * Checks Swift extraction with one table of sources and whole rendered results. Types hold their
 * members in source order and may nest, and imports are rendered last. Several keywords share a
 * kind: an actor is reported as Class, and a protocol as Interface.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace swift_test {

using testing::expect_cases;

// A function's signature stops before its brace, but a property keeps its whole first line, so
// "var body: some View {" ends with one. A declaration of several names gives one record under the
// first: "let a = 1, b = 2" is "a". Enum cases and init are not listed.
TEST(SwiftSymbols, Declarations) {
  // A hex escape in a C++ string takes in every hex digit that follows, so the character after
  // \xff must not be one; here it is a quote or a parenthesis.
  expect_cases(SourceLanguage::Swift, {
      {"imports: keyword removed, an attribute keeps the whole text",
       "import SwiftUI\nimport class UIKit.UIView\n@testable import App\n",
       "import «SwiftUI»\nimport «class UIKit.UIView»\nimport «@testable import App»\n"},
      {"function: \"///\" is a doc comment, a /** */ block is not",
       "/// Entry.\nfunc main() { }\n/** Block. */\nstatic func make() throws -> Int { 1 }\n",
       "Function main «func main()» doc«/// Entry.»\nFunction make «static func make() throws -> Int»\n"},
      {"types by keyword, members in order, a nested type holding its own; init not listed",
       "final class Cache: NSObject {\n  struct Point {\n    var x: Int\n    func norm() -> Int { x }\n  }\n"
       "  let a = 1, b = 2\n  init(x: Int) { }\n  typealias Key = String\n}\n"
       "enum Direction: String { case north, south }\nactor Store { }\n",
       "Class Cache «final class Cache: NSObject»\n  Struct Point «struct Point» parent=Cache\n"
       "    Variable x «var x: Int» parent=Point\n    Method norm «func norm() -> Int» parent=Point\n"
       "  Variable a «let a = 1, b = 2» parent=Cache\n  TypeAlias Key «typealias Key = String» parent=Cache\n"
       "Enum Direction «enum Direction: String»\nClass Store «actor Store»\n"},
      {"protocol: requirements are methods with their whole text", "protocol Shape: AnyObject {\n  func area() -> Double\n}\n",
       "Interface Shape «protocol Shape: AnyObject»\n  Method area «func area() -> Double» parent=Shape\n"},
      {"extensions yield nothing", "extension Point { func scaled() -> Point { self } }\n", ""},
      {"properties keep their first line; type alias its whole text",
       "var body: some View {\n  Text(\"a\")\n}\ntypealias Handler = (Int) -> Void\n",
       "Variable body «var body: some View {»\nTypeAlias Handler «typealias Handler = (Int) -> Void»\n"},
      {"texts over an invalid byte read as empty", "let s = \"\xff\"\nfunc f\xff() {}\n", "Variable s «»\nFunction f «»\n"},
      {"a syntax error leaves the rest", "struct Fine {}\n)))\nfunc ok() {}\n", "Struct Fine «struct Fine»\nFunction ok «func ok()»\n"},
      {"nothing inside function bodies", "func outer() {\n  func inner() {}\n  struct Local {}\n}\n",
       "Function outer «func outer()»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
