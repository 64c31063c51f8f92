/*
 * Checks what Python source yields, mostly by comparing the whole result, rendered as one string,
 * with the expected text. An extra, missing or reordered record therefore fails a case just as a
 * wrong signature does. Symbols are rendered before imports whatever their order in the source,
 * and spans are not rendered, so the last test reads the records directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace python_test {

using testing::extract_text;

// Fixes the language for the tables here. A mismatch is a non-fatal failure, so the remaining
// cases still run.
void run_cases(const std::vector<testing::Case>& cases) { testing::expect_cases(SourceLanguage::Python, cases); }

// A decorator becomes part of a function's signature, joined by a line feed with the indentation
// dropped: "    @staticmethod\n    def make():" gives "@staticmethod\ndef make():". Of stacked
// decorators just the nearest stays, and a class shows none. Classes nested in a class leave no
// record, decorated or not.
TEST(PythonSymbols, FunctionsAndClasses) {
  run_cases({
      {"function", "def add(a, b):\n    return a + b\n", "Function add «def add(a, b):»\n"},
      {"async function", "async def fetch(url):\n    pass", "Function fetch «async def fetch(url):»\n"},
      {"class with a method and a nested class",
       "class Point(Base):\n    x = 1\n    def area(self) -> float:\n        return 0.0\n    class Meta:\n        pass\n",
       "Class Point «class Point(Base):»\n  Method area «def area(self) -> float:» parent=Point\n"},
      {"decorated method: the decorator heads the signature",
       "class F:\n    @staticmethod\n    def make():\n        pass\n    @property\n    class Inner: pass\n",
       "Class F «class F:»\n  Method make «@staticmethod\\ndef make():» parent=F\n"},
      {"only the last stacked decorator", "@a\n@b(1)\ndef f():\n    pass", "Function f «@b(1)\\ndef f():»\n"},
      {"decorated class: no decorator line", "@dataclass\nclass D:\n    pass", "Class D «class D:»\n"},
      {"nothing inside compound statements",
       "if __name__ == '__main__':\n    def main(): pass\n    MAX = 1\ntry:\n    import x\nexcept ImportError:\n    pass\n"
       "with open('f') as f:\n    class C: pass\nfor i in r:\n    def g(): pass\n",
       ""},
      {"nested functions not listed", "def outer():\n    def inner():\n        pass\n    class K: pass",
       "Function outer «def outer():»\n"},
      {"source order", "class A: pass\ndef b(): pass\nC = 1\n", "Class A «class A:»\nFunction b «def b():»\nVariable C «C = 1»\n"},
  });
}

// A string counts as the docstring when it is the body's first statement, and its quotes and
// prefix are kept. A later string is ignored, and the comment above the definition is used if
// there is one.
TEST(PythonSymbols, Docstrings) {
  run_cases({
      {"triple-quoted docstring as written", "def f():\n    \"\"\"Adds.\n\n    More.\n    \"\"\"\n    return 1",
       "Function f «def f():» doc«\"\"\"Adds.\\n\\n    More.\\n    \"\"\"»\n"},
      {"string prefix kept", "class C:\n    r'''raw'''\n", "Class C «class C:» doc«r'''raw'''»\n"},
      {"string later in the body: number-sign comments above", "## Adds one.\ndef f():\n    x = 1\n    \"\"\"late\"\"\"",
       "Function f «def f():» doc«## Adds one.»\n"},
      {"no docstring and no comment", "def f():\n    x = 1\n    'late'", "Function f «def f():»\n"},
      {"method docstring", "class C:\n    def m(self):\n        'one line'\n", "Class C «class C:»\n  Method m «def m(self):» doc«'one line'» parent=C\n"},
      {"expression statement not beginning with a string", "def f():\n    g()\n", "Function f «def f():»\n"},
  });
}

// A name qualifies when it holds nothing but upper-case letters and underscores. The digit rules
// out API_V2, and the lower-case ß rules out Æß, while Σ passes. Attribute, subscript and tuple
// targets do not count.
TEST(PythonSymbols, Constants) {
  run_cases({
      {"capital name", "MAX_SIZE = 100", "Variable MAX_SIZE «MAX_SIZE = 100»\n"},
      {"annotated", "LIMIT: int = 5", "Variable LIMIT «LIMIT: int = 5»\n"},
      {"underscore alone", "_ = compute()", "Variable _ «_ = compute()»\n"},
      {"chained assignment: only the outer name", "A = B = 1", "Variable A «A = B = 1»\n"},
      {"capital letters beyond ASCII", "ÄÖ_Ü = 1\nΣ = 2", "Variable ÄÖ_Ü «ÄÖ_Ü = 1»\nVariable Σ «Σ = 2»\n"},
      {"disqualified names", "max_size = 100\nAPI_V2 = 1\nA, B = 1, 2\ncfg.DEBUG = True\nX[0] = 1\nMixed = 2\nÆß = 3", ""},
      {"augmented assignment and calls", "TOTAL += 1\nRUN()\n", ""},
      {"annotation without a value", "NAME: str", "Variable NAME «NAME: str»\n"},
  });
}

TEST(PythonSymbols, Imports) {
  run_cases({
      {"import alone yields no symbols", "import os", "import «import os»\n"},
      {"forms kept as written", "from os import path\nimport numpy as np\nfrom . import (a,\n    b)\n",
       "import «from os import path»\nimport «import numpy as np»\nimport «from . import (a,\\n    b)»\n"},
      {"imports inside blocks are not seen", "try:\n    import json\nexcept ImportError:\n    json = None\ndef f():\n    import re",
       "Function f «def f():»\n"},
  });
}

TEST(PythonSymbols, MembersCarryTheirClassAndSpan) {
  const auto result = extract_symbols("class C:\n    @classmethod\n    def make(cls): pass\n", SourceLanguage::Python);
  // Stops the test before the indexing below could reach past an empty list.
  ASSERT_TRUE(result && result->symbols.size() == 1 && result->symbols[0].children.size() == 1);
  const CodeSymbol& method = result->symbols[0].children[0];
  EXPECT_EQ(method.kind, SymbolKind::Method);
  EXPECT_EQ(method.parent, "C");
  // The span is the definition's own, without the decorator line.
  EXPECT_EQ(method.span.start, (SourcePoint{2, 4}));
  // A top-level record has its parent unset, which is why the renderer prints no "parent=" for it.
  EXPECT_FALSE(result->symbols[0].parent);
}

}  // namespace
}  // namespace kiv::ast
