/*
 * Pins down the JSON form of the multi-agent records: what reading accepts, what writing produces
 * and which message a bad input gives. Round-trip tables pair an input text with the text expected
 * after reading and writing it back, so they show defaults being filled in and members put in a
 * fixed order. Failure tables pair a bad input with its error message. The last test builds result
 * records in memory and checks only how they are written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/json/json.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::multi {
namespace records_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

TEST(AgentSpecCodec, RoundTrips) {
  // The second row shows that member order in the input does not matter, unknown members such as
  // "extra" are dropped, metadata keys come out sorted and repeated tools are kept. The last row
  // reads a plain array by position, and its missing sixth element takes the cache_control
  // default. Its max_turns, 4294967295, is the largest value 32 bits can hold.
  expect_round_trips<AgentSpec>({
      // cache_control defaults to false and is always written.
      {R"({"name":"a","system_prompt":"","tools":[],"max_turns":3,"metadata":{}})",
       R"({"name":"a","system_prompt":"","tools":[],"max_turns":3,"metadata":{},"cache_control":false})"},
      {R"({"cache_control":true,"extra":1,"metadata":{"task":"t","n":[1]},"max_turns":0,"tools":["x","x"],"system_prompt":"p","name":"b"})",
       R"({"name":"b","system_prompt":"p","tools":["x","x"],"max_turns":0,"metadata":{"n":[1],"task":"t"},"cache_control":true})"},
      {R"(["a","p",["t"],4294967295,{}])",
       R"({"name":"a","system_prompt":"p","tools":["t"],"max_turns":4294967295,"metadata":{},"cache_control":false})"},
  });
}

TEST(AgentSpecCodec, Failures) {
  // A missing member and a null one are different errors: metadata has no default, and null does
  // not count as an empty map or list. 4294967296 is one past the 32-bit limit and is refused, not
  // wrapped to 0. When several members are missing, as in {}, the message names the first in
  // declared order.
  expect_failures<AgentSpec>({
      {R"({"name":"a","system_prompt":"","tools":[],"max_turns":3})", "missing field `metadata`"},
      {R"({"name":"a","system_prompt":"","tools":[],"max_turns":3,"metadata":null})",
       "invalid type: unit value, expected a map"},
      {R"({"system_prompt":"","tools":[],"max_turns":3,"metadata":{}})", "missing field `name`"},
      {R"({"name":"a","system_prompt":"","tools":null,"max_turns":3,"metadata":{}})",
       "invalid type: unit value, expected a sequence"},
      {R"({"name":"a","system_prompt":"","tools":[],"max_turns":4294967296,"metadata":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","name":"b","system_prompt":"","tools":[],"max_turns":1,"metadata":{}})",
       "duplicate field `name`", true},
      {"{}", "missing field `name`"},
      {"7", "invalid type: integer `7`, expected struct AgentSpec"},
  });
}

TEST(AgentSpecCodec, NameAndPromptAloneTakeTheDefaults) {
  const AgentSpec spec = agent_spec("n", "p");
  // Checked through the written text, so a change to any default, such as the 10 turns, shows up
  // here.
  EXPECT_EQ(kiv::json::write(spec),
            R"({"name":"n","system_prompt":"p","tools":[],"max_turns":10,"metadata":{},"cache_control":false})");
}

// The written form of a minimal output, shared by several rows below. "error" is written even when
// null, while outcome, tokens and tools_used are left out when they hold nothing.
#define MIN_OUT R"({"name":"a","answer":"x","turns":1,"tool_calls":2,"duration_ms":3.5,"error":null})"

TEST(AgentOutputCodec, RoundTrips) {
  // An empty object is not the same as an absent one: "tokens":{} comes back with its counters
  // written as zeros, and "metrics":{} is filled in the same way. An integer duration of 7 is
  // written as 7.0, since the member is a float.
  expect_round_trips<AgentOutput>({
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":2,"duration_ms":3.5})", MIN_OUT},
      // null reads as absent for the optional members; an integer reads as a float.
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":2,"duration_ms":3.5,"error":null,"outcome":null,"tokens":null,"tools_used":[]})",
       MIN_OUT},
      {R"({"name":"a","answer":"","turns":0,"tool_calls":0,"duration_ms":7,"error":"boom","tokens":{},"tools_used":["a","b"]})",
       R"({"name":"a","answer":"","turns":0,"tool_calls":0,"duration_ms":7.0,"error":"boom","tokens":{"input_tokens":0,"output_tokens":0,"cost_usd":0.0},"tools_used":["a","b"]})"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":2,"duration_ms":3.5,"outcome":{"status":"give_up","summary":"s","evidence":[],"metrics":{},"timestamp":"2026-01-02T03:04:05Z"}})",
       R"({"name":"a","answer":"x","turns":1,"tool_calls":2,"duration_ms":3.5,"error":null,"outcome":{"status":"give_up","summary":"s","evidence":[],"metrics":{"turns":0,"tool_calls":0,"duration_ms":0.0,"retries":0,"actions_succeeded":0,"actions_failed":0},"timestamp":"2026-01-02T03:04:05Z"}})"},
      {R"(["a","x",1,2,3.5])", MIN_OUT},
  });
}

TEST(AgentOutputCodec, Failures) {
  // Conversion goes one way only: an integer is accepted for a float member, but 1.0 is refused
  // for an integer one. cost_usd may be left out, yet an explicit null for it is an error, unlike
  // the optional members above.
  expect_failures<AgentOutput>({
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":[],"duration_ms":1})",
       "invalid type: sequence, expected u32"},
      {R"({"name":"a","answer":"x","turns":1.0,"tool_calls":0,"duration_ms":1})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0})", "missing field `duration_ms`"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":null})",
       "invalid type: unit value, expected f64"},
      {R"({"name":"a","answer":null,"turns":1,"tool_calls":0,"duration_ms":1})",
       "invalid type: unit value, expected a string"},
      {R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1,"tokens":{"cost_usd":null}})",
       "invalid type: unit value, expected f64"},
      {R"("x")", R"(invalid type: string "x", expected struct AgentOutput)"},
  });
}

// JSON has no infinity or NaN, so the writer puts null in their place. The reader refuses null for
// these members, which means such a record can be written but not read back.
TEST(AgentOutputCodec, NonFiniteFloatsAreWrittenAsNullAndRefusedOnReading) {
  AgentOutput output;
  output.name = "a";
  output.duration_ms = std::numeric_limits<double>::infinity();
  // Values are given by position: input tokens, output tokens, cost, then latency with generation
  // time before time to first token. Only the two NaNs turn into null; the 4 is written as it
  // stands.
  output.tokens = TokenAccounting{1, 2, std::nan(""), RunLatency{std::nan(""), 4}};
  const std::string text = kiv::json::write(output);
  EXPECT_EQ(text,
            R"({"name":"a","answer":"","turns":0,"tool_calls":0,"duration_ms":null,"error":null,"tokens":{"input_tokens":1,"output_tokens":2,"cost_usd":null,"latency":{"generation_ms":null,"ttft_ms":4}}})");
  // The cast to void discards the result on purpose, as only the exception matters.
  EXPECT_THROW((void)kiv::json::read<AgentOutput>(text), kiv::json::Error);
}

TEST(TokenAccountingCodec, RoundTripsAndFailures) {
  // Counters and cost are written even when absent from the input, but latency appears only if it
  // was given, and within it ttft_ms only if set. A null latency reads as absent.
  expect_round_trips<TokenAccounting>({
      {"{}", R"({"input_tokens":0,"output_tokens":0,"cost_usd":0.0})"},
      {R"({"input_tokens":5,"cost_usd":1,"latency":{"generation_ms":2.5}})",
       R"({"input_tokens":5,"output_tokens":0,"cost_usd":1.0,"latency":{"generation_ms":2.5}})"},
      {R"({"latency":{"ttft_ms":9,"generation_ms":1}})",
       R"({"input_tokens":0,"output_tokens":0,"cost_usd":0.0,"latency":{"generation_ms":1.0,"ttft_ms":9}})"},
      {R"({"latency":null})", R"({"input_tokens":0,"output_tokens":0,"cost_usd":0.0})"},
  });
  // -1 is an integer outside the unsigned range, so it is an invalid value; 1.5 is not an integer
  // at all, so it is an invalid type.
  expect_failures<TokenAccounting>({
      {R"({"input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"latency":{"ttft_ms":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {"true", "invalid type: boolean `true`, expected struct TokenAccounting"},
  });
}

TEST(EnumerationCodec, NamesAreExactAndCaseSensitive) {
  EXPECT_EQ(kiv::json::read<PatternKind>(R"("adversarial_review")"), PatternKind::adversarial_review);
  EXPECT_EQ(kiv::json::read<SwarmMode>(R"("debate")"), SwarmMode::debate);
  EXPECT_EQ(kiv::json::write(PatternKind::swarm_parallel), R"("swarm_parallel")");
  // "parallel" is a valid SwarmMode but not a PatternKind, whose nearest name is swarm_parallel.
  // The message lists the accepted names in a fixed order, so adding, renaming or moving one
  // changes this text.
  expect_failures<PatternKind>({
      {R"("parallel")",
       "unknown variant `parallel`, expected one of `swarm_parallel`, `swarm_sequential`, `swarm_debate`, "
       "`pipeline`, `supervisor`, `delegator`, `map_reduce`, `vote`, `fleet`, `adversarial_review`, `tournament`"},
      {R"("Map-Reduce")",
       "unknown variant `Map-Reduce`, expected one of `swarm_parallel`, `swarm_sequential`, `swarm_debate`, "
       "`pipeline`, `supervisor`, `delegator`, `map_reduce`, `vote`, `fleet`, `adversarial_review`, `tournament`"},
  });
  expect_failures<SwarmMode>({
      {R"("Parallel")", "unknown variant `Parallel`, expected one of `parallel`, `sequential`, `debate`"},
  });
}

// The records are built by position, so these cases also depend on the order in which members are
// declared. Swapping two members of the same type would still compile but put the values under the
// wrong names.
TEST(PatternResults, EveryMemberIsWrittenInOrder) {
  AgentOutput out;
  out.name = "w";
  // The nested output is written once by itself and spliced into the expected texts, so these
  // checks need no change when the output's own format does.
  const std::string o = kiv::json::write(out);
  EXPECT_EQ(kiv::json::write(SwarmResult{"t", {out}, "s"}), R"({"task":"t","outputs":[)" + o + R"(],"final_summary":"s","error":null})");
  EXPECT_EQ(kiv::json::write(PipelineResult{"t", {}, ""}), R"({"task":"t","stages":[],"final_answer":"","error":null})");
  // One round with an output and one without: the empty round must stay as [] and not vanish. This
  // record has no error member, unlike the swarm and pipeline results above.
  EXPECT_EQ(kiv::json::write(SupervisorResult{"t", {{out}, {}}, {"f"}, "a", true}),
            R"({"task":"t","rounds":[[)" + o + R"(],[]],"supervisor_feedback":["f"],"final_answer":"a","approved":true})");
  EXPECT_EQ(kiv::json::write(VoteResult{"t", {}, "w", 1.0}),
            R"({"task":"t","votes":[],"winner":"w","agreement_ratio":1.0,"error":null})");
  // 2/3 is written with enough digits to read back as the same double, and the whole ratio 1.0
  // above keeps its decimal part.
  EXPECT_EQ(kiv::json::write(VoteResult{"t", {}, "w", 2.0 / 3.0}),
            R"({"task":"t","votes":[],"winner":"w","agreement_ratio":0.6666666666666666,"error":null})");
  EXPECT_EQ(kiv::json::write(MapReduceResult{"t", {}, "r"}),
            R"({"task":"t","map_outputs":[],"reduced_answer":"r","error":null})");
  // The error is the last member and may be left out when building the record, as in the case
  // above, where it is written as null.
  EXPECT_EQ(kiv::json::write(MapReduceResult{"t", {}, "", "why"}),
            R"({"task":"t","map_outputs":[],"reduced_answer":"","error":"why"})");
  EXPECT_EQ(kiv::json::write(TournamentResult{"t", {}, {{1, "a", "b", "a", "why"}}, "a", "x", {"a", "b"}}),
            R"({"task":"t","candidates":[],"matches":[{"round":1,"a":"a","b":"b","winner":"a","rationale":"why"}],)"
            R"("winner_name":"a","winner_answer":"x","ranking":["a","b"],"error":null})");
  EXPECT_EQ(kiv::json::write(SpawnSubtaskResult{"t", "f", {{"subtask", "s", {"x"}, "r", false}}}),
            R"({"task":"t","final_answer":"f","subtasks":[{"name":"subtask","task":"s","tools":["x"],"result":"r","success":false}]})");
}

}  // namespace
}  // namespace kiv::multi
