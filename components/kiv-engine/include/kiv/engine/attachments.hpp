// The attachments of a runtime (one of its four parts, see kiv/engine/runtime.hpp): the
// services other components provide. The memory, inference and distillation stages take this
// part alone.
#pragma once

#include "kiv/base/slot.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/tool_executor.hpp"

namespace kiv::engine {

// Defined with the replanning code that calls it.
class ReplanCallback;  // asked for a revised plan after failed actions
// Defined with the verifier hook (kiv/engine/gates/verify_gate.hpp).
class PlanVerifier;

// The services other components provide. Each is attached by storing its handle in its slot
// (`runtime.attachments.inference_service = service;`) and read by copying the handle out
// (`runtime.attachments.inference_service.get()`); an empty slot means the service is absent. Adding a
// service is one slot here.
struct Attachments {
  // Runs every tool that is not built in.
  base::SharedSlot<ToolExecutor> tool_executor;
  // Serves the built-in inference actions.
  base::SharedSlot<InferenceService> inference_service;
  // The memory engine behind its own lock; needed by the memory built-ins, and the skill learner
  // when it also implements `SkillLearning`.
  base::SharedSlot<SharedMemoryEngine> memory_engine;
  // Asked for a revised plan after failed actions.
  base::SharedSlot<ReplanCallback> replanner;
  // Static plan verification and the strict conflict analysis; without one, revised plans are
  // not verified and strict conflict checks find nothing.
  base::SharedSlot<const PlanVerifier> verifier;
};

}  // namespace kiv::engine
