/*
 * Checks how a JSON object or array is cut out of free-form reply text. One table feeds the same
 * reply to the object and the array entry point, so a row shows where the two differ; the balanced
 * bracket scan is then called on its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/ir/json_extract.hpp"

namespace kiv::ir {
namespace json_extract_test {

const std::optional<std::string> none;

struct Case {
  const char* name;
  std::string reply;
  std::optional<std::string> object;  // extract_json_block
  std::optional<std::string> array;   // extract_json_array
};

// The entry points are not symmetric. An object in a json fence is also returned by the array
// entry, while an array there gives the object entry nothing. If the tag is JSON in capitals, the
// array entry finds nothing for the same object.
TEST(JsonExtract, ObjectAndArrayEntryPoints) {
  const std::vector<Case> cases = {
      {"json fence", "```json\n{\"a\":1}\n```", "{\"a\":1}", "{\"a\":1}"},
      {"bare fence in prose", "Here you go:\n```\n{\"a\":1}\n```\nDone", "{\"a\":1}", none},
      {"tag in other capitals", "```JSON\n{\"a\":1}\n```", "{\"a\":1}", none},
      {"js tag", "```js\nconst x = {\"a\": [1]};\n```", "{\"a\": [1]}", "[1]"},
      {"brace inside a string", "The answer is {\"a\": \"x}y\", \"b\": {\"c\": 2}} as requested",
       "{\"a\": \"x}y\", \"b\": {\"c\": 2}}", none},
      {"escaped quotes", "{\"a\": \"say \\\"}\\\" now\"}", "{\"a\": \"say \\\"}\\\" now\"}", none},
      {"never closed", "{\"a\": 1", none, none},
      {"only the first brace is tried", "{ broken {\"ok\":1}", none, none},
      {"array given to the object entry", "[{\"a\":1},{\"b\":2}]", "{\"a\":1}", "[{\"a\":1},{\"b\":2}]"},
      {"array in json fence", "```json\n[1,2]\n```", none, "[1,2]"},
      {"empty json fence then prose", "```json\n\n```\nsee {\"a\":1}", "{\"a\":1}", none},
      {"no opening character", "nothing here", none, none},
      {"pure json with white space", " \t\n{\"a\":[1]}\r\n ", "{\"a\":[1]}", "[1]"},
      {"array in a bare fence", "text\n```\n[\"x\", \"]\"]\n```", none, "[\"x\", \"]\"]"},
      {"unicode white space is trimmed", "```json\n\xC2\xA0\xE3\x80\x80{\"a\":1}\xE2\x80\xA8\n```",
       "{\"a\":1}", "{\"a\":1}"},
      {"overlong white space is content", "```json\n\xC0\xA0{\"a\":1}\n```", "{\"a\":1}", none},
      {"unclosed fence falls back to a scan", "```json\n{\"a\":1}", "{\"a\":1}", none},
      {"backslash outside a string is plain", "{\\\"a\": 1}", "{\\\"a\": 1}", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json_block(c.reply), c.object);
    EXPECT_EQ(extract_json_array(c.reply), c.array);
  }
}

TEST(JsonExtract, BalancedScan) {
  // The bracket inside the quoted key is not counted, so the depth runs 1, 2, 1, 0 and the slice
  // ends after the 4.
  EXPECT_EQ(extract_balanced("x [1, [2, {\"]\": 3}], 4] y", '[', ']'), "[1, [2, {\"]\": 3}], 4]");
  // Only the requested pair is counted, so the unmatched square bracket does not matter.
  EXPECT_EQ(extract_balanced("{ [ }", '{', '}'), "{ [ }");
  EXPECT_EQ(extract_balanced("]]", '[', ']'), std::nullopt);
  EXPECT_EQ(extract_balanced("", '{', '}'), std::nullopt);
  // The result is a slice of the input.
  const std::string text = "ab{c}d";
  // The slice points into text, which therefore has to outlive it.
  auto slice = extract_balanced(text, '{', '}');
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->data(), text.data() + 2);
}

}  // namespace
}  // namespace kiv::ir
