#include "kiv/ffi_common/harness_evolution.hpp"

#include <algorithm>

#include "kiv/eventlog/diagnosis.hpp"
#include "kiv/eventlog/metrics.hpp"

namespace kiv::ffi_common {

BridgeResult harness_metrics_json(std::string_view events_jsonl) {
  return write_json(eventlog::harness_metrics_from_jsonl(events_jsonl));
}

BridgeResult diagnose_harness_interventions_json(std::string_view events_jsonl, std::uint32_t min_occurrences) {
  return write_json(eventlog::diagnose_interventions_jsonl(events_jsonl, std::max<std::uint32_t>(min_occurrences, 1)));
}

}  // namespace kiv::ffi_common
