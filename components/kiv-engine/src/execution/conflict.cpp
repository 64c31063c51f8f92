#include "execution/conflict.hpp"

#include <utility>

#include "kiv/base/diag.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/gates/verify_gate.hpp"

namespace kiv::engine {
namespace {

constexpr std::string_view kTarget = "kiv_engine::executor";

}  // namespace

boost::asio::awaitable<std::set<std::string>> check_strict_conflicts(
    Runtime& runtime, const ir::ActionProposal& proposal) {
  std::set<std::string> involved;
  const bool strict = co_await runtime.conflict_check.get();
  if (!strict) co_return involved;

  const std::shared_ptr<const PlanVerifier> verifier = runtime.verifier.get();
  if (!verifier) {
    base::diag::warn(kTarget, "strict conflict check skipped: no plan verifier installed",
                     {{"proposal_id", proposal.id}});
    co_return involved;
  }

  const auto [values, versions] = runtime.state->versioned_snapshot();
  TransactionReport report = verifier->check_transaction_conflicts(proposal, versions, values);
  if (report.conflicts.empty()) co_return involved;

  auto log = co_await runtime.event_log->lock();
  for (auto& conflict : report.conflicts) {
    json::Array actions;
    actions.reserve(conflict.actions.size());
    for (const auto& id : conflict.actions) {
      involved.insert(id);
      actions.emplace_back(id);
    }
    std::optional<std::string> first;
    if (!conflict.actions.empty()) first = conflict.actions.front();
    eventlog::EventData data{
        {"kind", json::Value(conflict_kind_name(conflict.kind))},
        {"key", json::Value(std::move(conflict.key))},
        {"actions", json::Value(std::move(actions))},
        {"explanation", json::Value(std::move(conflict.explanation))},
        {"resolution", json::Value(std::move(conflict.resolution))},
    };
    log->append_event(eventlog::EventKind::transaction_conflict, std::move(first), proposal.id,
                      std::move(data));
  }
  co_return involved;
}

}  // namespace kiv::engine
