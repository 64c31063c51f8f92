/*
 * Checks R extraction, where symbols come from top-level assignments and bare functions, and
 * imports from calls that load a package or a script. The tables compare whole rendered results,
 * so an empty expected string means that neither a symbol nor an import was found. Byte offsets
 * and points are checked separately at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace r_test {

using testing::expect_cases;

// A function's signature ends before its body, while other values keep their first line. Repeated
// assignments are not merged: "a" assigned twice gives two records. With an invalid byte in the
// value the name survives and the signature is empty, and the next statement is unaffected.
TEST(RSymbols, Assignments) {
  expect_cases(SourceLanguage::R, {
    {"function with an arrow", "add <- function(x, y = 2) x + y", "Function add «add <- function(x, y = 2)»\n"},
    {"function with equals", "add = function(x, y = 2) x + y", "Function add «add = function(x, y = 2)»\n"},
    {"short lambda spells function", "sq <- \\(x) x^2", "Function sq «sq <- function(x)»\n"},
    {"variable", "x <- 5", "Variable x «x <- 5»\n"},
    {"right assignment", "5 -> y", "Variable y «5 -> y»\n"},
    {"super assignment of a call", "z <<- c(1, 2)", "Variable z «z <<- c(1, 2)»\n"},
    {"an ordinary call is a variable", "data <- read.csv(path)", "Variable data «data <- read.csv(path)»\n"},
    {"a loading call bound to a name yields nothing", "pkgs <- library(dplyr)\nok = require(\"x\")\n", ""},
    {"only the first line", "cfg <- list(\n  a = 1\n)\n", "Variable cfg «cfg <- list(»\n"},
    {"names as written", "obj$field <- 1\n`my var` <- 2\n",
     "Variable obj$field «obj$field <- 1»\nVariable `my var` «`my var` <- 2»\n"},
    {"a name assigned twice", "a <- 1\na <- 2\n", "Variable a «a <- 1»\nVariable a «a <- 2»\n"},
    {"anonymous function", "function(x) x", "Function <anonymous> «function(x) x»\n"},
    {"other operators and expressions", "x + y\nx := 1\nx |> f()\n", ""},
    {"bodies and control flow are not entered",
     "f <- function() {\n  inner <- 1\n  library(a)\n}\nif (TRUE) { y <- 2 }\nfor (i in 1:3) z <- i\n",
     "Function f «f <- function()»\n"},
    {"doc comment with two number signs", "## Adds.\nadd <- function(a) a\n",
     "Function add «add <- function(a)» doc«## Adds.»\n"},
    {"roxygen lines end the walk", "## top\n#' Adds.\nadd <- function(a) a\n", "Function add «add <- function(a)»\n"},
    {"an invalid byte reads as empty", "s <- \"\xff\"\nt <- 1\n", "Variable s «»\nVariable t «t <- 1»\n"},
  });
}

// The import text is the first argument that names something, without quotes: library("", pkg)
// skips the empty string and gives "pkg".
TEST(RSymbols, LoadingCalls) {
  expect_cases(SourceLanguage::R, {
    {"library", "library(dplyr)", "import «dplyr»\n"},
    {"require with a quoted name", "require(\"ggplot2\")", "import «ggplot2»\n"},
    {"source", "source('setup.R')", "import «setup.R»\n"},
    {"only the first argument that names something", "library(dplyr, warn.conflicts = FALSE)", "import «dplyr»\n"},
    {"named argument gives its value", "library(package = tidyr)", "import «tidyr»\n"},
    {"an empty first argument is passed over", "library(\"\", pkg)", "import «pkg»\n"},
    {"no argument or only an empty one", "library()\nlibrary('')\n", ""},
    {"other callees", "requireNamespace(\"a\")\npkg::library(b)\nprint(c)\n", ""},
  });
  const auto result = extract_symbols("x <- 1\nlibrary(dplyr)\n", SourceLanguage::R);
  ASSERT_TRUE(result && result->imports.size() == 1);
  // "x <- 1" and its line feed fill bytes 0 to 6, so the call starts at 7 and, being 14 bytes
  // long, ends at 21. The end is exclusive.
  EXPECT_EQ(result->imports[0].span, (SourceSpan{7, 21, {1, 0}, {1, 14}}));
}

}  // namespace
}  // namespace kiv::ast
