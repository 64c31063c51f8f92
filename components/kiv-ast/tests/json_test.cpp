/*
 * Feeds small JSON texts to the extractor and compares the rendered symbols with expected text,
 * then checks one symbol's span directly, since the rendered rows carry no positions.
 */
#include <gtest/gtest.h>

#include <string>

#include "kiv/ast/symbols.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace json_test {

using testing::expect_cases;

TEST(JsonSymbols, Keys) {
  // An object value becomes a Module with an empty signature, and keys are followed one level
  // down: in the second row b and d are listed, c is not. Escapes in keys stay undecoded.
  expect_cases(SourceLanguage::Json, {
    {"values as written", "{\"n\": 1.50, \"s\": \"x\", \"l\": [1, {\"k\": 2}], \"z\": null}",
     "Variable n «1.50»\nVariable s «\"x\"»\nVariable l «[1, {\"k\": 2}]»\nVariable z «null»\n"},
    {"two levels of keys", "{\"a\": {\"b\": {\"c\": 1}, \"d\": true}}",
     "Module a «»\n  Module b «»\n  Variable d «true»\n"},
    {"duplicate keys kept", "{\"a\": 1, \"a\": 2}", "Variable a «1»\nVariable a «2»\n"},
    {"escaped quote at the end of a key", "{\"say \\\"\": 1, \"t\\u0041b\": 2}",
     "Variable say \\ «1»\nVariable t\\u0041b «2»\n"},
    {"non-object roots", "[{\"a\": 1}]\n", ""},
    {"a string root", "\"text\"", ""},
    {"empty object", "{}", ""},
    {"a missing value", "{\"a\": }", "Variable a «»\n"},
    {"invalid JSON keeps what parses", "{\"a\": 1, \"b\" 2, \"c\": 3}", "Variable a «1»\nVariable c «3»\n"},
    {"an invalid byte reads as empty", "{\"\xff\": 1, \"v\": \"\xfe\"}", "Variable  «1»\nVariable v «»\n"},
  });
  const auto result = extract_symbols("{\n  \"a\": 1}", SourceLanguage::Json);
  ASSERT_TRUE(result && result->symbols.size() == 1);
  // The brace, the newline and two spaces fill bytes 0 to 3, so the pair runs from byte 4 up to
  // the closing brace at byte 10; rows and columns count from zero.
  EXPECT_EQ(result->symbols[0].span, (SourceSpan{4, 10, {1, 2}, {1, 8}}));
}

}  // namespace
}  // namespace kiv::ast
