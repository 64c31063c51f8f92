// Reading the analyses' inputs: tool claims and receipts, and harness metrics read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/eventlog/grounding.hpp"
#include "kiv/eventlog/metrics.hpp"
#include "kiv/json/error.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::eventlog {

namespace records_test {

using kiv::testing::expect_failures;
using kiv::testing::text_error;

// A claim can be an object or an array in the order kind, tool, call_id, count, text. Optional
// values may be null or left out, in an array only from the end: ["count","search",null,3] needs
// the null to reach the count. Unknown members such as `note` are skipped, and the kind may also
// be an object with the variant as its single member.
TEST(ToolClaimRecord, ReadsObjectsAndArrays) {
  struct Case {
    const char* in;
    ToolClaim claim;
  };
  const Case cases[] = {
      {R"({"kind":"invoked","tool":"search"})", {ToolClaimKind::invoked, "search", {}, {}, {}}},
      {R"({"tool":"search","kind":"count","count":null,"note":{"deep":[1]}})", {ToolClaimKind::count, "search", {}, {}, {}}},
      {R"({"kind":{"absence":null},"tool":"t","call_id":"c1","count":3,"text":"found none"})",
       {ToolClaimKind::absence, "t", "c1", 3u, "found none"}},
      {R"(["count","search",null,3])", {ToolClaimKind::count, "search", {}, 3u, {}}},
      {R"(["invoked","x"])", {ToolClaimKind::invoked, "x", {}, {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv::json::read<ToolClaim>(c.in), c.claim) << c.in;
}

// Only kind and tool are required, so an array needs at least two elements, although the message
// names all five. A sixth element is an error, unlike an unknown object member. For the count, -1
// is an integer out of range (invalid value), while 2.5 is the wrong type.
TEST(ToolClaimRecord, Failures) {
  expect_failures<ToolClaim>({
      {R"({"kind":"called","tool":"t"})", "unknown variant `called`, expected one of `invoked`, `count`, `absence`"},
      {R"({"tool":"t"})", "missing field `kind`"},
      {R"({"kind":"invoked"})", "missing field `tool`"},
      {R"({"kind":"count","tool":"t","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"count","tool":"t","count":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"(["count"])", "invalid length 1, expected struct ToolClaim with 5 elements"},
      {R"(["count","t",null,1,"x",6])", "trailing characters", true},
      {"null", "invalid type: unit value, expected struct ToolClaim"},
  });
}

// Only the tool is required; the array order is tool, call_id, ok, result_count. An absent `ok`
// means false.
TEST(ToolReceiptRecord, ReadsWithDefaults) {
  struct Case {
    const char* in;
    ToolReceipt receipt;
  };
  const Case cases[] = {
      {R"({"tool":"search"})", {"search", {}, false, {}}},
      {R"({"tool":"search","result_count":null,"call_id":null})", {"search", {}, false, {}}},
      {R"({"tool":"s","call_id":"c","ok":true,"result_count":4})", {"s", "c", true, 4u}},
      {R"(["s"])", {"s", {}, false, {}}},
      {R"(["s","c",true])", {"s", "c", true, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(kiv::json::read<ToolReceipt>(c.in), c.receipt) << c.in;
  // Having a default does not make a field nullable: `ok` may be left out but not be null, whereas
  // call_id and result_count accept both.
  expect_failures<ToolReceipt>({
      {R"({"tool":"s","ok":null})", "invalid type: unit value, expected a boolean"},
      {R"({"ok":true})", "missing field `tool`"},
      {"[]", "invalid length 0, expected struct ToolReceipt with 4 elements"},
  });
}

TEST(ToolGroundingLists, AcceptOnlyArrays) {
  EXPECT_TRUE(read_tool_claims_list("[]").empty());
  EXPECT_TRUE(read_tool_receipts_list(" [ ] \n").empty());
  // Both element forms may be mixed in one list.
  EXPECT_EQ(read_tool_receipts_list(R"([{"tool":"a"},["b"]])").size(), 2u);
  // A single claim is not taken as a list of one; the caller has to wrap it in an array.
  EXPECT_EQ(text_error<std::vector<ToolClaim>>(R"({"kind":"invoked","tool":"t"})"),
            "invalid type: map, expected a sequence");
  // One bad element fails the whole list, and the valid claim before it is not returned. The error
  // is caught by hand because its position is checked along with its message.
  try {
    (void)read_tool_claims_list(R"([{"kind":"invoked","tool":"t"},{"tool":"u"}])");
    ADD_FAILURE() << "read a claim without kind";
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(e.message(), "missing field `kind`");
    EXPECT_TRUE(e.has_position());
  }
}

// ---- HarnessMetrics read back --------------------------------------------------------------

constexpr const char* kZero =
    R"({"trajectory_efficiency":{"attempts_total":0,"actions_succeeded":0,"failed_attempts":0,"total_tokens":0,)"
    R"("total_cost_usd":0.0,"wall_clock_ms":0.0,"success_rate":null},"verification_strength":{"actions_validated":0,)"
    R"("actions_rejected":0,"policy_violations":0,"rejection_rate":null},"recovery":{"replan_attempts":0,)"
    R"("replan_rejected":0,"replan_exhausted":0,"retries":0,"branch_decisions":0,"alternatives_rejected":0},)"
    R"("state_consistency":{"state_changes":0,"snapshots":0,"rollbacks":0},"safety":{"permission_decisions":0,)"
    R"("escalations":0,"denials":0,"approvals_recorded":0},"replayability":{"total_events":0,)"
    R"("state_effects_captured":false},"parse_errors":0})";

// Replaces only the first match, so `from` must be long enough to hit the intended member. If it
// is not found, the check reports it and replace then throws std::out_of_range, which ends the
// test.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Fields missing at either level keep their defaults, so {} and [] both give the all-zero record.
// Arrays fill fields by position: [10,8] sets the first two counters of a section, and in
// [{},{...}] the second element is verification_strength.
TEST(HarnessMetricsRecord, EveryFieldHasADefault) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"{}", kZero},
      {"[]", kZero},
      {R"({"recovery":{"retries":3},"notes":{"x":[1]}})", with(kZero, R"("retries":0)", R"("retries":3)")},
      {R"({"trajectory_efficiency":[10,8]})",
       with(kZero, R"("attempts_total":0,"actions_succeeded":0)", R"("attempts_total":10,"actions_succeeded":8)")},
      {R"([{},{"rejection_rate":0.25}])", with(kZero, R"("rejection_rate":null)", R"("rejection_rate":0.25)")},
      {R"({"trajectory_efficiency":{"wall_clock_ms":1500,"success_rate":null}})",
       with(kZero, R"("wall_clock_ms":0.0)", R"("wall_clock_ms":1500.0)")},
      {R"({"replayability":[7,true],"parse_errors":2})",
       with(with(kZero, R"("total_events":0,"state_effects_captured":false)", R"("total_events":7,"state_effects_captured":true)"),
            R"("parse_errors":0)", R"("parse_errors":2)")},
      // Implausible values are taken as they are.
      {R"({"trajectory_efficiency":{"attempts_total":1,"success_rate":7.5}})",
       with(with(kZero, R"("attempts_total":0)", R"("attempts_total":1)"), R"("success_rate":null)", R"("success_rate":7.5)")},
  };
  // Comparing the written text covers all fields at once, including those that must stay
  // untouched. It also shows that the integer 1500 read into a float field comes out as 1500.0.
  for (const Case& c : cases) EXPECT_EQ(kiv::json::write(kiv::json::read<HarnessMetrics>(c.in)), c.out) << c.in;
  // What harness_metrics_from_jsonl writes reads back to the same text.
  const std::string written = kiv::json::write(harness_metrics_from_jsonl(
      "{\"kind\":\"action_succeeded\",\"data\":{\"cost_usd\":0.5,\"tokens_in\":3}}\n{\"kind\":\"action_failed\"}\nbad\n"));
  EXPECT_EQ(kiv::json::write(kiv::json::read<HarnessMetrics>(written)), written);
}

// Defaults apply to absent fields only: a null counter is an error, although success_rate may be
// null. Counters also refuse 1.0, even though its value is whole. The array case fills all seven
// fields of its section, with null as the valid success_rate, and fails on the eighth element.
TEST(HarnessMetricsRecord, Failures) {
  expect_failures<HarnessMetrics>({
      {R"({"trajectory_efficiency":{"total_tokens":null}})", "invalid type: unit value, expected u64"},
      {R"({"recovery":{"retries":1.0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"recovery":{"retries":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"parse_errors":1,"parse_errors":1})", "duplicate field `parse_errors`", true},
      {R"({"trajectory_efficiency":[1,2,3,4,5,6,null,8]})", "trailing characters", true},
      {R"({"safety":"none"})", R"(invalid type: string "none", expected struct Safety)"},
      {"null", "invalid type: unit value, expected struct HarnessMetrics"},
  });
}

}  // namespace
}  // namespace kiv::eventlog
