// The static plan verifier as the engine's `PlanVerifier`: kiv::verify's `verify_plan` over the
// runtime's state snapshot and tool registry. Attach it to a runtime's `verifier` slot.
//
// Its transaction-conflict analysis finds no conflicts yet: the strict conflict check of a
// runtime with this verifier behaves as one without a verifier until that analysis is attached.
//
// Stateless and thread-safe: one instance serves every runtime.
#pragma once

#include <memory>

#include "kiv/engine/gates/verify_gate.hpp"

namespace kiv::engine {

std::shared_ptr<const PlanVerifier> static_plan_verifier();

}  // namespace kiv::engine
