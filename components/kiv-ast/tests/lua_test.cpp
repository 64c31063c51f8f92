/*
 * Checks Lua extraction in two tables, one for functions and variables and one for calls to
 * require. The two meet on assignments: a name bound to a recognised require is expected as an
 * import and not also as a variable. Rendered text is compared whole, so an extra symbol fails a
 * row just as a lost one does.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace lua_test {

using testing::expect_cases;

TEST(LuaSymbols, Functions) {
  // Function values are told by words in the statement's text, and locals and globals differ: a
  // local needs both "function" and "end", a global is taken on "function" alone. Hence
  // function_count = 0 is a Variable when local and a Function when global. For a.b:m the parent
  // is a and the name m; the middle part shows only in the signature.
  expect_cases(SourceLanguage::Lua, {
    {"dotted name: first part is the parent, last the name", "function M.sub.f(a)\n  return a\nend\n",
     "Function f «function M.sub.f(a)» parent=M\n"},
    {"method name", "function obj:m() return 1 end", "Method m «function obj:m()» parent=obj\n"},
    {"dotted method name", "function a.b:m() return 1 end", "Method m «function a.b:m()» parent=a\n"},
    {"an empty body: the whole text", "function a.b() end", "Function b «function a.b() end» parent=a\n"},
    {"local function, not split", "local function helper(x) return x end",
     "Function helper «local function helper(x)»\n"},
    {"global function expression", "handler = function(e)\n  print(e)\nend\n",
     "Function handler «handler = function(e)»\n"},
    {"global value", "y = 5", "Variable y «y = 5»\n"},
    {"local value naming function without end", "local function_count = 0",
     "Variable function_count «local function_count = 0»\n"},
    {"the same as a global assignment", "function_count = 0", "Function function_count «function_count = 0»\n"},
    {"a string with both words makes a function", "local s = \"function ... end\"",
     "Function s «local s = \"function ... end\"»\n"},
    {"several locals: the whole list", "local a, b = 1, 2", "Variable a, b «local a, b = 1, 2»\n"},
    {"a statement over an invalid byte reads as empty", "x = \"\xff\"\ny = 1\n", "Variable y «y = 1»\n"},
    {"a syntax error leaves the rest", "local z = 2\nfunction f(\ny = 3\n", "Variable z «local z = 2»\n"},
    {"bodies are not entered", "function f()\n  x = 1\n  local y = 2\nend\n", "Function f «function f()»\n"},
  });
}

TEST(LuaSymbols, Requires) {
  // The bound name becomes the import's alias, and a bare call has none. With a long-bracket
  // argument the local falls back to an ordinary Variable and the bare call yields nothing.
  expect_cases(SourceLanguage::Lua, {
    {"local bound to require", "local json = require('cjson')", "import «cjson» as json\n"},
    {"global bound to require", "http = require(\"socket.http\")", "import «socket.http» as http\n"},
    {"bare call with a string", "require \"a.b\"\nrequire('x')\n", "import «a.b»\nimport «x»\n"},
    {"long-bracket string not recognised", "require [[mod]]\nlocal m = require [[mod]]\n",
     "Variable m «local m = require [[mod]]»\n"},
    {"other calls yield nothing", "print(\"require\")\n", ""},
  });
}

}  // namespace
}  // namespace kiv::ast
