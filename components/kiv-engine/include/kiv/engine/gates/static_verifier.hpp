// The static plan verifier as the engine's `PlanVerifier`: kiv::verify's `verify_plan` over the
// runtime's state snapshot and tool registry, and kiv::verify's transaction conflict analysis
// over the shared state's current versions and values (write-write and read-write conflicts
// between unordered actions, stale assumptions). Attach it to a runtime's `verifier` slot.
//
// Stateless and thread-safe: one instance serves every runtime.
#pragma once

#include <memory>

#include "kiv/engine/gates/verify_gate.hpp"

namespace kiv::engine {

std::shared_ptr<const PlanVerifier> static_plan_verifier();

}  // namespace kiv::engine
