// The CRDT, tool-receipt and harness bridges: answers, member orders and error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiv/ffi_common/crdt.hpp"
#include "kiv/ffi_common/harness_evolution.hpp"
#include "kiv/ffi_common/tool_receipts.hpp"

namespace kiv::ffi_common {
namespace records_bridges_test {

using ::testing::MatchesRegex;

// Returns an empty string when the call failed, so the comparison in the caller fails too and
// shows what was expected.
std::string ok(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// Also fixes the error kind: these bridges report bad input as value_error.
std::string failure(const BridgeResult& r) {
  EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind, ErrorKind::value_error);
  return r.error().message;
}

TEST(CrdtBridge, MergeAnswersSortedRegistersAndState) {
  EXPECT_EQ(ok(crdt_merge_json("[]")), R"({"registers":{},"state":{}})");
  // A register may be written as an object or as a [value, version, replica] array. Version 5
  // beats 3, so k becomes "v", and the output sorts both the keys and the members of each
  // register.
  EXPECT_EQ(ok(crdt_merge_json(R"([{"k":{"value":{"b":1,"a":2},"version":3,"replica":"x"}},{"k":["v",5,"y"],"j":[null,0,"z"]}])")),
            R"({"registers":{"j":{"replica":"z","value":null,"version":0},"k":{"replica":"y","value":"v","version":5}},)"
            R"("state":{"j":null,"k":"v"}})");
}

TEST(CrdtBridge, EveryInputOrderGivesTheSameAnswer) {
  std::vector<std::string> replicas = {
      R"({"k":["a",4,"a"],"m":["m1",1,"a"]})",
      R"({"k":["b",4,"b"]})",
      R"({"k":["c",3,"c"],"m":["m2",1,"b"],"n":[true,9,"c"]})",
  };
  // next_permutation stops after the last ordering, so it visits all six only when it starts from
  // the sorted one.
  std::sort(replicas.begin(), replicas.end());
  std::string first;
  // A do-while, so that the sorted order itself is merged and becomes the answer the others are
  // compared with.
  do {
    const std::string answer = ok(crdt_merge_json("[" + replicas[0] + "," + replicas[1] + "," + replicas[2] + "]"));
    if (first.empty()) first = answer;
    EXPECT_EQ(answer, first);
  } while (std::next_permutation(replicas.begin(), replicas.end()));
  // For k, versions 4, 4 and 3 compete: the third replica drops out and the tie goes to the
  // greater replica name, b over a. The tie on m at version 1 falls to b in the same way.
  EXPECT_EQ(first, R"({"registers":{"k":{"replica":"b","value":"b","version":4},"m":{"replica":"b","value":"m2","version":1},)"
                   R"("n":{"replica":"c","value":true,"version":9}},"state":{"k":"b","m":"m2","n":true}})");
}

// Claims resolve the opposite way to registers: the lowest version wins, and a tie goes to the
// smaller replica name. At version 2 replica a beats b in either input order, and a later claim
// with version 1 beats both although its replica is z.
TEST(CrdtBridge, ClaimsFirstClaimWins) {
  const char* a = R"({"t":{"claimant":"ann","version":2,"replica":"a"}})";
  const char* b = R"({"t":{"claimant":"bob","version":2,"replica":"b"},"u":["cy",7,"b"]})";
  const std::string expected = R"({"owners":{"t":"ann","u":"cy"},"registry":{"t":{"claimant":"ann","replica":"a","version":2},)"
                               R"("u":{"claimant":"cy","replica":"b","version":7}}})";
  EXPECT_EQ(ok(crdt_merge_claims_json(std::string("[") + a + "," + b + "]")), expected);
  EXPECT_EQ(ok(crdt_merge_claims_json(std::string("[") + b + "," + a + "]")), expected);
  EXPECT_EQ(ok(crdt_merge_claims_json(std::string("[") + b + "," + a + R"(,{"t":["dan",1,"z"]}])")),
            R"({"owners":{"t":"dan","u":"cy"},"registry":{"t":{"claimant":"dan","replica":"z","version":1},)"
            R"("u":{"claimant":"cy","replica":"b","version":7}}})");
}

TEST(CrdtBridge, ExportWritesRegistersInDeclaredOrder) {
  // A key without a recorded version is exported with version 0.
  EXPECT_EQ(ok(crdt_export_json(R"({"k":1})", "{}", "dev")), R"({"k":{"value":1,"version":0,"replica":"dev"}})");
  // The version given for "other" is dropped because the snapshot has no such key. The keys inside
  // the value come out sorted, while the register keeps value, version, replica.
  EXPECT_EQ(ok(crdt_export_json(R"({"k":{"z":1,"a":[]}})", R"({"k":4,"other":9})", "d")),
            R"({"k":{"value":{"a":[],"z":1},"version":4,"replica":"d"}})");
}

TEST(CrdtBridge, ReadingFailures) {
  struct Case {
    BridgeResult result;
    const char* pattern;
  };
  // MatchesRegex needs the whole text to match, so a row without ".*" fixes the complete message.
  // The row with a bad snapshot and a bad versions text shows that the snapshot is read first.
  const Case cases[] = {
      {crdt_merge_json("{}"), "invalid replicas JSON: invalid type: map, expected a sequence at line 1 column 0"},
      {crdt_merge_json(R"([["v",1,"r"]])"), "invalid replicas JSON: invalid type: sequence, expected a map at .*"},
      {crdt_merge_json(R"([{"k":["v",1]}])"),
       "invalid replicas JSON: invalid length 2, expected struct LwwRegister with 3 elements at .*"},
      {crdt_merge_claims_json(R"({"t":["a",1,"r"]})"), "invalid registries JSON: invalid type: map, expected a sequence .*"},
      {crdt_export_json("[1]", "{", "d"), "invalid snapshot JSON: .*"},
      {crdt_export_json("{}", R"({"k":-1})", "d"), "invalid versions JSON: invalid value: integer `-1`.*"},
      {crdt_export_json("{}", R"({"k":1.5})", "d"), "invalid versions JSON: invalid type: floating point `1.5`.*"},
  };
  for (const Case& c : cases) EXPECT_THAT(failure(c.result), MatchesRegex(c.pattern));
}

TEST(ToolReceiptsBridge, ReportsAndReadingOrder) {
  EXPECT_EQ(ok(verify_tool_receipts_json("[]", "[]", true)), R"({"grounded":true,"hallucinations":[]})");
  // The claim, given in array form, says 3 results and the receipt says 5, so the report is not
  // grounded and quotes both numbers.
  EXPECT_EQ(ok(verify_tool_receipts_json(R"([["count","search",null,3,"found 3"]])", R"([{"tool":"search","result_count":5}])", true)),
            R"({"grounded":false,"hallucinations":[{"kind":"count_misstatement","tool":"search","claim_text":"found 3",)"
            R"("explanation":"claim states tool 'search' returned 3 result(s), but the receipt records 5"}]})");
  // With the flag off, a claim for which there is no receipt is listed as ungroundable and does
  // not spoil "grounded".
  EXPECT_THAT(ok(verify_tool_receipts_json(R"([{"kind":"invoked","tool":"gone"}])", "[]", false)),
              MatchesRegex(R"(\{"grounded":true,"hallucinations":\[\],"ungroundable":\[\{"tool":"gone",.*)"));
  EXPECT_EQ(failure(verify_tool_receipts_json("{}", "[]", true)),
            "invalid claims JSON: invalid type: map, expected a sequence at line 1 column 0");
  // Both texts are bad and the claims are reported, so they are read first.
  EXPECT_THAT(failure(verify_tool_receipts_json("{}", "nope", true)), MatchesRegex("invalid claims JSON: .*"));
  EXPECT_THAT(failure(verify_tool_receipts_json("[]", R"([{"ok":true}])", true)),
              MatchesRegex("invalid receipts JSON: missing field `tool` at .*"));
}

TEST(HarnessBridge, MetricsAndInterventionsCountUnreadableLines) {
  // Five lines: one success, a blank, two failures of action "a", and one that isn't JSON. That
  // makes three attempts, two of them failed, and a single parse error, as the blank line is
  // skipped without being counted.
  const std::string tail = "{\"kind\":\"action_succeeded\"}\n\n{\"kind\":\"action_failed\",\"action_id\":\"a\"}\nnot json\n"
                           "{\"kind\":\"action_failed\",\"action_id\":\"a\",\"data\":{\"error\":\"boom\"}}\n";
  const std::string metrics = ok(harness_metrics_json(tail));
  EXPECT_THAT(metrics, MatchesRegex(R"(\{"trajectory_efficiency":\{"attempts_total":3,"actions_succeeded":1,"failed_attempts":2,.*"parse_errors":1\})"));
  EXPECT_THAT(ok(harness_metrics_json("")), ::testing::EndsWith(R"("state_effects_captured":false},"parse_errors":0})"));
  // A threshold of 0 behaves like 1.
  EXPECT_EQ(ok(diagnose_harness_interventions_json(tail, 0)), ok(diagnose_harness_interventions_json(tail, 1)));
  EXPECT_THAT(ok(diagnose_harness_interventions_json(tail, 2)), MatchesRegex(R"(\{"interventions":\[.+\],"parse_errors":1\})"));
  // Action "a" failed twice, which reaches a threshold of 2 but not 3. The unreadable line is
  // still counted when there is nothing to suggest.
  EXPECT_EQ(ok(diagnose_harness_interventions_json(tail, 3)), R"({"interventions":[],"parse_errors":1})");
}

}  // namespace
}  // namespace kiv::ffi_common
