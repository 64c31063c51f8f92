/*
 * Checks which top-level Zig declarations become symbols or imports, and with what text. Both
 * tests are tables for `expect_cases`: a title, a source text and the expected listing. A `const`
 * can end up as a struct, an enum, an import or a plain variable, depending on the value bound to
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace zig_test {

using testing::expect_cases;

// How much text is kept depends on the form: a function stops before its block, a struct, enum or
// test keeps its first line with the brace, and a prototype or variable keeps its semicolon.
TEST(ZigSymbols, Declarations) {
  // Bad input costs only what it touches: the variable over the byte 0xFF is still listed, with
  // empty text, and `ok` survives the broken function before it.
  expect_cases(SourceLanguage::Zig, {
    {"public function up to its block", "/// Adds.\npub fn add(a: i32, b: i32) i32 {\n    return a + b;\n}\n",
     "Function add «pub fn add(a: i32, b: i32) i32» doc«/// Adds.»\n"},
    {"prototype keeps its whole text", "extern fn puts(s: [*:0]const u8) c_int;",
     "Function puts «extern fn puts(s: [*:0]const u8) c_int;»\n"},
    {"tests with and without a name", "test \"adds\" {\n}\ntest {\n}\ntest \"\" {}\n",
     "Function adds «test \"adds\" {»\nFunction test «test {»\nFunction test «test \"\" {}»\n"},
    {"struct and enum bound to constants: first line",
     "pub const Point = struct {\n    x: i32,\n    fn inner() void {}\n};\nconst Color = enum { red };\n",
     "Struct Point «pub const Point = struct {»\nEnum Color «const Color = enum { red };»\n"},
    {"other values are variables",
     "var counter: u32 = 0;\nconst U = union { a: u8 };\nconst E = error{Oops};\nconst v = make();\n",
     "Variable counter «var counter: u32 = 0;»\nVariable U «const U = union { a: u8 };»\n"
     "Variable E «const E = error{Oops};»\nVariable v «const v = make();»\n"},
    {"a C import block is a variable", "const c = @cImport({ @cInclude(\"stdio.h\"); });",
     "Variable c «const c = @cImport({ @cInclude(\"stdio.h\"); });»\n"},
    {"CRLF first line", "const S = struct {\r\n    x: u8,\r\n};\r\n", "Struct S «const S = struct {»\n"},
    {"a value over an invalid byte", "const s = \"\xff\";", "Variable s «»\n"},
    {"a syntax error leaves the rest", "fn broken( {\n}\nconst ok = 1;\n", "Variable ok «const ok = 1;»\n"},
    {"comptime blocks are ignored", "comptime {\n    _ = 1;\n}\n", ""},
  });
}

// The import may sit inside another builtin's arguments, as in `@as(type, @import("y"))`, but not
// inside an ordinary call such as `f(...)`, which leaves a variable.
TEST(ZigSymbols, Imports) {
  expect_cases(SourceLanguage::Zig, {
    {"quoted module with the name as alias", "const std = @import(\"std\");", "import «std» as std\n"},
    {"argument not a string: whole text", "const m = @import(name);", "import «const m = @import(name);» as m\n"},
    {"@import inside another builtin", "const x = @as(type, @import(\"y\"));", "import «y» as x\n"},
    {"no builtin child: not an import", "const t = f(@import(\"z\"));", "Variable t «const t = f(@import(\"z\"));»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
