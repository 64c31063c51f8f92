// The plan verification bridges: argument decoding, its order and labels, and the answers.
#include "kiv/ffi_common/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {
namespace verify_test {

// Action a has an effect on the state (k becomes 1), and b is the only action that names a tool.
// The tests below lean on this split: simulation changes just k, and the tool checks can fail only
// for "search".
constexpr std::string_view kPlan =
    R"({"id":"p","actions":[{"id":"a","type":"state_write","parameters":{"key":"k","value":1}},)"
    R"({"id":"b","type":"tool_call","tool":"search","parameters":{"q":"x"}}]})";

json::Value parsed(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return json::parse(*r);
}

TEST(VerifyBridges, DecodingFailuresNameTheFirstBadArgument) {
  struct Case {
    const char* name;
    std::function<BridgeResult()> call;
    const char* prefix;
  };
  // Rows with two or more bad arguments fix the order in which they are read: proposal, state,
  // then schemas for verify_json, and rates before goal before configuration for the Monte Carlo
  // run. The table also fixes the accepted shapes: a state may not be an array or a string, and
  // schemas must be a list, so {} is refused.
  const std::vector<Case> cases = {
      {"proposal", [] { return verify_json("{", "[", std::nullopt, 30, "{"); },
       "invalid proposal JSON: "},
      {"state before schemas", [] { return verify_json(kPlan, "[]", std::nullopt, 30, "{"); },
       "invalid state JSON: "},
      {"state that is a string", [] { return simulate_json(kPlan, R"("x")"); },
       "invalid state JSON: "},
      {"schemas", [] { return verify_json(kPlan, "{}", std::nullopt, 30, "{}"); },
       "invalid tool schemas JSON: "},
      {"optimize", [] { return optimize_json("[]"); }, "invalid proposal JSON: "},
      {"check_plan", [] { return check_plan_json(R"("steps")"); }, "invalid request JSON: "},
      {"evaluate_goal", [] { return evaluate_goal_json(R"({"condition":{"kind":"nope"}})"); },
       "invalid request JSON: "},
      {"monte carlo rates",
       [] { return simulate_monte_carlo_json(kPlan, "{}", R"({"t":"x"})", std::nullopt, "{"); },
       "invalid tool success rates JSON: "},
      {"monte carlo goal", [] { return simulate_monte_carlo_json(kPlan, {}, {}, "{}", "{"); },
       "invalid goal JSON: "},
      {"monte carlo config",
       [] { return simulate_monte_carlo_json(kPlan, {}, {}, {}, R"({"trials":-1})"); },
       "invalid monte carlo config JSON: "},
  };
  for (const Case& c : cases) {
    BridgeResult r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::value_error) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.name << ": " << r.error().message;
  }
  // This call stays out of the table because its answer is a truth value and not a BridgeResult
  // text. The label proposal2 tells the caller which of the two plans was unreadable.
  auto second = equivalent_json(kPlan, "nope");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message.starts_with("invalid proposal2 JSON: "));
  // Ranking reports the reader's message alone.
  auto ranked = rank_proposals_json("{", std::nullopt, std::nullopt);
  // The opening brace is refused by its type, before the reader notices that the object is
  // unfinished, so the message speaks of a map and not of a truncated text.
  ASSERT_FALSE(ranked.ok());
  EXPECT_EQ(ranked.error().message, "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(VerifyBridges, SchemasOverrideNamesAndAnEmptyNameListKnowsNoTool) {
  // Counts every issue of severity error, whatever its message says. That equals the number of
  // unregistered tools only because kPlan raises no other error, as the first expectation of 0
  // confirms.
  const auto unregistered = [](const json::Value& report) {
    int n = 0;
    for (const auto& issue : report["issues"].as_array()) {
      if (issue["severity"].as_string() == "error") ++n;
    }
    return n;
  };
  // With neither names nor schemas given, tool names are not checked at all. An empty list is
  // different: the check is on and knows no tool, so "search" becomes one error.
  EXPECT_EQ(unregistered(parsed(verify_json(kPlan, std::nullopt, std::nullopt, 30, std::nullopt))), 0);
  EXPECT_EQ(unregistered(parsed(verify_json(kPlan, std::nullopt, std::vector<std::string>{}, 30,
                                            std::nullopt))),
            1);
  EXPECT_EQ(unregistered(parsed(verify_json(kPlan, std::nullopt, std::nullopt, 30, "[]"))), 1);
  // Names are ignored once schemas are given.
  EXPECT_EQ(unregistered(parsed(verify_json(kPlan, std::nullopt,
                                            std::vector<std::string>{"other"}, 30,
                                            R"([{"name":"search","parameters":{}}])"))),
            0);
}

TEST(VerifyBridges, TheActionLimitAddsOneWarningAndKeepsTheVerdict) {
  // The plan has exactly 2 actions, so a limit of 2 is still met and only a larger count warns.
  const json::Value at_limit = parsed(verify_json(kPlan, std::nullopt, std::nullopt, 2, std::nullopt));
  EXPECT_TRUE(at_limit["issues"].as_array().empty());
  // A limit of 0 is taken literally and does not mean unlimited: 2 actions exceed it. The excess
  // is a warning, so valid stays true.
  const json::Value over = parsed(verify_json(kPlan, std::nullopt, std::nullopt, 0, std::nullopt));
  ASSERT_EQ(over["issues"].as_array().size(), 1u);
  EXPECT_EQ(over["issues"][0]["message"].as_string(), "excessive actions: 2 (limit 0)");
  EXPECT_EQ(over["issues"][0]["severity"].as_string(), "warning");
  EXPECT_EQ(over["valid"], json::Value(true));
}

TEST(VerifyBridges, AnswersOfTheOtherAnalyses) {
  // The key z from the given state is kept, and k is added by the state_write. The tool call
  // leaves no trace in the simulated state.
  EXPECT_EQ(*simulate_json(kPlan, R"({"z":0})"), R"({"k":1,"z":0})");
  auto same = equivalent_json(kPlan, kPlan);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  // Step s needs b, but only a holds at the start. The defect names both the step and the missing
  // fact, and the final state is still reported, unchanged because s adds nothing.
  EXPECT_EQ(*check_plan_json(R"({"initial":["a"],"steps":[{"id":"s","preconditions":["b"]}]})"),
            R"({"valid":false,"defects":[{"kind":"unmet_precondition","step":"s","fact":"b",)"
            R"("explanation":"step 's' requires 'b', which is not established by the preceding )"
            R"(steps"}],"final_state":["a"]})");
  // The default configuration: 1000 trials under the fixed seed; the same inputs, the same text.
  const BridgeResult first = simulate_monte_carlo_json(kPlan, {}, R"({"search":0.5})", {}, {});
  EXPECT_EQ(parsed(first)["trials"], json::Value(1000));
  // The seed is odd and far above 2^53, so a double cannot hold it exactly. It has to pass through
  // the JSON as an integer for this comparison to succeed.
  EXPECT_EQ(parsed(first)["seed"], json::Value(std::uint64_t{910022485546699937}));
  EXPECT_EQ(*first, *simulate_monte_carlo_json(kPlan, {}, R"({"search":0.5})", {}, {}));
}

TEST(VerifyBridges, AMonteCarloRunOverTheWorkLimitIsRefusedBeforeItStarts) {
  // Both counts are 2^32 - 1 and get past decoding, unlike the -1 in the table above. Their
  // product is about 1.8e19, just below 2^64, so multiplying in the plan's 2 actions as well would
  // no longer fit in 64 bits. The refusal has to come before the first trial, or the test would
  // not finish.
  const BridgeResult r =
      simulate_monte_carlo_json(kPlan, {}, {}, {}, R"({"trials":4294967295,"retry_attempts":4294967295})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::value_error);
  EXPECT_TRUE(r.error().message.starts_with("monte carlo run too large: ")) << r.error().message;
}

}  // namespace
}  // namespace kiv::ffi_common
