/*
 * Checks what the extractor finds in short JavaScript texts, by comparing rendered symbols and
 * imports with the expected text. Functions and classes are taken at the top level or directly
 * under an export, methods as children of their class. Constants have a narrower rule, which
 * depends on the keyword, the spelling of the name and the kind of value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace javascript_test {

using testing::expect_cases;

// A doc comment above an export is not passed on to the declaration inside it, so run has none
// while plain has one. Method names stay as written, with # or the brackets of a computed name. An
// exported constant is left out even when its name, like LIMIT, would be listed without the
// export.
TEST(JavaScriptSymbols, ClassesAndFunctions) {
  expect_cases(SourceLanguage::JavaScript, {
      {"functions", "function greet(name) { return name; }\nasync function load(url) {}",
       "Function greet «function greet(name)»\nFunction load «async function load(url)»\n"},
      {"class methods as written, other members left out",
       "class Cart extends Base {\n  items = [];\n  static { init(); }\n  constructor() {}\n  /** Adds. */\n  add(x) {}\n"
       "  static of() {}\n  #secret() {}\n  ['computed']() {}\n  get size() { return 0; }\n}",
       "Class Cart «class Cart extends Base»\n"
       "  Method constructor «constructor()» parent=Cart\n"
       "  Method add «add(x)» doc«/** Adds. */» parent=Cart\n"
       "  Method of «static of()» parent=Cart\n"
       "  Method #secret «#secret()» parent=Cart\n"
       "  Method ['computed'] «['computed']()» parent=Cart\n"
       "  Method size «get size()» parent=Cart\n"},
      {"exported declarations listed without the doc comment above the export",
       "/** Runs. */\nexport function run() {}\n/** Shape. */\nexport default class Shape {}\n/** Runs. */\nfunction plain() {}",
       "Function run «function run()»\nClass Shape «class Shape»\nFunction plain «function plain()» doc«/** Runs. */»\n"},
      {"nothing nested, no generators, no assignments",
       "function outer() {\n  function inner() {}\n}\n{ class InBlock {} }\nfunction* gen() {}\nmodule.exports.X = 1;\n"
       "export const LIMIT = 5;\nexport { a as b };",
       "Function outer «function outer()»\n"},
  });
}

// A function value is listed under a lower-case name too, as add is; other values need a name of
// capitals and underscores, so the digit in API_V2 rules it out. One statement gives one symbol
// with the whole statement as text: MAX is listed, min is not. A let counts like a const if it has
// a value, a var does not.
TEST(JavaScriptSymbols, ConstAndLetDeclarations) {
  expect_cases(SourceLanguage::JavaScript, {
      {"arrow function: the whole statement", "const add = (a, b) => a + b;", "Function add «const add = (a, b) => a + b;»\n"},
      {"function expression counts as a function", "const f = function () {};", "Function f «const f = function () {};»\n"},
      {"an upper-case and a lower-case name", "const MAX = 10, min = 1;", "Variable MAX «const MAX = 10, min = 1;»\n"},
      {"underscore alone", "const _ = 1;", "Variable _ «const _ = 1;»\n"},
      {"digits, camel case, lower-case let, var, destructuring and a missing value yield nothing",
       "const API_V2 = 'x';\nconst maxRetries = 3;\nconst Config = {};\nlet counter = 0;\nvar TOTAL = 1;\n"
       "const [A, B] = pair;\nlet NOT_SET;", ""},
      {"doc comment of the statement", "/** Limit. */\nlet LIMIT = 5;", "Variable LIMIT «let LIMIT = 5;» doc«/** Limit. */»\n"},
  });
}

// The text is the whole statement, with its semicolon only where the source has one. The variable
// m adds no symbol either, being lower-case and no function.
TEST(JavaScriptSymbols, Imports) {
  expect_cases(SourceLanguage::JavaScript, {
      {"statement as written", "import { a } from './a.js';\nimport def, * as all from \"pkg\"",
       "import «import { a } from './a.js';»\nimport «import def, * as all from \"pkg\"»\n"},
      {"dynamic imports and require calls yield nothing", "import('x');\nconst m = require('m');", ""},
  });
}

}  // namespace
}  // namespace kiv::ast
