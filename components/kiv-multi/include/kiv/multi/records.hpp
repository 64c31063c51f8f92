// Agent records of the multi-agent runs: the definition of an agent (`AgentSpec`), the report
// of one agent turn (`AgentOutput` with its `TokenAccounting` and `RunLatency`), the names of
// the patterns (`PatternKind`) and swarm modes (`SwarmMode`), and the result record of each
// pattern (`SwarmResult`, `PipelineResult`, `SupervisorResult`, `VoteResult`,
// `MapReduceResult`, `TournamentResult` with `TournamentMatch`, `SpawnSubtaskResult` with
// `SubtaskRecord`).
//
// JSON (kiv::json::read / from_value / write / to_value):
// - members are written in declaration order; unknown members are skipped when reading, a
//   member given twice fails, and each record also reads from a JSON array of its members;
// - `AgentSpec`: `cache_control` defaults to false, the other five are required; all six are
//   always written;
// - `AgentOutput`: the first five are required; `error` is written as null when absent,
//   `outcome` and `tokens` are left out when absent, `tools_used` when empty; null reads as
//   absent for the optional members;
// - `TokenAccounting` and `RunLatency` default every member; `latency` and `ttft_ms` are left
//   out when absent;
// - floats that are not finite are written as null (and then refused when read back);
// - the pattern results are only written: every member always, in order. The swarm, pipeline,
//   vote, map-reduce and tournament results end with `error`, null when the run produced its
//   answer, else why it has none (written as text; the other members stay as they are).
//
// Plain values that own their members; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/ir/result.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::multi {

// The definition of one agent.
struct AgentSpec {
  std::string name;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::uint32_t max_turns = 10;
  std::map<std::string, kiv::json::Value> metadata;
  bool cache_control = false;

  bool operator==(const AgentSpec&) const = default;
};

// A spec with only a name and a system prompt: no tools, empty metadata, 10 turns.
AgentSpec agent_spec(std::string name, std::string system_prompt);

// Timing of one agent turn.
struct RunLatency {
  double generation_ms = 0.0;
  std::optional<std::uint64_t> ttft_ms;

  bool operator==(const RunLatency&) const = default;
};

// Token and cost usage of one agent turn.
struct TokenAccounting {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::optional<RunLatency> latency;

  bool operator==(const TokenAccounting&) const = default;
};

// The report of one agent turn.
struct AgentOutput {
  std::string name;
  std::string answer;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;  // a count
  double duration_ms = 0.0;
  std::optional<std::string> error;
  std::optional<kiv::ir::AgentOutcome> outcome;
  std::optional<TokenAccounting> tokens;
  std::vector<std::string> tools_used;

  bool operator==(const AgentOutput&) const = default;
};

// An output that takes part in what a pattern builds next: no error and a non-empty answer.
inline bool counts(const AgentOutput& output) { return !output.error && !output.answer.empty(); }

enum class PatternKind {
  swarm_parallel,
  swarm_sequential,
  swarm_debate,
  pipeline,
  supervisor,
  delegator,
  map_reduce,
  vote,
  fleet,
  adversarial_review,
  tournament,
};

enum class SwarmMode { parallel, sequential, debate };

struct SwarmResult {
  std::string task;
  std::vector<AgentOutput> outputs;
  std::string final_summary;
  // Set when no agent produced an answer.
  std::optional<std::string> error;
};

struct PipelineResult {
  std::string task;
  std::vector<AgentOutput> stages;
  std::string final_answer;
  // Set when the last stage failed (or was refused by the budget).
  std::optional<std::string> error;
};

struct SupervisorResult {
  std::string task;
  std::vector<std::vector<AgentOutput>> rounds;
  std::vector<std::string> supervisor_feedback;
  std::string final_answer;
  bool approved = false;
};

struct VoteResult {
  std::string task;
  std::vector<AgentOutput> votes;
  std::string winner;
  double agreement_ratio = 0.0;
  // Set when no vote counted.
  std::optional<std::string> error;
};

struct MapReduceResult {
  std::string task;
  std::vector<AgentOutput> map_outputs;
  std::string reduced_answer;
  // Set when the reducer failed, or was refused with no mapper answer to stand in.
  std::optional<std::string> error;
};

struct TournamentMatch {
  std::uint32_t round = 0;
  std::string a;
  std::string b;
  std::string winner;
  std::string rationale;
};

struct TournamentResult {
  std::string task;
  std::vector<AgentOutput> candidates;
  std::vector<TournamentMatch> matches;
  std::string winner_name;
  std::string winner_answer;
  std::vector<std::string> ranking;
  // Set when no competitor's answer entered the bracket.
  std::optional<std::string> error;
};

struct SubtaskRecord {
  std::string name;
  std::string task;
  std::vector<std::string> tools;
  std::string result;
  bool success = false;
};

struct SpawnSubtaskResult {
  std::string task;
  std::string final_answer;
  std::vector<SubtaskRecord> subtasks;
};

KIV_JSON_DECLARE(AgentSpec);
KIV_JSON_DECLARE(RunLatency);
KIV_JSON_DECLARE(TokenAccounting);
KIV_JSON_DECLARE(AgentOutput);
KIV_JSON_DECLARE(PatternKind);
KIV_JSON_DECLARE(SwarmMode);
KIV_JSON_DECLARE(SwarmResult);
KIV_JSON_DECLARE(PipelineResult);
KIV_JSON_DECLARE(SupervisorResult);
KIV_JSON_DECLARE(VoteResult);
KIV_JSON_DECLARE(MapReduceResult);
KIV_JSON_DECLARE(TournamentMatch);
KIV_JSON_DECLARE(TournamentResult);
KIV_JSON_DECLARE(SubtaskRecord);
KIV_JSON_DECLARE(SpawnSubtaskResult);

}  // namespace kiv::multi
