// The static plan verifier as the engine's `PlanVerifier`: kiv::verify's `verify_plan` over the
// runtime's state snapshot and tool registry (each issue's code set by kiv::verify where it finds
// the issue), and kiv::verify's transaction conflict analysis over the shared state's current
// versions and values (write-write and read-write conflicts between unordered actions, stale
// assumptions); both reports as kiv::verify makes them. Attach it to a runtime's `verifier` slot.
//
// Stateless and thread-safe: one instance serves every runtime.
#pragma once

#include <memory>

#include "kiv/engine/gates/verify_gate.hpp"

namespace kiv::engine {

std::shared_ptr<const PlanVerifier> static_plan_verifier();

}  // namespace kiv::engine
