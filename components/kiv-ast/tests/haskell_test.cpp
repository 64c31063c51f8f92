/*
 * Checks what the extractor finds in short Haskell texts, by comparing a rendered list of symbols
 * and imports with the expected one. The cases turn mostly on functions, which Haskell spells as a
 * type signature plus several equations that must come out as one symbol, and on how much survives
 * a syntax error.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace haskell_test {

using testing::expect_cases;

// With a signature present its text is the one shown; without one it is the equation's first line,
// as for greet. A binding without parameters such as main = print 1 gives no symbol, and neither
// do the methods of an instance. A constructor is listed for data but not for newtype.
TEST(HaskellSymbols, Declarations) {
  expect_cases(SourceLanguage::Haskell, {
    {"function listed once with its type signature, a comment between",
     "add :: Int -> Int -> Int\n-- base case\nadd 0 b = b\nadd a b = a + b\n",
     "Function add «add :: Int -> Int -> Int»\n"},
    {"function after another declaration: its first line",
     "type Name = String\ngreet n = \"hi \" ++ n\n",
     "TypeAlias Name «type Name = String»\nFunction greet «greet n = \"hi \" ++ n»\n"},
    {"class members de-duplicated, the signature wins",
     "class Show a => Pretty a where\n  pretty :: a -> String\n  pretty _ = \"\"\n",
     "Trait Pretty «class Show a => Pretty a where»\n  Method pretty «pretty :: a -> String» parent=Pretty\n"},
    {"data type with constructors and a record",
     "data Shape = Circle Double\n  | Rect { w :: Double, h :: Double }\n  | Empty\n",
     "Enum Shape «data Shape = Circle Double»\n  Variable Circle «Circle Double» parent=Shape\n"
     "  Variable Rect «Rect { w :: Double, h :: Double }» parent=Shape\n  Variable Empty «Empty» parent=Shape\n"},
    {"newtype: its constructor is not listed", "newtype Age = Age Int", "Enum Age «newtype Age = Age Int»\n"},
    {"instance named by its head", "instance Pretty Int where\n  pretty = show\n",
     "Impl Pretty Int «instance Pretty Int where»\n"},
    {"a function over an invalid byte", "f x = \"\xff\"\n", "Function f «»\n"},
    {"a syntax error leaves the rest", "module M where\ng x = x\nh = \n", "Function g «g x = x»\n"},
    {"an error node around everything hides it", "g x = x\ndata = \nh y = y\n", ""},
    {"a signature alone yields nothing", "f :: Int\n", ""},
    {"after a module header", "module Main where\n\nmain = print 1\nrun x = x\n", "Function run «run x = x»\n"},
  });
}

// The alias is rendered after the module name, outside the quoted text; the word qualified and the
// list (sort) are dropped.
TEST(HaskellSymbols, Imports) {
  expect_cases(SourceLanguage::Haskell, {
    {"qualified with alias, and with an import list",
     "import qualified Data.Map as M\nimport Data.List (sort)\n",
     "import «Data.Map» as M\nimport «Data.List»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
