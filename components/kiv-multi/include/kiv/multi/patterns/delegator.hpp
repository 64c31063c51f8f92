// The delegator: one coordinator agent that hands subtasks to named specialists.
//
// The coordinator's runtime knows the tool "delegate" (parameters "specialist" and "subtask",
// both strings) and the coordinator's own tools; its executor (`DelegatorExecutor`) serves only
// "delegate". Each call runs the named specialist once on the subtask, with a runtime of its own
// over the run's shared parts (its own tools registered, no executor) and a fresh mailbox, and
// returns the specialist's answer as the tool's result. An unknown specialist, a budget refusal
// or a failed specialist (a runner error, or an output that carries an error) come back as
// ordinary text results the coordinator reads; only a wrong tool name or missing parameters fail
// the call. Every call that reaches the specialist lookup is logged, in the order calls finish.
//
// The coordinator is neither admitted against the budget nor charged; each specialist is admitted
// and its usage charged. The run happens inside the diagnostics span "multi.delegator" (target
// kiv_multi::patterns::delegator). A coordinator turn that fails, or whose output carries an
// error, fails the run ("agent '{coordinator}' failed: ...").
//
// Thread safety: the executor may serve several calls at once; the log is appended under its lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct Delegator {
  AgentSpec coordinator;
  std::map<std::string, AgentSpec> specialists;
};

struct DelegationRecord {
  std::string specialist;
  std::string subtask;
  std::string output;  // the specialist's answer, or the text returned in its place
  bool succeeded = false;
  bool operator==(const DelegationRecord&) const = default;
};

using DelegationLog = kiv::base::Locked<std::vector<DelegationRecord>>;

struct DelegatorResult {
  std::string task;
  std::string answer;
  std::vector<DelegationRecord> delegations;
};

class DelegatorExecutor final : public kiv::engine::ToolExecutor {
 public:
  DelegatorExecutor(std::map<std::string, AgentSpec> specialists, std::shared_ptr<AgentRunner> runner,
                    const SharedInfra& infra, std::shared_ptr<DelegationLog> log);

  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool,
                                                                const kiv::json::Value& parameters) override;

 private:
  boost::asio::awaitable<std::string> delegate(std::string specialist, std::string subtask);
  boost::asio::awaitable<void> log(std::string specialist, std::string subtask, std::string output, bool succeeded);

  std::map<std::string, AgentSpec> specialists_;
  std::shared_ptr<AgentRunner> runner_;
  SharedInfra infra_;  // the run's state, event log, policies and budget; no concurrency context
  std::shared_ptr<DelegationLog> log_;
};

using DelegatorOutcome = base::Expected<DelegatorResult, MultiError>;

boost::asio::awaitable<DelegatorOutcome> run_delegator(const Delegator& delegator, std::string prompt,
                                                       SharedInfra infra, std::shared_ptr<AgentRunner> runner);

}  // namespace kiv::multi
