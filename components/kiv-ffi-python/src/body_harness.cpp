// Harness metrics and intervention diagnosis of JSON Lines event-log tails.
#include "bodies.hpp"
#include "kiv/ffi_common/harness_evolution.hpp"

namespace kiv::ffi_python::body {

Output harness_metrics(Text<"events_jsonl"> events_jsonl) {
  return unwrap(ffi_common::harness_metrics_json(*events_jsonl));
}

Output diagnose_harness_interventions(Text<"events_jsonl"> events_jsonl, U32<"min_occurrences"> min_occurrences) {
  return unwrap(ffi_common::diagnose_harness_interventions_json(*events_jsonl, *min_occurrences));
}

}  // namespace kiv::ffi_python::body

namespace kiv::ffi_python::body {

Output evolution_diagnose(Text<"metrics_json"> metrics_json, OptionalText<"config_json"> config_json) {
  return unwrap(ffi_common::evolution_diagnose_json(*metrics_json, view(*config_json)));
}

Output evolution_evaluate(Text<"mutation_json"> mutation_json, Text<"baseline_json"> baseline_json,
                          Text<"candidate_json"> candidate_json, OptionalText<"config_json"> config_json) {
  return unwrap(ffi_common::evolution_evaluate_json(*mutation_json, *baseline_json, *candidate_json,
                                                    view(*config_json)));
}

Output evolution_apply(Text<"config_json"> config_json, Text<"mutation_json"> mutation_json,
                       OptionalText<"decision_json"> decision_json, BoolOr<"human_approved", false> human_approved) {
  return unwrap(ffi_common::evolution_apply_json(*config_json, *mutation_json, view(*decision_json),
                                                 *human_approved));
}

}  // namespace kiv::ffi_python::body
