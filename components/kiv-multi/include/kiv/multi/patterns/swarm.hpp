// The swarm: a list of agents on one task, their answers merged into one summary.
//
// Modes:
// - parallel: every admitted agent's turn is spawned on the current async runtime at once (the
//   budget's agent cap is the only bound); the run waits for all, then, in agent order, records
//   each successful output's usage and writes its answer to the shared store;
// - sequential: one agent after the other, each prompt carrying the findings of the agents before
//   ("{task}\n\nPrior agents' findings:\n{lines}");
// - debate: a parallel round, then a parallel round of critique agents ("{name}_critique") whose
//   system prompts quote the other agents' first answers; the outputs are both rounds'.
// Each successful agent's answer is written to the shared store under "agent.{name}.answer"
// (action id "swarm.{name}"). A failing agent never fails the run: its place holds an output
// with the error text; an agent the budget refuses gets the budget-skipped output. Only a debate
// round that fails fails the run.
//
// The summary (`synthesize_answers`): "[no agent produced an answer]" without a counting output,
// the one answer when there is one, else the synthesizer's answer, or, without a synthesizer or
// when it is refused or fails (an output carrying an error counts as a failure), the sections
// "## {name}\n{answer}" joined with a blank line. Without a counting output the result's `error`
// says why ("no agent produced an answer: ...", `no_answer_error`).
//
// The run happens inside the diagnostics span "multi.swarm" (target kiv_multi::patterns::swarm).
// Must be awaited on an AsyncRuntime (the parallel turns are spawned on it). When the run is
// cancelled, the spawned turns still running are cancelled too; their late results are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/multi/concurrency.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct Swarm {
  std::vector<AgentSpec> agents;
  std::optional<AgentSpec> synthesizer;
  SwarmMode mode = SwarmMode::parallel;
  // Parallel mode only. A working directory per agent (metadata "workspace" of its spec copy),
  // released when the agent's task ends; an agent whose workspace cannot be made holds
  // "workspace provisioning failed: {}".
  std::optional<WorkspaceConfig> workspace;
  // Parallel mode only. Agents write private stores, merged after all have ended; with a
  // concurrency context, through the commit barrier: a held agent's output carries the
  // rejection and its writes are dropped; an aborted batch fails the run ("concurrency gate
  // aborted the run: {}") and commits nothing. Kept writes are committed in byte order of the
  // agents' names after a barrier, in agent order without one.
  bool isolated_commit = false;
};

using SwarmOutcome = base::Expected<SwarmResult, MultiError>;

boost::asio::awaitable<SwarmOutcome> run(const Swarm& swarm, std::string task, std::shared_ptr<AgentRunner> runner,
                                         SharedInfra infra);

// The summary of a swarm's outputs (see above). Never fails.
boost::asio::awaitable<std::string> synthesize_answers(const std::vector<AgentOutput>& outputs, std::string task,
                                                       const std::optional<AgentSpec>& synthesizer,
                                                       std::shared_ptr<AgentRunner> runner, SharedInfra infra);

// The summary without a synthesizer: one "## {name}\n{answer}" section per counting output,
// joined with "\n\n".
std::string fallback_summary(const std::vector<AgentOutput>& outputs);

}  // namespace kiv::multi
