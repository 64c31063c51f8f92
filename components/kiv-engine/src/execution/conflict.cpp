#include "execution/conflict.hpp"

#include <utility>

#include "kiv/engine/execution/emitter.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/gates/verify_gate.hpp"

namespace kiv::engine {
namespace {

constexpr std::string_view kConflictTarget = "kiv_engine::executor";

}  // namespace

boost::asio::awaitable<std::set<std::string>> check_strict_conflicts(
    Runtime& runtime, const ir::ActionProposal& proposal) {
  std::set<std::string> involved;
  const bool strict = co_await runtime.governance.conflict_check.get();
  if (!strict) co_return involved;

  const std::shared_ptr<const PlanVerifier> verifier = runtime.attachments.verifier.get();
  if (!verifier) {
    // The runtime's set-up is the cause, met at every proposal: said once.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kConflictTarget, {}, "strict conflict check skipped: no plan verifier installed",
              {{"proposal_id", proposal.id}});
    co_return involved;
  }

  const auto [values, versions] = runtime.state->versioned_snapshot();
  TransactionReport report = verifier->check_transaction_conflicts(proposal, versions, values);
  if (report.conflicts.empty()) co_return involved;

  // All conflicts of the report stand together; each names its first action.
  const EventEmitter emitter(runtime, proposal.id);
  auto log = co_await emitter.log().lock();
  for (auto& conflict : report.conflicts) {
    involved.insert(conflict.actions.begin(), conflict.actions.end());
    std::optional<std::string> first;
    if (!conflict.actions.empty()) first = conflict.actions.front();
    // The conflict record is the event's data.
    emitter.about(std::move(first))
        .emit_locked(*log, eventlog::EventKind::transaction_conflict, conflict);
  }
  co_return involved;
}

}  // namespace kiv::engine
