/*
 * Checks Rust extraction in three tables, for items, impl blocks and use declarations, and then
 * checks positions on a small source. Each table row is extracted and rendered by extract_text and
 * compared as a whole. An absent result renders as "(absent)", so it shows up as an ordinary
 * mismatch instead of a dereferenced empty value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace rust_test {

using testing::extract_text;

// Signatures generally run up to the body or value: a const stops after its "=", and the field
// list of "struct Pair(u8, u8);" is cut off with the semicolon. A unit struct has no body, so
// "struct A;" keeps its semicolon. A module's signature drops the visibility: "pub mod net" gives
// "mod net".
TEST(RustSymbols, Items) {
  const struct {
    const char* name;
    std::string source;
    std::string expected;
  } cases[] = {
      {"main with an empty body", "fn main() {}", "Function main «fn main()»\n"},
      {"qualifiers and where clauses stay in the signature",
       "pub(crate) async unsafe extern \"C\" fn f<T>(t: T) -> T where T: Copy { t }",
       "Function f «pub(crate) async unsafe extern \"C\" fn f<T>(t: T) -> T where T: Copy»\n"},
      {"struct with fields", "pub struct Point<T> {\n    x: T,\n}", "Struct Point «pub struct Point<T>»\n"},
      {"tuple struct: the field list is its body", "struct Pair(u8, u8);", "Struct Pair «struct Pair»\n"},
      {"enum", "enum E { A, B }", "Enum E «enum E»\n"},
      {"trait methods are not listed", "trait Shape {\n    fn area(&self) -> f64;\n    fn name(&self) {}\n}",
       "Trait Shape «trait Shape»\n"},
      {"const up to the value", "const MAX: usize = 10;", "Variable MAX «const MAX: usize =»\n"},
      {"static up to the value", "pub static mut N: u32 = 0;", "Variable N «pub static mut N: u32 =»\n"},
      {"inline module, contents not listed", "pub mod net {\n    fn inner() {}\n}", "Module net «mod net»\n"},
      {"module without a body", "mod tests;", "Module tests «mod tests»\n"},
      {"type alias: whole text", "pub type Res<T> = Result<T, E>;", "TypeAlias Res «pub type Res<T> = Result<T, E>;»\n"},
      {"nested functions never appear", "fn outer() {\n    fn inner() {}\n    struct Local;\n}",
       "Function outer «fn outer()»\n"},
      {"macros, unions and attributes alone are ignored",
       "macro_rules! m { () => {} }\nunion U { a: u8 }\n#![allow(dead_code)]\nextern \"C\" { fn ext(); }", ""},
      {"items in source order", "struct A;\nfn b() {}\nenum C {}", "Struct A «struct A;»\nFunction b «fn b()»\nEnum C «enum C»\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text(c.source, SourceLanguage::Rust), c.expected) << c.name;
}

// An impl block is named after the type it is for, not the trait: "impl fmt::Display for Point" is
// "Point", and its methods carry that name as parent, generic arguments included. Constants and
// types in the block give no child. A "///" text keeps its trailing line feed, so the expected
// strings need it.
TEST(RustSymbols, ImplBlocks) {
  const struct {
    const char* name;
    std::string source;
    std::string expected;
  } cases[] = {
      {"trait impl named after the type, methods as children",
       "/// Shows it.\nimpl fmt::Display for Point {\n    /// Writes.\n    fn fmt(&self, f: &mut Formatter) -> Result { Ok(()) }\n"
       "    const X: u8 = 1;\n    type Out = u8;\n    fn other(self) {}\n}",
       "Impl Point «impl fmt::Display for Point» doc«/// Shows it.\\n»\n"
       "  Method fmt «fn fmt(&self, f: &mut Formatter) -> Result» doc«/// Writes.\\n» parent=Point\n"
       "  Method other «fn other(self)» parent=Point\n"},
      {"generic arguments kept in the name", "impl<T: Clone> Wrapper<T> {\n    pub fn get(&self) -> T { todo!() }\n}",
       "Impl Wrapper<T> «impl<T: Clone> Wrapper<T>»\n  Method get «pub fn get(&self) -> T» parent=Wrapper<T>\n"},
      {"empty body", "impl Marker for S {}", "Impl S «impl Marker for S»\n"},
      {"body without functions", "impl S { const A: u8 = 0; }", "Impl S «impl S»\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text(c.source, SourceLanguage::Rust), c.expected) << c.name;
}

// The "use" keyword and the semicolon are removed from a plain declaration. With a visibility in
// front just the semicolon goes, so "pub use crate::a::B;" gives "pub use crate::a::B".
TEST(RustSymbols, UseDeclarations) {
  const struct {
    const char* name;
    std::string source;
    std::string expected;
  } cases[] = {
      {"plain path", "use std::io;", "import «std::io»\n"},
      {"brace group stays one record", "use std::{fmt, io::{self, Write}};", "import «std::{fmt, io::{self, Write}}»\n"},
      {"visibility prefix keeps its use keyword", "pub use crate::a::B;", "import «pub use crate::a::B»\n"},
      {"alias stays in the text", "use a::b as c;", "import «a::b as c»\n"},
      {"imports alone yield no symbols", "use a;\nuse b::*;", "import «a»\nimport «b::*»\n"},
      {"nested use not seen", "fn f() { use inner::x; }", "Function f «fn f()»\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text(c.source, SourceLanguage::Rust), c.expected) << c.name;
}

TEST(RustSymbols, SpansAndParents) {
  const auto result = extract_symbols("struct S;\n\nimpl S {\n    fn new() -> Self { S }\n}\n", SourceLanguage::Rust);
  ASSERT_TRUE(result);
  // Fatal on purpose of the indexing that follows: the struct is record 0 and the impl block
  // record 1.
  ASSERT_EQ(result->symbols.size(), 2u);
  const CodeSymbol& impl = result->symbols[1];
  // "struct S;" and two line feeds take 11 bytes, so the block starts at byte 11 on row 2. Rows
  // and columns count from 0, and the end lies just past the closing brace.
  EXPECT_EQ(impl.span, (SourceSpan{11, 48, {2, 0}, {4, 1}}));
  EXPECT_FALSE(impl.parent);
  ASSERT_EQ(impl.children.size(), 1u);
  // The method starts after the 9 bytes of "impl S {" with its line feed and 4 blanks: 11 + 9 + 4
  // = 24. Its span includes the body, 22 bytes in all, unlike its signature.
  EXPECT_EQ(impl.children[0].span, (SourceSpan{24, 46, {3, 4}, {3, 26}}));
  EXPECT_EQ(impl.children[0].parent, "S");
}

}  // namespace
}  // namespace kiv::ast
