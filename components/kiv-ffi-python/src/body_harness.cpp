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
