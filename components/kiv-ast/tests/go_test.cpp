/*
 * Checks what the extractor finds in short Go texts. A case holds a label, a source and the
 * expected rendering, one line per symbol or import: kind, name, the source text it covers between
 * « and », then a doc comment and a parent where there are any. Children stand indented below
 * their parent, and a line feed inside a text is written as an escaped \n. The cases hold no state
 * in common, so one can be added or changed alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace go_test {

using testing::expect_cases;

// The method's parent is the receiver as written, parentheses included, so Start has parent (s
// *Server) and stands unindented after Server, not below it. Two /// lines are joined by one line
// feed here; in the Rust cases of the extraction tests the comment text brings its own, which
// gives two.
TEST(GoSymbols, FunctionsAndMethods) {
  expect_cases(SourceLanguage::Go, {
      {"function", "package m\n\nfunc Add(a, b int) int { return a + b }", "Function Add «func Add(a, b int) int»\n"},
      {"method: the receiver is its parent, the receiver's type a separate symbol",
       "type Server struct{}\nfunc (s *Server) Start() error {\n\treturn nil\n}",
       "Struct Server «Server struct{}»\nMethod Start «func (s *Server) Start() error» parent=(s *Server)\n"},
      {"declaration without a body: whole text", "func now() (sec int64, nsec int32)\n",
       "Function now «func now() (sec int64, nsec int32)»\n"},
      {"doc comments: /// and /** only, ordinary comments not",
       "// Add adds.\nfunc Add() {}\n/// Sub subtracts.\n/// Twice.\nfunc Sub() {}\n/** Mul. */\nfunc Mul() {}",
       "Function Add «func Add()»\nFunction Sub «func Sub()» doc«/// Sub subtracts.\\n/// Twice.»\n"
       "Function Mul «func Mul()» doc«/** Mul. */»\n"},
      {"nothing inside function bodies", "func main() {\n\ttype local struct{}\n\tconst K = 1\n\tf := func() {}\n}",
       "Function main «func main()»\n"},
  });
}

// A type's text starts at its name, without the keyword, and an interface keeps its whole body in
// it, comments included. In the group, B = A gives no symbol, while A and C both carry the comment
// above the keyword.
TEST(GoSymbols, Types) {
  expect_cases(SourceLanguage::Go, {
      {"struct: the spec's text, fields not listed", "type Point struct { X, Y int }", "Struct Point «Point struct { X, Y int }»\n"},
      {"other types are aliases", "type Handler func(w Writer)\ntype IDs []int\ntype Pair[T any] struct{ a, b T }",
       "TypeAlias Handler «Handler func(w Writer)»\nTypeAlias IDs «IDs []int»\nStruct Pair «Pair[T any] struct{ a, b T }»\n"},
      {"interface methods as children; embedded interfaces and type sets not",
       "type ReadCloser interface {\n\t/// Reads.\n\tRead(p []byte) (int, error)\n\tio.Writer\n\t~int | ~string\n\tClose() error\n}",
       "Interface ReadCloser «ReadCloser interface {\\n\t/// Reads.\\n\tRead(p []byte) (int, error)\\n\tio.Writer\\n\t~int | "
       "~string\\n\tClose() error\\n}»\n"
       "  Method Read «Read(p []byte) (int, error)» doc«/// Reads.» parent=ReadCloser\n"
       "  Method Close «Close() error» parent=ReadCloser\n"},
      {"empty interface", "type Any interface{}", "Interface Any «Any interface{}»\n"},
      {"a group shares the doc comment above its keyword",
       "/** Shapes. */\ntype (\n\tA struct{}\n\tB = A\n\tC int\n)",
       "Struct A «A struct{}» doc«/** Shapes. */»\nTypeAlias C «C int» doc«/** Shapes. */»\n"},
  });
}

// Constants differ from types in their doc comments: the one above const Max is lost, the one
// directly above Min inside the parentheses is kept. A spec gives one symbol however many names it
// has, so x, y = 1, 2 lists x and y shows up only in the text.
TEST(GoSymbols, ConstantsAndVariables) {
  expect_cases(SourceLanguage::Go, {
      {"grouped constants", "const ( A = 1; B = 2 )\n", "Variable A «A = 1»\nVariable B «B = 2»\n"},
      {"several names: the first", "var x, y = 1, 2", "Variable x «x, y = 1, 2»\n"},
      {"a grouped var is taken like a const group", "var (\n\tcount int\n\t/// Name.\n\tname, alias = \"a\", \"b\"\n)",
       "Variable count «count int»\nVariable name «name, alias = \"a\", \"b\"» doc«/// Name.»\n"},
      {"ungrouped: the keyword ends the doc-comment walk; inside a group the comment is looked at",
       "/// Max.\nconst Max = 10\nconst (\n\t/// Min.\n\tMin = 1\n\t// Mid.\n\tMid = 5\n)",
       "Variable Max «Max = 10»\nVariable Min «Min = 1» doc«/// Min.»\nVariable Mid «Mid = 5»\n"},
      {"iota continuation without a value", "const (\n\tRed Color = iota\n\tGreen\n)",
       "Variable Red «Red Color = iota»\nVariable Green «Green»\n"},
  });
}

// Go records the declaration and not the single path: two paths in one block give one import,
// whose text keeps the keyword, the parentheses and the alias str.
TEST(GoSymbols, Imports) {
  expect_cases(SourceLanguage::Go, {
      {"single import: the whole declaration", "package main\nimport \"fmt\"", "import «import \"fmt\"»\n"},
      {"a block is one record, package clause ignored", "package main\n\nimport (\n\t\"fmt\"\n\tstr \"strings\"\n)\n",
       "import «import (\\n\t\"fmt\"\\n\tstr \"strings\"\\n)»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
