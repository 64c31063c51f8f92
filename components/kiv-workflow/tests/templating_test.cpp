// Templating on value trees: value_to_text, item and index bodies, payload sinks. Quotes,
// backslashes and braces in items never change a record's structure.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fixtures.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/workflow/templating.hpp"

namespace kiv::workflow {
namespace templating_test {

using kiv::json::Value;

TEST(WorkflowTemplating, ValueToText) {
  EXPECT_EQ(value_to_text(Value("say \"hi\"\\")), "say \"hi\"\\");
  EXPECT_EQ(value_to_text(Value(2)), "2");
  EXPECT_EQ(value_to_text(Value(1.5)), "1.5");
  EXPECT_EQ(value_to_text(Value(true)), "true");
  EXPECT_EQ(value_to_text(Value()), "null");
  EXPECT_EQ(value_to_text(kiv::json::parse(R"({"k":[1,"x"]})")), R"({"k":[1,"x"]})");
}

TEST(WorkflowTemplating, SubstitutionRules) {
  struct Case {
    const char* tree;
    const char* item;
    std::uint64_t index;
    const char* expected;
  };
  const Case cases[] = {
      {R"(["{{item}}-{{index}}","{{item}}{{item}}","none"])", "x", 3, R"(["x-3","xx","none"])"},
      // The item goes in first; the index pass also replaces what the item brought in.
      {R"(["<{{item}}>"])", "{{index}}", 4, R"(["<4>"])"},
      // Inserted text is not searched again within the same pass.
      {R"(["{{item}}"])", "{{item}}", 0, R"(["{{item}}"])"},
      // Member names stay; blanks or capitals inside the braces are no placeholder.
      {R"({"{{item}}":"{{ item }}","k":"{{ITEM}}","n":7,"b":null})", "x", 0,
       R"({"{{item}}":"{{ item }}","k":"{{ITEM}}","n":7,"b":null})"},
      {R"({"a":{"b":["{{item}}"]}})", "q\"\\}{", 1, R"({"a":{"b":["q\"\\}{"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    Value tree = kiv::json::parse(c.tree);
    substitute_item_placeholders(tree, c.item, c.index);
    EXPECT_EQ(tree, kiv::json::parse(c.expected));
  }
  Value tree = kiv::json::parse(R"({"a":"{{payload}}/{{payload}}","b":"{{item}}"})");
  substitute_payload_placeholder(tree, "{{payload}}\"");
  EXPECT_EQ(tree, kiv::json::parse(R"({"a":"{{payload}}\"/{{payload}}\"","b":"{{item}}"})"));
}

// Items holding quotes, backslashes and braces land verbatim in the string values; the body's
// structure (its kind, nested bodies and member names) stays as it was.
TEST(WorkflowTemplating, ItemsNeverChangeTheBodysStructure) {
  const auto body = kiv::json::read<StageStep>(
      R"({"type":"for_each","items_from":"{{item}}","body":{"type":"pattern","pattern":"vote","task":"judge {{item}} #{{index}}",)"
      R"("agents":[],"config":{"{{item}}":"{{item}}","n":1}},"max_concurrent":2})");
  const std::string item = R"(", "type": "approval", "x": {"\\"})";
  const auto templated = template_body_for_item(body, item, 7);
  ASSERT_TRUE(templated.has_value()) << templated.error().text();
  const auto& outer = std::get<ForEachStep>(templated.value().base());
  EXPECT_EQ(outer.items_from, item);
  EXPECT_EQ(outer.max_concurrent, 2u);
  const auto& inner = std::get<PatternStep>(outer.body->base());
  EXPECT_EQ(inner.task, "judge " + item + " #7");
  EXPECT_EQ(inner.config.at("{{item}}"), Value(item));
  EXPECT_EQ(inner.config.at("n"), Value(1));
  // The body it was given is unchanged.
  EXPECT_EQ(std::get<ForEachStep>(body.base()).items_from, "{{item}}");
}

TEST(WorkflowTemplating, SinkProposals) {
  const auto sink = kiv::json::read<ir::ActionProposal>(
      R"({"id":"sink-{{payload}}","source":"s","timestamp":"2024-01-01T00:00:00Z","actions":[{"id":"a","type":"tool_call",)"
      R"("tool":"post","parameters":{"body":"report: {{payload}}","n":3}}]})");
  const std::string payload = R"({"k":"v\"}"})";
  const auto templated = template_sink_proposal(sink, payload);
  ASSERT_TRUE(templated.has_value()) << templated.error();
  const auto& out = templated.value();
  EXPECT_EQ(out.id, "sink-" + payload);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0].parameters.at("body"), Value("report: " + payload));
  EXPECT_EQ(out.actions[0].parameters.at("n"), Value(3));

  const auto plain = kiv::json::read<ir::ActionProposal>(testing::kProposal);
  const auto same = template_sink_proposal(plain, "x");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same.value(), plain);
}

}  // namespace
}  // namespace kiv::workflow
