// Record descriptions of the agent records and the pattern results.
#include "kiv/multi/records.hpp"

#include <utility>

#include "kiv/json/record.hpp"

namespace kiv::multi {

// Sets just the name and the prompt; the remaining fields keep the defaults that AgentSpec gives
// them.
AgentSpec agent_spec(std::string name, std::string system_prompt) {
  AgentSpec spec;
  spec.name = std::move(name);
  spec.system_prompt = std::move(system_prompt);
  return spec;
}

// Only cache_control is marked or_default. The other five fields carry no such mark, so a field
// added here needs one if specs without it are still to be read.
KIV_JSON_DEFINE(AgentSpec, "AgentSpec",
                field("name", &AgentSpec::name),
                field("system_prompt", &AgentSpec::system_prompt),
                field("tools", &AgentSpec::tools),
                field("max_turns", &AgentSpec::max_turns),
                field("metadata", &AgentSpec::metadata),
                field("cache_control", &AgentSpec::cache_control).or_default());

// Both fields have a default, but only ttft_ms also has a skip rule: a missing time is left out,
// while generation_ms is written even at zero.
KIV_JSON_DEFINE(RunLatency, "RunLatency",
                field("generation_ms", &RunLatency::generation_ms).or_default(),
                field("ttft_ms", &RunLatency::ttft_ms).or_default().skip_if_none());

// The cost is kept here in dollars as a floating-point number. The budget counts whole millionths
// instead, and to_micros converts when usage is charged.
KIV_JSON_DEFINE(TokenAccounting, "TokenAccounting",
                field("input_tokens", &TokenAccounting::input_tokens).or_default(),
                field("output_tokens", &TokenAccounting::output_tokens).or_default(),
                field("cost_usd", &TokenAccounting::cost_usd).or_default(),
                field("latency", &TokenAccounting::latency).or_default().skip_if_none());

// The first five fields have neither a default nor a skip rule. The error has a default but no
// skip rule, so its key stays in the output of a run that went well, whereas outcome, tokens and
// tools_used disappear when they hold nothing.
KIV_JSON_DEFINE(AgentOutput, "AgentOutput",
                field("name", &AgentOutput::name),
                field("answer", &AgentOutput::answer),
                field("turns", &AgentOutput::turns),
                field("tool_calls", &AgentOutput::tool_calls),
                field("duration_ms", &AgentOutput::duration_ms),
                field("error", &AgentOutput::error).or_default(),
                field("outcome", &AgentOutput::outcome).or_default().skip_if_none(),
                field("tokens", &AgentOutput::tokens).or_default().skip_if_none(),
                field("tools_used", &AgentOutput::tools_used).or_default().skip_if_empty());

// These strings are the serialized names, so changing one changes the format for whoever reads
// stored records. Each swarm mode has a kind of its own here, and a new enumerator needs an entry
// of its own.
KIV_JSON_DEFINE_ENUM(PatternKind, "PatternKind",
                     {PatternKind::swarm_parallel, "swarm_parallel"},
                     {PatternKind::swarm_sequential, "swarm_sequential"},
                     {PatternKind::swarm_debate, "swarm_debate"},
                     {PatternKind::pipeline, "pipeline"},
                     {PatternKind::supervisor, "supervisor"},
                     {PatternKind::delegator, "delegator"},
                     {PatternKind::map_reduce, "map_reduce"},
                     {PatternKind::vote, "vote"},
                     {PatternKind::fleet, "fleet"},
                     {PatternKind::adversarial_review, "adversarial_review"},
                     {PatternKind::tournament, "tournament"});

// The mode names lack the prefix that PatternKind uses: the same mode is "parallel" here and
// "swarm_parallel" there, so the two sets of strings are not interchangeable.
KIV_JSON_DEFINE_ENUM(SwarmMode, "SwarmMode",
                     {SwarmMode::parallel, "parallel"},
                     {SwarmMode::sequential, "sequential"},
                     {SwarmMode::debate, "debate"});

// No field has a default or a skip rule, so the error key is present whether or not the run had an
// error.
KIV_JSON_DEFINE(SwarmResult, "SwarmResult",
                field("task", &SwarmResult::task),
                field("outputs", &SwarmResult::outputs),
                field("final_summary", &SwarmResult::final_summary),
                field("error", &SwarmResult::error));

KIV_JSON_DEFINE(PipelineResult, "PipelineResult",
                field("task", &PipelineResult::task),
                field("stages", &PipelineResult::stages),
                field("final_answer", &PipelineResult::final_answer),
                field("error", &PipelineResult::error));

// There is no error field; a reader has the approved flag to tell how the run ended.
KIV_JSON_DEFINE(SupervisorResult, "SupervisorResult",
                field("task", &SupervisorResult::task),
                field("rounds", &SupervisorResult::rounds),
                field("supervisor_feedback", &SupervisorResult::supervisor_feedback),
                field("final_answer", &SupervisorResult::final_answer),
                field("approved", &SupervisorResult::approved));

// The agreement_ratio is the winner's share of the counting votes, not of all votes: with four
// votes, one of them not counting, and two of the other three alike, it is 2/3. It is 1.0 whenever
// a synthesizer was used, and 0.0 together with an error when no vote counted.
KIV_JSON_DEFINE(VoteResult, "VoteResult",
                field("task", &VoteResult::task),
                field("votes", &VoteResult::votes),
                field("winner", &VoteResult::winner),
                field("agreement_ratio", &VoteResult::agreement_ratio),
                field("error", &VoteResult::error));

KIV_JSON_DEFINE(MapReduceResult, "MapReduceResult",
                field("task", &MapReduceResult::task),
                field("map_outputs", &MapReduceResult::map_outputs),
                field("reduced_answer", &MapReduceResult::reduced_answer),
                field("error", &MapReduceResult::error));

KIV_JSON_DEFINE(TournamentMatch, "TournamentMatch",
                field("round", &TournamentMatch::round),
                field("a", &TournamentMatch::a),
                field("b", &TournamentMatch::b),
                field("winner", &TournamentMatch::winner),
                field("rationale", &TournamentMatch::rationale));

// The winner's name and answer are stored beside the candidates, so a reader needs no lookup to
// get them.
KIV_JSON_DEFINE(TournamentResult, "TournamentResult",
                field("task", &TournamentResult::task),
                field("candidates", &TournamentResult::candidates),
                field("matches", &TournamentResult::matches),
                field("winner_name", &TournamentResult::winner_name),
                field("winner_answer", &TournamentResult::winner_answer),
                field("ranking", &TournamentResult::ranking),
                field("error", &TournamentResult::error));

// Success is a field of its own, so a reader need not infer it from the result text.
KIV_JSON_DEFINE(SubtaskRecord, "SubtaskRecord",
                field("name", &SubtaskRecord::name),
                field("task", &SubtaskRecord::task),
                field("tools", &SubtaskRecord::tools),
                field("result", &SubtaskRecord::result),
                field("success", &SubtaskRecord::success));

// Like SupervisorResult, this record has no error field; the success flags belong to the single
// subtasks.
KIV_JSON_DEFINE(SpawnSubtaskResult, "SpawnSubtaskResult",
                field("task", &SpawnSubtaskResult::task),
                field("final_answer", &SpawnSubtaskResult::final_answer),
                field("subtasks", &SpawnSubtaskResult::subtasks));

}  // namespace kiv::multi
