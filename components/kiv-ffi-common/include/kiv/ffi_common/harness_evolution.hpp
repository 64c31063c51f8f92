#pragma once
// The harness family: figures and diagnoses mined from a JSON Lines tail of an event log.
//
// - harness_metrics_json(events_jsonl): the HarnessMetrics of the tail.
// - diagnose_harness_interventions_json(events_jsonl, min_occurrences): the AdaptationReport;
//   a min_occurrences of 0 counts as 1.
// The tail is read by the event log's one tail reader: blank lines are skipped, unreadable lines
// are counted in "parse_errors" and never fail the call. Pure; thread-safe.
#include <cstdint>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"

namespace kiv::ffi_common {

BridgeResult harness_metrics_json(std::string_view events_jsonl);
BridgeResult diagnose_harness_interventions_json(std::string_view events_jsonl, std::uint32_t min_occurrences);

}  // namespace kiv::ffi_common
