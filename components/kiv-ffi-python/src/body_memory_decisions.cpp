// The memory-evolution decisions: maintenance, eviction, diagnosis, ranking, cascade, planning.
#include "bodies.hpp"
#include "kiv/ffi_common/memory_decisions.hpp"

namespace kiv::ffi_python::body {

Output maintenance_decide(Text<"input_json"> input_json) {
  return unwrap(ffi_common::maintenance_decide_json(*input_json));
}

Output plan_context_eviction(Text<"episodes_json"> episodes_json, U64<"budget"> budget) {
  return unwrap(ffi_common::plan_context_eviction_json(*episodes_json, *budget));
}

Output memory_system_diagnose(Text<"stats_json"> stats_json) {
  return unwrap(ffi_common::memory_system_diagnose_json(*stats_json));
}

Output utility_rank(Text<"candidates_json"> candidates_json, F64<"exploration"> exploration,
                    F64<"utility_weight"> utility_weight) {
  return unwrap(ffi_common::utility_rank_json(*candidates_json, *exploration, *utility_weight));
}

Output cascade_decide(F64<"current_confidence"> current_confidence, Text<"policy_json"> policy_json) {
  return unwrap(ffi_common::cascade_decide_json(*current_confidence, *policy_json));
}

Output plan_evolution(Text<"request_json"> request_json) {
  return unwrap(ffi_common::plan_evolution_json(*request_json));
}

}  // namespace kiv::ffi_python::body
