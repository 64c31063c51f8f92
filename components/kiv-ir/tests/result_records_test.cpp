/*
 * Pins the JSON form of the result records: accepted input is paired with the exact text written
 * back, and refused input with its exact error message. The RoundTrips tables go through
 * expect_round_trips and the Failures tables through expect_failures, while defaults taken from
 * the clock and non-finite doubles are checked with direct read and write calls. Macros supply
 * JSON fragments that the compiler joins into the table literals. Since whole texts are compared,
 * a change to member order, number form or the wording of a message shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kiv/ir/result.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::ir {
namespace result_records_test {

using kiv::json::Value;
using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// A macro rather than a constant, because adjacent literals join at compile time and the tables
// splice it between raw strings. It is the text expected when a proposal's cost is left out. The
// double is spelled 0.0 while the counters are plain 0.
#define ZERO_COST                                                                                \
  "{\"tool_calls\":0,\"actions_executed\":0,\"actions_rejected\":0,\"actions_skipped\":0,"       \
  "\"total_duration_ms\":0.0,\"retries\":0}"
// Expected both when an outcome leaves its metrics out and when {} or [] is read as
// OutcomeMetrics, so the member order here must follow the written order, with duration_ms third.
#define ZERO_METRICS                                                                             \
  "{\"turns\":0,\"tool_calls\":0,\"duration_ms\":0.0,\"retries\":0,\"actions_succeeded\":0,"     \
  "\"actions_failed\":0}"
// The quotes belong to the macro, so it stands where a JSON string value goes. The tables give a
// fixed time because a timestamp that is left out takes the time of decoding, which no expected
// text could match.
#define T0 "\"2024-05-01T00:00:00Z\""

TEST(ActionResultCodec, RoundTrips) {
  // The third case covers several conversions at once: 02:00:00.5 at +01:00 becomes 01:00:00.500Z
  // (offset subtracted, fraction written with three digits), the duration 12 becomes 12.0, the
  // keys of output come back in byte order, and the unlisted member extra is dropped. A unit
  // variant may also come as an object holding null, as in {"skipped":null}. The last case gives
  // the members by position, and its output 0 is a real value, not none.
  expect_round_trips<ActionResult>({
      // Four members out when output, error and duration are none.
      {R"({"action_id":"a","status":"succeeded","timestamp":)" T0 "}",
       R"({"action_id":"a","status":"succeeded","state_changes":{},"timestamp":)" T0 "}"},
      // A null output is none; an empty error text is kept.
      {R"({"status":"failed","action_id":"a","output":null,"error":"","timestamp":)" T0 "}",
       R"({"action_id":"a","status":"failed","error":"","state_changes":{},"timestamp":)" T0 "}"},
      {R"({"action_id":"a","status":"succeeded","output":{"z":1,"a":[]},"state_changes":{"k":2},)"
       R"("duration_ms":12,"timestamp":"2024-05-01T02:00:00.5+01:00","extra":1})",
       R"({"action_id":"a","status":"succeeded","output":{"a":[],"z":1},"state_changes":{"k":2},)"
       R"("duration_ms":12.0,"timestamp":"2024-05-01T01:00:00.500Z"})"},
      {R"({"action_id":"a","status":{"skipped":null},"duration_ms":null,"timestamp":)" T0 "}",
       R"({"action_id":"a","status":"skipped","state_changes":{},"timestamp":)" T0 "}"},
      {R"(["a","rejected",0,"no",{},0.25,)" T0 "]",
       R"({"action_id":"a","status":"rejected","output":0,"error":"no","state_changes":{},"duration_ms":0.25,"timestamp":)" T0 "}"},
  });
}

TEST(ActionResultCodec, Failures) {
  // Null is refused for state_changes although output, error and duration_ms take it as none: a
  // map that may be left out is still not optional. In array form the reported length is the
  // position of the first required element that is absent, so [] gives 0 and ["a"] gives 1, where
  // status belongs. The case flagged true repeats a member; a parsed Value keeps the last of
  // repeated keys, so that error can arise from text alone.
  expect_failures<ActionResult>({
      {R"({"status":"succeeded"})", "missing field `action_id`"},
      {R"({"action_id":"a"})", "missing field `status`"},
      {R"({"action_id":"a","status":"done"})",
       "unknown variant `done`, expected one of `proposed`, `validated`, `rejected`, `executing`, `succeeded`, "
       "`failed`, `skipped`"},
      {R"({"action_id":"a","status":"failed","status":"failed"})", "duplicate field `status`", true},
      {R"({"action_id":"a","status":"failed","state_changes":null})", "invalid type: unit value, expected a map"},
      {R"({"action_id":"a","status":"failed","duration_ms":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"action_id":"a","status":"failed","error":false})", "invalid type: boolean `false`, expected a string"},
      {"[]", "invalid length 0, expected struct ActionResult with 7 elements"},
      {R"(["a"])", "invalid length 1, expected struct ActionResult with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct ActionResult"},
  });
}

TEST(ActionResultCodec, DefaultsAndNonFiniteDuration) {
  // Taken ahead of the read so that the default timestamp can be bracketed between two clock
  // readings instead of being compared with an exact time.
  const auto before = kiv::json::now();
  const ActionResult r = kiv::json::read<ActionResult>(R"({"action_id":"a","status":"succeeded"})");
  EXPECT_EQ(r.output, std::nullopt);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.duration_ms, std::nullopt);
  EXPECT_TRUE(r.state_changes.empty());
  EXPECT_GE(r.timestamp, before);
  EXPECT_LE(r.timestamp, kiv::json::now());

  // JSON has no number for NaN or infinity, so both must come out as null and leave the text
  // valid.
  for (const double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ActionResult x;
    x.action_id = "a";
    x.status = ActionStatus::failed;
    x.duration_ms = d;
    const std::string text = kiv::json::write(x);
    // The epoch comes from the default-constructed record. It differs from the reader's default,
    // which is the current time, and it keeps this expected text constant.
    EXPECT_EQ(text, R"({"action_id":"a","status":"failed","state_changes":{},"duration_ms":null,)"
                    R"("timestamp":"1970-01-01T00:00:00Z"})");
    // The trip loses information: a duration that was present but not finite comes back as none,
    // and writing it again would leave the member out.
    EXPECT_EQ(kiv::json::read<ActionResult>(text).duration_ms, std::nullopt);
  }
}

TEST(CostSummaryCodec, RoundTrips) {
  // The second case gives the members in reverse and expects declaration order back. Its
  // 4294967295 is the largest u32, and 7 is written 7.0 because the total is a double. In array
  // form the third element is actions_rejected, so [1,2,3,4,5.5,6] puts 3 there and 4 in
  // actions_skipped.
  expect_round_trips<CostSummary>({
      // Written without actions_rejected: reads with 0.
      {R"({"tool_calls":1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":4.5,"retries":5})",
       R"({"tool_calls":1,"actions_executed":2,"actions_rejected":0,"actions_skipped":3,"total_duration_ms":4.5,"retries":5})"},
      {R"({"retries":0,"total_duration_ms":7,"actions_skipped":0,"actions_rejected":4294967295,"actions_executed":0,"tool_calls":0})",
       R"({"tool_calls":0,"actions_executed":0,"actions_rejected":4294967295,"actions_skipped":0,"total_duration_ms":7.0,"retries":0})"},
      {"[1,2,3,4,5.5,6]",
       R"({"tool_calls":1,"actions_executed":2,"actions_rejected":3,"actions_skipped":4,"total_duration_ms":5.5,"retries":6})"},
  });
}

TEST(CostSummaryCodec, Failures) {
  // Element lengths follow the same first-absent rule. [1,2] reports 3 rather than 2: position 2
  // is actions_rejected, which falls back to 0, and position 3, actions_skipped, is the first that
  // has no default. [1,2,3,4,5.5] stops at position 5, retries. A negative integer is an invalid
  // value for u32, while 1.5 is an invalid type, since a fraction is not an integer at all.
  expect_failures<CostSummary>({
      // Required members are checked in declaration order.
      {"{}", "missing field `tool_calls`"},
      {R"({"retries":1})", "missing field `tool_calls`"},
      {R"({"tool_calls":1,"retries":0,"total_duration_ms":1})", "missing field `actions_executed`"},
      {R"({"tool_calls":1,"actions_executed":1,"retries":0,"total_duration_ms":1})", "missing field `actions_skipped`"},
      {R"({"tool_calls":1,"actions_executed":1,"actions_skipped":0,"retries":0})", "missing field `total_duration_ms`"},
      {R"({"tool_calls":1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":4.5})", "missing field `retries`"},
      {R"({"tool_calls":1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":null,"retries":0})",
       "invalid type: unit value, expected f64"},
      {R"({"tool_calls":-1,"actions_executed":2,"actions_skipped":3,"total_duration_ms":1,"retries":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"tool_calls":1.5,"actions_executed":2,"actions_skipped":3,"total_duration_ms":1,"retries":0})",
       "invalid type: floating point `1.5`, expected u32"},
      // actions_rejected may be left off in the middle; actions_skipped may not.
      {"[1,2]", "invalid length 3, expected struct CostSummary with 6 elements"},
      {"[1,2,3,4,5.5]", "invalid length 5, expected struct CostSummary with 6 elements"},
  });
}

// Contrast with duration_ms of ActionResult, which is optional and reads null as none.
// total_duration_ms is a plain double, so the null written for infinity is refused on the way
// back.
TEST(CostSummaryCodec, NonFiniteTotalIsWrittenAsNullAndDoesNotReadBack) {
  CostSummary c;
  c.total_duration_ms = std::numeric_limits<double>::infinity();
  const std::string text = kiv::json::write(c);
  EXPECT_EQ(text, R"({"tool_calls":0,"actions_executed":0,"actions_rejected":0,"actions_skipped":0,)"
                  R"("total_duration_ms":null,"retries":0})");
  EXPECT_EQ(kiv::testing::text_error<CostSummary>(text), "invalid type: unit value, expected f64");
}

TEST(ProposalResultCodec, RoundTrips) {
  // Nested records go through their own codecs, so their defaults apply inside the proposal too:
  // the action gains an empty state_changes and the cost gains actions_rejected 0. The input puts
  // cost before results, and the output restores the order. A short array such as ["p"] is enough
  // because the two members after the id have defaults.
  expect_round_trips<ProposalResult>({
      {R"({"proposal_id":"p"})", R"({"proposal_id":"p","results":[],"cost":)" ZERO_COST "}"},
      {R"({"proposal_id":"p","cost":{"tool_calls":1,"actions_executed":1,"actions_skipped":0,"total_duration_ms":2.5,"retries":0},)"
       R"("results":[{"action_id":"a","status":"succeeded","timestamp":)" T0 "}]}",
       R"({"proposal_id":"p","results":[{"action_id":"a","status":"succeeded","state_changes":{},"timestamp":)" T0
       R"(}],"cost":{"tool_calls":1,"actions_executed":1,"actions_rejected":0,"actions_skipped":0,"total_duration_ms":2.5,"retries":0}})"},
      {R"(["p"])", R"({"proposal_id":"p","results":[],"cost":)" ZERO_COST "}"},
  });
}

TEST(ProposalResultCodec, Failures) {
  // Leaving cost out and giving it as {} are different things. Absent, it becomes the zero
  // summary; present, it is read as a full CostSummary and fails on that record's first required
  // member. The message names the inner member without saying which record holds it.
  expect_failures<ProposalResult>({
      {"{}", "missing field `proposal_id`"},
      {R"({"proposal_id":"p","cost":{}})", "missing field `tool_calls`"},
      {R"({"proposal_id":"p","cost":null})", "invalid type: unit value, expected struct CostSummary"},
      {R"({"proposal_id":"p","results":[{"action_id":"a"}]})", "missing field `status`"},
      {"[]", "invalid length 0, expected struct ProposalResult with 3 elements"},
  });
}

TEST(AgentOutcomeCodec, RoundTrips) {
  // Metrics given in part keep what was given and fill the rest with zeros: turns stays 2,
  // duration_ms 12 becomes 12.0, and the four other counters read 0. Evidence without data gains
  // an explicit null when written.
  expect_round_trips<AgentOutcome>({
      {R"({"status":"give_up","timestamp":)" T0 "}",
       R"({"status":"give_up","summary":"","evidence":[],"metrics":)" ZERO_METRICS R"(,"timestamp":)" T0 "}"},
      {R"({"status":"partial_success","summary":"s","evidence":[{"kind":"tool_result","description":"d","data":{"n":1}},)"
       R"({"kind":"stop_reason","description":"e"}],"metrics":{"turns":2,"duration_ms":12},"timestamp":)" T0 "}",
       R"({"status":"partial_success","summary":"s","evidence":[{"kind":"tool_result","description":"d","data":{"n":1}},)"
       R"({"kind":"stop_reason","description":"e","data":null}],"metrics":{"turns":2,"tool_calls":0,"duration_ms":12.0,)"
       R"("retries":0,"actions_succeeded":0,"actions_failed":0},"timestamp":)" T0 "}"},
      {R"(["done","x",[],{},)" T0 "]",
       R"({"status":"done","summary":"x","evidence":[],"metrics":)" ZERO_METRICS R"(,"timestamp":)" T0 "}"},
  });
}

TEST(AgentOutcomeCodec, Failures) {
  // A summary may be left out and then reads as empty text, but null is not accepted in its place.
  // The evidence case shows that an error inside a list element fails the whole outcome.
  expect_failures<AgentOutcome>({
      {"{}", "missing field `status`"},
      // "succeeded" is an action status, not an outcome status.
      {R"({"status":"succeeded"})",
       "unknown variant `succeeded`, expected one of `success`, `partial_success`, `give_up`, `timeout`, "
       "`failure`, `done`"},
      {R"({"status":"done","summary":null})", "invalid type: unit value, expected a string"},
      {R"({"status":"done","evidence":[{"kind":"evaluator"}]})", "missing field `description`"},
      {"[]", "invalid length 0, expected struct AgentOutcome with 5 elements"},
  });
}

// A record with nothing but its required status must still be complete after reading. The clock is
// read before and after, as the decoding time cannot be predicted.
TEST(AgentOutcomeCodec, DefaultsTakeTheTimeOfDecoding) {
  const auto before = kiv::json::now();
  const AgentOutcome o = kiv::json::read<AgentOutcome>(R"({"status":"give_up"})");
  EXPECT_EQ(o.status, OutcomeStatus::give_up);
  EXPECT_EQ(o.summary, "");
  EXPECT_TRUE(o.evidence.empty());
  EXPECT_EQ(o.metrics, OutcomeMetrics{});
  EXPECT_GE(o.timestamp, before);
  EXPECT_LE(o.timestamp, kiv::json::now());
}

TEST(EvidenceCodec, RoundTrips) {
  // Unlike ActionResult, which omits members that are none, evidence keeps the data key in place.
  // Absent and null data therefore end up as the same text.
  expect_round_trips<Evidence>({
      // data is always written, null when none.
      {R"({"kind":"tool_result","description":"d"})", R"({"kind":"tool_result","description":"d","data":null})"},
      {R"({"kind":"evaluator","description":"","data":null})", R"({"kind":"evaluator","description":"","data":null})"},
      {R"({"data":[1,"x"],"description":"d","kind":"external_verification"})",
       R"({"kind":"external_verification","description":"d","data":[1,"x"]})"},
      {R"(["state_change","d"])", R"({"kind":"state_change","description":"d","data":null})"},
  });
}

TEST(EvidenceCodec, Failures) {
  // The unknown-variant message lists the accepted names in a fixed order, so adding or reordering
  // a kind means updating this text as well.
  expect_failures<Evidence>({
      {R"({"kind":"tool_result"})", "missing field `description`"},
      {R"({"description":"d"})", "missing field `kind`"},
      {R"({"kind":"guess","description":"d"})",
       "unknown variant `guess`, expected one of `self_assessment`, `tool_result`, `state_change`, "
       "`external_verification`, `stop_reason`, `evaluator`"},
      {"[]", "invalid length 0, expected struct Evidence with 3 elements"},
      {R"(["evaluator"])", "invalid length 1, expected struct Evidence with 3 elements"},
  });
}

TEST(OutcomeMetricsCodec, RoundTrips) {
  // No member is required, so even [] is accepted here, where the records with a required member
  // refuse it. [1,2] fills turns and tool_calls by position and leaves the rest at zero.
  expect_round_trips<OutcomeMetrics>({
      {"{}", ZERO_METRICS},
      {"[]", ZERO_METRICS},
      {R"({"duration_ms":12})", R"({"turns":0,"tool_calls":0,"duration_ms":12.0,"retries":0,"actions_succeeded":0,"actions_failed":0})"},
      {"[1,2,3.5,4,5,6]", R"({"turns":1,"tool_calls":2,"duration_ms":3.5,"retries":4,"actions_succeeded":5,"actions_failed":6})"},
      {"[1,2]", R"({"turns":1,"tool_calls":2,"duration_ms":0.0,"retries":0,"actions_succeeded":0,"actions_failed":0})"},
  });
}

TEST(OutcomeMetricsCodec, Failures) {
  // Default values cover absence, not null: turns may be missing but may not be null. 4294967296
  // is one more than a u32 can hold, so it is refused rather than wrapped to 0.
  expect_failures<OutcomeMetrics>({
      {R"({"turns":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"turns":null})", "invalid type: unit value, expected u32"},
      {R"({"actions_failed":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"retries":1,"retries":1})", "duplicate field `retries`", true},
      {R"("x")", R"(invalid type: string "x", expected struct OutcomeMetrics)"},
  });
}

}  // namespace
}  // namespace kiv::ir
