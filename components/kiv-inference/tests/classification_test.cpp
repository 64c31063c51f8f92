/*
 * Checks the JSON reply built from classification results, first as exact text and then as a value
 * whose members can be inspected. Entries keep the order and number they were given in, with no
 * sorting or merging.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "tasks/classify/classification.hpp"

namespace kiv::inference {
namespace classification_test {

using kiv::json::Value;

std::string reply_text(const std::vector<Classification>& entries) {
  return kiv::json::to_string(classify_reply(entries));
}

TEST(ClassifyReply, Table) {
  // JSON has no form for these, so each such score becomes null while its entry stays in the list.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<Classification> entries;
    const char* text;
  };
  const Case cases[] = {
      {{}, R"({"classifications":[]})"},
      {{{"spam", 0.75}, {"ham", 0.25}}, R"({"classifications":[{"label":"spam","score":0.75},{"label":"ham","score":0.25}]})"},
      {{{"a", 1.0}}, R"({"classifications":[{"label":"a","score":1.0}]})"},
      // Scores that are not finite are written as null, labels unchanged.
      {{{"n", kNaN}, {"p", kInf}, {"m", -kInf}},
       R"({"classifications":[{"label":"n","score":null},{"label":"p","score":null},{"label":"m","score":null}]})"},
      // Escaping is the codec's standard one; equal labels are all kept in order.
      {{{"", 0.5}, {"q\"b\\s é", 0.5}, {"x", 0.1}, {"x", 0.2}},
       R"({"classifications":[{"label":"","score":0.5},{"label":"q\"b\\s é","score":0.5},)"
       R"({"label":"x","score":0.1},{"label":"x","score":0.2}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.entries), c.text);
}

TEST(ClassifyReply, ValuesKeepTheirShape) {
  const Value reply = classify_reply({{"a", 0.5}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.size(), 1u);
  const Value& entry = reply["classifications"][0];
  EXPECT_EQ(entry["label"], Value("a"));
  // The score must stay a float in the value, so that whole scores are written as 1.0 and not 1.
  EXPECT_TRUE(entry["score"].is_float());
  // The list built on its own equals the one inside the reply, so the two functions must change
  // together.
  EXPECT_EQ(classifications_to_value({{"a", 0.5}}), reply["classifications"]);
  // Writing a record directly, without building a value first, gives the same member order and
  // number format.
  EXPECT_EQ(kiv::json::write(Classification{"b", 2.0}), R"({"label":"b","score":2.0})");
}

}  // namespace
}  // namespace kiv::inference
