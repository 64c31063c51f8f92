/*
 * Pins the listing read from Elixir snippets, where definitions are themselves calls such as
 * defmodule, def and defstruct. The walk carries the enclosing module's name down as the parent,
 * passes through other calls such as if and quote, and gathers imports along the way for the end
 * of the listing. Signatures are the first line of the definition, so a one-line def shows its
 * body too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace elixir_test {

using testing::expect_cases;

// A nested module is indented but has no parent, while its functions name it. Once Inner ends the
// outer name applies again: g has parent=Inner and h after it has parent=Outer. A defstruct takes
// the module's name as both name and parent, and outside a module it gives nothing.
TEST(ElixirSymbols, ModulesAndFunctions) {
  // Clauses of one function are not merged, so f(x) and f(0) are two symbols. When the tree gives
  // no module name, the text after the keyword is split at a blank or line feed: "defmodule do"
  // and a line feed give the name do, but with tabs alone no word ends and the name is ?. Either
  // result is then the parent of what the module holds.
  expect_cases(SourceLanguage::Elixir, {
    {"module with public and private functions",
     "defmodule Shop.Cart do\n  ## Sums up.\n  def total(items) do\n    sum(items)\n  end\n\n  defp sum(list), do: 0\nend\n",
     "Module Shop.Cart «defmodule Shop.Cart do»\n"
     "  Function total «def total(items) do» doc«## Sums up.» parent=Shop.Cart\n"
     "  Function sum «defp sum(list), do: 0» parent=Shop.Cart\n"},
    {"guards, macros and clauses listed one by one",
     "defmodule M do\n  def f(x) when x > 0 do x end\n  def f(0), do: 0\n  defmacro m(a), do: a\n  defmacrop n, do: 1\nend",
     "Module M «defmodule M do»\n  Function f «def f(x) when x > 0 do x end» parent=M\n"
     "  Function f «def f(0), do: 0» parent=M\n  Function m «defmacro m(a), do: a» parent=M\n"
     "  Function n «defmacrop n, do: 1» parent=M\n"},
    {"nested modules: the inner one has no parent",
     "defmodule Outer do\n  defmodule Inner do\n    def g, do: 1\n  end\n  def h, do: 2\nend",
     "Module Outer «defmodule Outer do»\n  Module Inner «defmodule Inner do»\n    Function g «def g, do: 1» parent=Inner\n"
     "  Function h «def h, do: 2» parent=Outer\n"},
    {"definitions inside other calls keep the module",
     "defmodule M do\n  if true do\n    def a, do: 1\n  end\n  quote do\n    def b, do: 2\n  end\nend",
     "Module M «defmodule M do»\n  Function a «def a, do: 1» parent=M\n  Function b «def b, do: 2» parent=M\n"},
    {"defstruct inside and outside a module", "defmodule User do\n  defstruct [:name, :age]\nend\ndefstruct [:x]\n",
     "Module User «defmodule User do»\n  Struct User «defstruct [:name, :age]» parent=User\n"},
    // No name in the tree, and no blank or line feed ends a word after the keyword.
    {"a module without a name", "defmodule do\tdefstruct\t[:a]\tend",
     "Module ? «defmodule do\tdefstruct\t[:a]\tend»\n  Struct ? «defstruct\t[:a]» parent=?\n"},
    {"the text fallback takes the word after the keyword", "defmodule do\n  def f, do: 1\nend",
     "Module do «defmodule do»\n  Function f «def f, do: 1» parent=do\n"},
    {"a top-level def has no parent", "def lone(x), do: x", "Function lone «def lone(x), do: x»\n"},
    {"a doc attribute is no doc comment", "defmodule M do\n  ## hidden\n  @doc \"x\"\n  def f, do: 1\nend",
     "Module M «defmodule M do»\n  Function f «def f, do: 1» parent=M\n"},
    {"a definition over an invalid byte has no name", "def f, do: \"\xff\"\ndef g, do: 1\n",
     "Function g «def g, do: 1»\n"},
    {"a syntax error leaves the rest", "defmodule M do\n  def f(, do: 1\n  def g, do: 2\nend\n",
     "Module M «defmodule M do»\n  Function f «def f(, do: 1» parent=M\n  Function g «def g, do: 2» parent=M\n"},
    {"anonymous functions and other calls", "fn x -> x end\nEnum.map([1], &(&1))\n", ""},
  });
}

TEST(ElixirSymbols, Imports) {
  // The order follows the source, not the depth: B and C from inside M and N come between A and D.
  expect_cases(SourceLanguage::Elixir, {
    {"the four forms, options left out",
     "alias MyApp.Repo\nimport Ecto.Query, only: [from: 2]\nuse GenServer\nrequire Logger\n",
     "import «MyApp.Repo»\nimport «Ecto.Query»\nimport «GenServer»\nimport «Logger»\n"},
    {"imports inside modules come in walk order",
     "import A\ndefmodule M do\n  use B\n  defmodule N do\n    alias C\n  end\nend\nimport D\n",
     "Module M «defmodule M do»\n  Module N «defmodule N do»\n"
     "import «A»\nimport «B»\nimport «C»\nimport «D»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
