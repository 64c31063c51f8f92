#pragma once
// The multi-agent pattern entries (run_swarm, run_pipeline, run_supervisor, run_map_reduce,
// run_vote, run_tournament, run_subtask) and the frame they share.
//
// An entry's body runs inside the caller's wait (the Python layer releases the interpreter lock
// meanwhile): it decodes the entry's JSON arguments in the entry's order, each failure answered
// with its own text ("invalid agents JSON: {}", "invalid mode '{}': {}", ...); then the budget
// (`parse_budget_json`, "invalid budget JSON: {}"); then it runs the pattern over a fresh
// SharedInfra with a concurrency context and answers the pattern's result record as compact
// JSON, or the pattern's MultiError behind the entry's prefix ("swarm error: {}"). Every failure
// is a runtime error (decoding happens inside the wait). Nothing outlives a call: the shared
// store, log and budget are dropped when the body ends.
//
// The agent runner is the caller's; its turns run as tasks on the async runtime of the wait.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::ffi_common {

// A fresh SharedInfra with a concurrency context and, when a text is given, the budget it
// decodes to; "invalid budget JSON: {}" (a runtime error) when it does not decode.
Result<multi::SharedInfra> parse_budget_json(std::optional<std::string_view> budget_json);

// The arguments of run_swarm, as the entry received them.
struct SwarmArgs {
  std::string mode;
  std::string agents_json;
  std::string task;
  std::optional<std::string> synthesizer_json;
  std::optional<std::string> budget_json;
};

// The asynchronous body of run_swarm.
boost::asio::awaitable<BridgeResult> run_swarm_body(SwarmArgs args, std::shared_ptr<multi::AgentRunner> runner);

// run_swarm_body through `waiter`.
BridgeResult run_swarm_json(SwarmArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The arguments of run_pipeline.
struct PipelineArgs {
  std::string stages_json;
  std::string task;
  std::optional<std::string> budget_json;
};
boost::asio::awaitable<BridgeResult> run_pipeline_body(PipelineArgs args, std::shared_ptr<multi::AgentRunner> runner);
BridgeResult run_pipeline_json(PipelineArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The arguments of run_supervisor.
struct SupervisorArgs {
  std::string workers_json;
  std::string supervisor_json;
  std::string task;
  std::uint32_t max_rounds = 0;
  std::optional<std::string> budget_json;
};
boost::asio::awaitable<BridgeResult> run_supervisor_body(SupervisorArgs args,
                                                         std::shared_ptr<multi::AgentRunner> runner);
BridgeResult run_supervisor_json(SupervisorArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The arguments of run_map_reduce (mappers run five at a time).
struct MapReduceArgs {
  std::string mapper_json;
  std::string reducer_json;
  std::string task;
  std::string items_json;
  std::optional<std::string> budget_json;
};
boost::asio::awaitable<BridgeResult> run_map_reduce_body(MapReduceArgs args,
                                                         std::shared_ptr<multi::AgentRunner> runner);
BridgeResult run_map_reduce_json(MapReduceArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The arguments of run_vote.
struct VoteArgs {
  std::string agents_json;
  std::string task;
  std::optional<std::string> synthesizer_json;
  std::optional<std::string> budget_json;
};
boost::asio::awaitable<BridgeResult> run_vote_body(VoteArgs args, std::shared_ptr<multi::AgentRunner> runner);
BridgeResult run_vote_json(VoteArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The arguments of run_tournament.
struct TournamentArgs {
  std::string competitors_json;
  std::string judge_json;
  std::string task;
  std::optional<std::string> budget_json;
};
boost::asio::awaitable<BridgeResult> run_tournament_body(TournamentArgs args,
                                                         std::shared_ptr<multi::AgentRunner> runner);
BridgeResult run_tournament_json(TournamentArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The arguments of run_subtask.
struct SubtaskArgs {
  std::string main_json;
  std::string task;
  std::optional<std::string> budget_json;
};
boost::asio::awaitable<BridgeResult> run_subtask_body(SubtaskArgs args, std::shared_ptr<multi::AgentRunner> runner);
BridgeResult run_subtask_json(SubtaskArgs args, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);

// The answer of a pattern run: its record as compact JSON, or `prefix` before the error's text.
template <class Record>
BridgeResult pattern_answer(const base::Expected<Record, multi::MultiError>& outcome, std::string_view prefix) {
  if (!outcome) {
    return runtime_error(std::string(prefix) + outcome.error().text());
  }
  return write_json(outcome.value());
}

}  // namespace kiv::ffi_common
