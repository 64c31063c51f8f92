/*
 * Checks Ruby extraction with one table of sources and their whole rendered results. Containers
 * nest to any depth the cases use, and each child names its direct container as parent. Imports
 * are rendered after the symbols, so a require that stands first in the source still comes last in
 * the expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace ruby_test {

using testing::expect_cases;

// Requires count at the top level only, and "load" is no import. A method written on one line
// keeps its "end" in the signature, as "def self.build; end" does, while a longer one stops at its
// first line. An array constant keeps all its lines. After the stray ")))" the following constant
// is still found.
TEST(RubySymbols, Declarations) {
  expect_cases(SourceLanguage::Ruby, {
      {"module holding a class holding a constant and methods, each with its own container as parent",
       "module Shop\n  class Cart < Base\n    MAX = 10\n    ## Sums.\n    def total(x)\n      x\n    end\n"
       "    def self.build; end\n  end\nend\n",
       "Module Shop «module Shop»\n  Class Cart «class Cart < Base» parent=Shop\n"
       "    Variable MAX «MAX = 10» parent=Cart\n    Method total «def total(x)» doc«## Sums.» parent=Cart\n"
       "    Method build «def self.build; end» parent=Cart\n"},
      {"top level: a method is a Function, a singleton method still a Method; a plain # comment is no doc",
       "# Sets up.\ndef setup\n  1\nend\ndef self.make(x)\n  x\nend\n",
       "Function setup «def setup»\nMethod make «def self.make(x)»\n"},
      {"a class without a body: its first line; a qualified name stays whole", "class Empty; end\nclass Outer::Inner\nend\n",
       "Class Empty «class Empty; end»\nClass Outer::Inner «class Outer::Inner»\n"},
      {"constants: upper-case left sides only, value over several lines kept",
       "LIMITS = [\n  1,\n]\nConfig::LIMIT = 5\nmax = 1\n@count = 2\n$g = 3\n",
       "Variable LIMITS «LIMITS = [\\n  1,\\n]»\nVariable Config::LIMIT «Config::LIMIT = 5»\n"},
      {"require forms; requires inside classes, methods and conditionals not seen",
       "require 'json'\nrequire(\"set\")\nrequire_relative 'lib/util'\nload 'x'\nclass A\n  require 'inner'\nend\n"
       "if x\n  require 'cond'\nend\n",
       "Class A «class A»\nimport «json»\nimport «set»\nimport «lib/util»\n"},
      {"texts over an invalid byte read as empty", "X = \"\xff\"\ndef f\xff; end\n", "Variable X «»\nFunction f «»\n"},
      {"singleton-class bodies are not entered", "class << self\n  def hidden; end\nend\n", ""},
      {"a syntax error leaves the rest", "class Fine\nend\n)))\nFOO = 1\n", "Class Fine «class Fine»\nVariable FOO «FOO = 1»\n"},
  });
}

}  // namespace
}  // namespace kiv::ast
