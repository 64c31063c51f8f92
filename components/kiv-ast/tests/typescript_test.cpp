/*
 * Feeds small TypeScript texts to the symbol extractor and compares the answer with an expected
 * listing. The table tests hand `expect_cases` a title, a source text and that listing: one line a
 * symbol with its kind, name and text in «», then its doc comment and parent where it has them.
 * The last test calls `extract_symbols` directly, because the listing shows no positions.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace typescript_test {

using testing::expect_cases;

// Text in «» stops before the body, so `run(): void {}` is listed as `run(): void`. Symbols keep
// source order and equal names are not merged: the getter and setter `v` give two entries.
TEST(TypeScriptSymbols, ClassesAndFunctions) {
  // Decorators between a doc comment and its method do not part them: `run` keeps "Runs." across
  // `@log() @trace`, and neither decorator enters its text. An `export` does part them, since the
  // comment then stands before the export and not before the class or function.
  expect_cases(SourceLanguage::TypeScript, {
      {"class with its methods in order, fields and abstract signatures left out",
       "/** A service. */\nclass Svc<T> extends Base<T> implements Runner {\n  private x = 1;\n"
       "  constructor(a: T) {}\n  /** Runs. */\n  @log() @trace\n  run(): void {}\n  static of(): Svc<number> { return new Svc(1); }\n"
       "  get v() { return 1; }\n  set v(n: number) {}\n  abstract q(): void;\n  [key: string]: unknown;\n}",
       "Class Svc «class Svc<T> extends Base<T> implements Runner» doc«/** A service. */»\n"
       "  Method constructor «constructor(a: T)» parent=Svc\n"
       "  Method run «run(): void» doc«/** Runs. */» parent=Svc\n"
       "  Method of «static of(): Svc<number>» parent=Svc\n"
       "  Method v «get v()» parent=Svc\n"
       "  Method v «set v(n: number)» parent=Svc\n"},
      {"exported class and function listed without the doc comment above the export",
       "/** Doc. */\nexport class A {}\n/** Doc. */\nexport function run(): void {}\n/** Doc. */\nfunction plain(a: number) {}",
       "Class A «class A»\nFunction run «function run(): void»\nFunction plain «function plain(a: number)» doc«/** Doc. */»\n"},
      {"exported enums, interfaces, type aliases and constants yield nothing; plain ones are listed",
       "export enum E1 { A }\nexport interface I1 { x: number }\nexport type T1 = string;\nexport const EXPORTED = 1;\n"
       "export default class {}\nexport default 42;\n"
       "enum E2 { A, B }\ninterface I2 extends I1 { x: number }\ntype T2<K> = Map<K, string>;\nconst PLAIN = 1;",
       "Enum E2 «enum E2»\nInterface I2 «interface I2 extends I1»\nTypeAlias T2 «type T2<K> = Map<K, string>;»\n"
       "Variable PLAIN «const PLAIN = 1;»\n"},
      {"nothing nested, no abstract classes, overloads or generators",
       "function outer() {\n  function inner() {}\n  const MAX = 1;\n}\nnamespace N { export class K {} }\n"
       "declare module 'm' { function d(): void; }\nabstract class Abs { m() {} }\nfunction over(a: string): void;\n"
       "function* gen() {}\nif (x) { class InBlock {} }",
       "Function outer «function outer()»\n"},
  });
}

// A declarator counts by its value (a function) or by its name (only upper-case letters and
// underscores, with a value present). Unlike a function declaration, its text is the whole
// statement, body included; the listing writes a line break inside it as a backslash and n.
TEST(TypeScriptSymbols, ConstAndLetDeclarations) {
  expect_cases(SourceLanguage::TypeScript, {
      {"arrow function: the whole statement", "const add = (a: number, b: number): number => {\n  return a + b;\n};",
       "Function add «const add = (a: number, b: number): number => {\\n  return a + b;\\n};»\n"},
      {"function expression counts as a function", "let f = function named() { return 1; }",
       "Function f «let f = function named() { return 1; }»\n"},
      {"upper-case names with underscores, also with let", "const MAX_RETRIES = 3;\nlet LIMIT = load();",
       "Variable MAX_RETRIES «const MAX_RETRIES = 3;»\nVariable LIMIT «let LIMIT = load();»\n"},
      {"digits, camel case, destructuring, var and a missing value yield nothing",
       "const MAX_RETRIES_2 = 3;\nconst maxRetries = 3;\nconst Config = {};\nconst { A } = o;\nvar TOTAL = 1;\nlet X;", ""},
      {"upper-case letters beyond ASCII", "const ÄÖ_Σ = 1;", "Variable ÄÖ_Σ «const ÄÖ_Σ = 1;»\n"},
      {"one statement, an upper-case and a lower-case name", "/** Bounds. */\nconst MAX = 10, min = 1;",
       "Variable MAX «const MAX = 10, min = 1;» doc«/** Bounds. */»\n"},
      {"several qualifying declarators share the statement", "const A = 1, f = () => A;",
       "Variable A «const A = 1, f = () => A;»\nFunction f «const A = 1, f = () => A;»\n"},
  });
}

// `const m = import('./m')` is no import, and its lower-case name keeps it from being a variable
// too.
TEST(TypeScriptSymbols, Imports) {
  expect_cases(SourceLanguage::TypeScript, {
      {"statements as written, quotes and semicolon kept",
       "import { a, b as c } from \"./a\";\nimport * as d from 'd'\nimport type { T } from './t';",
       "import «import { a, b as c } from \"./a\";»\nimport «import * as d from 'd'»\nimport «import type { T } from './t';»\n"},
      {"re-exports and dynamic imports add nothing", "export { x } from './y';\nconst m = import('./m');\nrequire('z');", ""},
  });
}

// `low` fails the name rule, so HIGH is the one symbol, yet its span starts at `const` and not at
// its own name.
TEST(TypeScriptSymbols, DeclaratorsDescribeTheWholeStatement) {
  // The leading `x;` line puts the statement at byte 3 of row 1, so a span counted from the
  // statement itself would show.
  const auto result = extract_symbols("x;\nconst low = 1, HIGH = 2;\n", SourceLanguage::TypeScript);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->symbols.size(), 1u);
  // Bytes 3 to 27, the end exclusive: the statement is 24 bytes long. Rows and columns count from
  // 0, and the line break after the semicolon is outside.
  EXPECT_EQ(result->symbols[0].span, (SourceSpan{3, 27, {1, 0}, {1, 24}}));
}

}  // namespace
}  // namespace kiv::ast
