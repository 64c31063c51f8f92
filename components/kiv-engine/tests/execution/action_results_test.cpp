// Results of actions that do not run, the action key and the result cache key.

#include "execution/action_results.hpp"
#include "kiv/engine/services/result_cache.hpp"

#include <cctype>
#include <chrono>

#include <gtest/gtest.h>

#include "kiv/json/timestamp.hpp"

namespace kiv::engine {
namespace action_results_test {

// Checks exact strings and fields of plain values built in memory, with no runtime or executor
// involved. make_action sets four fields and leaves the rest at their defaults, so a key test can
// vary one field at a time. The action key is compared with its full text, which pins its format,
// while the cache key is checked by its shape and by which inputs give equal or different keys.
ir::Action make_action(std::string id, ir::ActionType type, std::optional<std::string> tool,
                       ir::ValueMap parameters) {
  ir::Action action;
  action.id = std::move(id);
  action.type = type;
  action.tool = std::move(tool);
  action.parameters = std::move(parameters);
  return action;
}

TEST(ActionResultBuilders, EachBuilderSetsStatusAndErrorAndNothingElse) {
  struct Case {
    ir::ActionResult result;
    ir::ActionStatus status;
    const char* error;
  };
  // The builders run while the array below is filled, so each timestamp must lie between these two
  // readings. Both bounds are inclusive because the clock may return the same value twice.
  const auto before = json::now();
  // A cancelled action has the status skipped as well; only the "canceled: " prefix in its error
  // tells the two apart.
  const Case cases[] = {
      {skipped_action_result("a1", "skipped due to earlier abort"), ir::ActionStatus::skipped,
       "skipped due to earlier abort"},
      {cancelled_action_result("a1", "cancellation requested by caller"), ir::ActionStatus::skipped,
       "canceled: cancellation requested by caller"},
      {rejected_action_result("a1", "capability denied: tool 'x' not allowed"),
       ir::ActionStatus::rejected, "capability denied: tool 'x' not allowed"},
  };
  const auto after = json::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.result.action_id, "a1");
    EXPECT_EQ(c.result.status, c.status);
    EXPECT_EQ(c.result.error, std::optional<std::string>(c.error));
    EXPECT_FALSE(c.result.output);
    EXPECT_FALSE(c.result.duration_ms);
    EXPECT_TRUE(c.result.state_changes.empty());
    EXPECT_GE(c.result.timestamp, before);
    EXPECT_LE(c.result.timestamp, after);
  }
}

TEST(ActionKey, KeyNamesTenantTypeToolAndSortedParameters) {
  const auto search =
      make_action("a1", ir::ActionType::tool_call, "search", {{"q", "x"}, {"n", 2}});
  // The parts are tenant, type, tool and parameters, joined by colons. Without a tenant the key
  // starts with a colon, the type keeps its JSON quotes, and n comes before q although q was given
  // first.
  EXPECT_EQ(action_key(search, std::nullopt), R"(:"tool_call":search:{"n":2,"q":"x"})");
  EXPECT_EQ(action_key(search, RuntimeScope{std::nullopt, "t1", {}}),
            R"(t1:"tool_call":search:{"n":2,"q":"x"})");
  // A scope without a tenant is like no scope.
  EXPECT_EQ(action_key(search, RuntimeScope{"caller", std::nullopt, {}}),
            action_key(search, std::nullopt));

  const auto write =
      make_action("w", ir::ActionType::state_write, std::nullopt, {{"key", "a"}, {"value", 1}});
  // An action without a tool leaves that part empty but keeps its colon, hence the two colons in a
  // row.
  EXPECT_EQ(action_key(write, std::nullopt), R"(:"state_write"::{"key":"a","value":1})");

  const auto read = make_action("r", ir::ActionType::state_read, std::nullopt, {});
  EXPECT_EQ(action_key(read, std::nullopt), R"(:"state_read"::{})");

  // Nested objects are written with sorted keys too.
  const auto nested = make_action("n", ir::ActionType::tool_call, "t",
                                  {{"z", json::parse(R"({"b":1,"a":[{"d":1,"c":2}]})")}});
  EXPECT_EQ(action_key(nested, std::nullopt),
            R"(:"tool_call":t:{"z":{"a":[{"c":2,"d":1}],"b":1}})");
}

TEST(ActionKey, OnlyTenantTypeToolAndParametersMatter) {
  const auto first = make_action("first", ir::ActionType::tool_call, "search", {{"q", "x"}});
  auto second = first;
  // The id and the retry limit must stay out of the key, so that two actions asking for the same
  // work share it.
  second.id = "second";
  second.max_retries = 9;
  EXPECT_EQ(action_key(first, std::nullopt), action_key(second, std::nullopt));

  // Tool and parameters equal those of first, so the type alone must make the keys differ.
  const auto as_read = make_action("r", ir::ActionType::state_read, "search", {{"q", "x"}});
  EXPECT_NE(action_key(first, std::nullopt), action_key(as_read, std::nullopt));

  EXPECT_NE(action_key(first, RuntimeScope{std::nullopt, "t1", {}}),
            action_key(first, RuntimeScope{std::nullopt, "t2", {}}));
}

TEST(ResultCacheKey, ToolPrefixAndLowercaseDigest) {
  const json::Value params = json::Value::object({{"b", 1}, {"a", 2}});
  const std::string key = result_cache_key("search", params);
  ASSERT_TRUE(key.starts_with("search:"));
  // Seven is the length of "search:", so the rest is the digest alone.
  const std::string digest = key.substr(7);
  ASSERT_FALSE(digest.empty());
  // The length is an upper bound because leading zeros are dropped: a digest can be shorter than
  // 16 digits.
  EXPECT_LE(digest.size(), 16u);
  EXPECT_NE(digest.front(), '0');  // no leading zeros, no prefix
  for (char c : digest) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << key;

  // The same members in another order give the same key; other members or tools do not.
  EXPECT_EQ(key, result_cache_key("search", json::parse(R"({"a":2,"b":1})")));
  EXPECT_NE(key, result_cache_key("search", json::parse(R"({"a":2,"b":2})")));
  EXPECT_NE(key, result_cache_key("fetch", params));
  // 1 and 1.0 are different parameters.
  EXPECT_NE(result_cache_key("t", json::parse(R"({"a":1})")),
            result_cache_key("t", json::parse(R"({"a":1.0})")));
}

}  // namespace
}  // namespace kiv::engine
