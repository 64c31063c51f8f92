/*
 * Runs short shell texts through extract_symbols as Bash and pins which functions, assignments and
 * sourced files come back. The tables go through expect_cases as a row name, the text and the
 * expected rendering. That rendering shows no positions, so direct calls to the extractor check
 * the exact spans.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace bash_test {

using testing::expect_cases;

// A signature stops at the end of its first line: with the brace on the next line it is just
// «setup()», and a value running over two lines is cut after the first. An assignment under a
// keyword takes the whole declaration as its signature, so A and B of one readonly show the same
// text.
TEST(BashSymbols, FunctionsAndVariables) {
  expect_cases(SourceLanguage::Bash, {
    {"function keyword", "function build {\n  make\n}\n", "Function build «function build {»\n"},
    {"name and parentheses", "clean() { rm -f out; }", "Function clean «clean() { rm -f out; }»\n"},
    {"brace on the next line", "setup()\n{\n  :\n}\n", "Function setup «setup()»\n"},
    {"assignment", "PREFIX=/usr/local", "Variable PREFIX «PREFIX=/usr/local»\n"},
    {"only the first line of a value", "MSG=\"one\ntwo\"\n", "Variable MSG «MSG=\"one»\n"},
    {"readonly with two assignments", "readonly A=1 B=2",
     "Variable A «readonly A=1 B=2»\nVariable B «readonly A=1 B=2»\n"},
    {"options stay in the signature", "declare -a LIST=(1 2)\nlocal -r X=4\n",
     "Variable LIST «declare -a LIST=(1 2)»\nVariable X «local -r X=4»\n"},
    {"export without a value", "export PATH\nexport HOME=/h\n", "Variable HOME «export HOME=/h»\n"},
    {"doc comment above a function", "## Builds it.\nbuild() { :; }\n",
     "Function build «build() { :; }» doc«## Builds it.»\n"},
    {"plain comment", "# Builds it.\nbuild() { :; }\n", "Function build «build() { :; }»\n"},
    // The assignment's previous sibling is the keyword, not the comment.
    {"no doc comment inside a declaration", "## Path.\nexport P=1\n", "Variable P «export P=1»\n"},
    {"bodies, loops and conditionals are not entered",
     "f() {\n  x=1\n  source a.sh\n  g() { :; }\n}\nfor i in 1 2; do y=$i; done\nif true; then z=1; . b.sh; fi\n",
     "Function f «f() {»\n"},
    {"an invalid byte reads as empty", "V=\"\xff\"\nW=1\n", "Variable V «»\nVariable W «W=1»\n"},
  });
}

// Only a command named exactly «source» or «.» gives an import, and its first argument is the
// path, so «extra» is dropped. An empty expectation means that neither a symbol nor an import may
// appear.
TEST(BashSymbols, SourcedFiles) {
  expect_cases(SourceLanguage::Bash, {
    {"source with a relative path", "source ./lib/common.sh", "import «./lib/common.sh»\n"},
    {"the dot form", ". ./lib/common.sh", "import «./lib/common.sh»\n"},
    {"double quotes removed, expansion kept", "source \"$DIR/env.sh\"", "import «$DIR/env.sh»\n"},
    {"single quotes removed", ". 'conf.sh' extra", "import «conf.sh»\n"},
    {"no argument", "source\n", ""},
    {"through builtin", "builtin source a.sh\n", ""},
    {"other commands", "echo source a.sh\n", ""},
  });
  const auto result = extract_symbols("x=1\nsource a.sh\n", SourceLanguage::Bash);
  ASSERT_TRUE(result && result->imports.size() == 1 && result->symbols.size() == 1);
  // «x=1» and its line feed take bytes 0 to 3, so the command starts at byte 4; its 11 characters
  // end at 15, exclusive. Rows and columns count from zero.
  EXPECT_EQ(result->imports[0].span, (SourceSpan{4, 15, {1, 0}, {1, 11}}));
  EXPECT_EQ(result->symbols[0].span, (SourceSpan{0, 3, {0, 0}, {0, 3}}));
}

// The signatures of the two records are equal, so only the spans tell them apart: «readonly »
// takes 9 bytes, which puts A=1 at 9 to 12 and BB=2 at 13 to 17.
TEST(BashSymbols, DeclarationAssignmentsKeepTheirOwnSpans) {
  const auto result = extract_symbols("readonly A=1 BB=2", SourceLanguage::Bash);
  ASSERT_TRUE(result && result->symbols.size() == 2);
  EXPECT_EQ(result->symbols[0].span, (SourceSpan{9, 12, {0, 9}, {0, 12}}));
  EXPECT_EQ(result->symbols[1].span, (SourceSpan{13, 17, {0, 13}, {0, 17}}));
}

}  // namespace
}  // namespace kiv::ast
