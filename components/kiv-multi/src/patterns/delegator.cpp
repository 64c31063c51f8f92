// The delegator pattern: a coordinator with a "delegate" tool that runs named specialists.
#include "kiv/multi/patterns/delegator.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/member.hpp"
#include "kiv/multi/mailbox.hpp"
#include "spawned_turns.hpp"

namespace kiv::multi {
namespace {

constexpr std::string_view kDelegatorTarget = "kiv_multi::patterns::delegator";

using kiv::engine::ToolOutcome;
using kiv::json::string_member;

}  // namespace

// Carries over state, event log, policies and budget from the caller's infra but starts the fifth
// member empty, so specialists do not inherit that one.
DelegatorExecutor::DelegatorExecutor(std::map<std::string, AgentSpec> specialists, std::shared_ptr<AgentRunner> runner,
                                     const SharedInfra& infra, std::shared_ptr<DelegationLog> log)
    : specialists_(std::move(specialists)),
      runner_(std::move(runner)),
      infra_{infra.state, infra.event_log, infra.policies, infra.budget, std::nullopt},
      log_(std::move(log)) {}

// Builds the record before waiting for the lock, so only the append happens while it is held. The
// strings are taken by value and so live in the coroutine frame across the wait.
boost::asio::awaitable<void> DelegatorExecutor::log(std::string specialist, std::string subtask, std::string output,
                                                    bool succeeded) {
  DelegationRecord record{std::move(specialist), std::move(subtask), std::move(output), succeeded};
  auto records = co_await log_->lock();
  records->push_back(std::move(record));
}

// Only a misused tool call, meaning a wrong tool name or a missing parameter, is reported as a
// tool failure, and such calls are not logged. Whatever delegate returns, including the text of a
// failed specialist, goes back as a success for the coordinator to read.
boost::asio::awaitable<ToolOutcome> DelegatorExecutor::execute_tool(std::string_view tool,
                                                                    const kiv::json::Value& parameters) {
  if (tool != "delegate") {
    co_return ToolOutcome::failure("unknown tool: " + base::utf8::excerpt(tool), kiv::base::ErrorCode::unknown_tool);
  }
  const std::string* specialist = string_member(parameters, "specialist");
  if (specialist == nullptr) {
    co_return ToolOutcome::failure("delegate requires 'specialist' parameter", kiv::base::ErrorCode::none);
  }
  const std::string* subtask = string_member(parameters, "subtask");
  if (subtask == nullptr) {
    co_return ToolOutcome::failure("delegate requires 'subtask' parameter", kiv::base::ErrorCode::none);
  }
  std::string text = co_await delegate(*specialist, *subtask);
  co_return ToolOutcome::success(kiv::json::Value(std::move(text)));
}

// Each return path logs one record first, and its output is the same text the coordinator gets.
// Copies of that text go to the log wherever it is still needed for the return.
boost::asio::awaitable<std::string> DelegatorExecutor::delegate(std::string specialist, std::string subtask) {
  const auto found = specialists_.find(specialist);
  if (found == specialists_.end()) {
    std::string available;
    // Names come out in the map's sorted order, separated by commas: specialists "writer" and
    // "coder" are listed as "coder, writer". The list tells the coordinator which names it can use
    // on a further call.
    for (const auto& [name, spec] : specialists_) available += (available.empty() ? "" : ", ") + name;
    std::string text = fmt::format("Unknown specialist {}. Available: {}",
                                   base::utf8::quoted_excerpt(specialist), available);
    co_await log(std::move(specialist), std::move(subtask), text, false);
    co_return text;
  }
  // Copied because run_agent consumes its spec, while the map entry has to serve later delegations
  // to the same specialist.
  AgentSpec spec = found->second;
  // Comes after the name lookup, so an unknown specialist never asks for admission.
  if (auto refusal = infra_.admit_agent()) {
    std::string text = budget_refusal_text(*refusal);
    co_await log(std::move(specialist), std::move(subtask), text, false);
    co_return text;
  }
  const auto runtime = new_agent_runtime(infra_);
  co_await register_tools(*runtime, spec);
  const auto mailbox = new_mailbox();
  // The subtask is passed without a move because each path below still logs it. Runtime and
  // mailbox are new for this one delegation, so specialists share neither with each other nor with
  // the coordinator.
  AgentResult result = co_await runner_->run_agent(std::move(spec), subtask, *runtime, *mailbox);
  if (!result) {
    std::string text = fmt::format("specialist {} failed: {}",
                                   base::utf8::quoted_excerpt(specialist), result.error().text());
    co_await log(std::move(specialist), std::move(subtask), text, false);
    co_return text;
  }
  AgentOutput& output = result.value();
  charge_usage(infra_, output);  // the tokens were spent, whatever the output says
  if (output.error) {
    // An output that carries an error is a failed specialist, not an answer.
    std::string text = fmt::format("specialist {} failed: {}",
                                   base::utf8::quoted_excerpt(specialist), *output.error);
    co_await log(std::move(specialist), std::move(subtask), text, false);
    co_return text;
  }
  // The log takes a copy of the answer, which must happen before the return moves it out.
  co_await log(std::move(specialist), std::move(subtask), output.answer, true);
  co_return std::move(output.answer);
}

boost::asio::awaitable<DelegatorOutcome> run_delegator(const Delegator& delegator, std::string prompt,
                                                       SharedInfra infra, std::shared_ptr<AgentRunner> runner) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, kDelegatorTarget, "multi.delegator");
  // Shared with the executor, which appends to it during the coordinator's turn; the records are
  // read here once that turn is over.
  auto log = std::make_shared<DelegationLog>();
  const auto runtime = new_agent_runtime(infra);
  std::string tool = "delegate";
  // The delegate tool, the coordinator's own tools and the executor must all be in place before
  // run_agent starts the coordinator's turn.
  co_await kiv::engine::register_tool(*runtime, std::move(tool));
  co_await register_tools(*runtime, delegator.coordinator);
  // Bound first: a temporary inside a co_await expression is destroyed twice by g++ 12.
  std::shared_ptr<kiv::engine::ToolExecutor> executor =
      std::make_shared<DelegatorExecutor>(delegator.specialists, runner, infra, log);
  co_await kiv::engine::with_tool_executor(*runtime, std::move(executor));
  const auto mailbox = new_mailbox();
  // The prompt is not moved here because the result returns it along with the answer.
  AgentResult result = co_await runner->run_agent(delegator.coordinator, prompt, *runtime, *mailbox);
  if (!result) {
    co_return MultiError::agent_failed(delegator.coordinator.name, result.error().text());
  }
  // An output carrying an error is a failed coordinator turn, not an answer.
  if (auto& output = result.value(); output.error) {
    co_return MultiError::agent_failed(delegator.coordinator.name, std::move(*output.error));
  }
  std::vector<DelegationRecord> delegations;
  {
    auto records = co_await log->lock();
    // Copied under the lock instead of moved, since the executor installed on the runtime still
    // shares this log. A failed coordinator turn returns earlier, and its delegations are not
    // reported.
    delegations = *records;
  }
  co_return DelegatorResult{std::move(prompt), std::move(result.value().answer), std::move(delegations)};
}

}  // namespace kiv::multi
