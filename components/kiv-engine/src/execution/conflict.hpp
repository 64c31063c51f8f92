// The strict conflict check: in strict mode (`Governance::conflict_check`), a proposal whose actions
// conflict with one another or with the current state must not run at all.
//
// `check_strict_conflicts` asks the installed plan verifier (kiv/engine/gates/verify_gate.hpp) for the
// transactional conflicts of the proposal against one consistent snapshot of the whole state
// store, appends one "transaction_conflict" event per conflict (action id: the conflict's first
// action, none when it lists none; the proposal's id; data "kind", "key", "actions",
// "explanation", "resolution"), all under one hold of the event-log lock so that they stand
// together, and returns the ids of every action named. With strict mode off it does nothing,
// not even the snapshot; without an installed verifier it finds nothing.
//
// The check reserves nothing: another run may change the store between the check and the
// execution. Locks: the flag's read lock (released before the snapshot), then the event log.
// Lifetime: arguments are borrowed until the awaitable completes. Never fails.
#pragma once

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/ir/plan.hpp"

namespace kiv::engine {

class Runtime;

boost::asio::awaitable<std::set<std::string>> check_strict_conflicts(
    Runtime& runtime, const ir::ActionProposal& proposal);

}  // namespace kiv::engine
