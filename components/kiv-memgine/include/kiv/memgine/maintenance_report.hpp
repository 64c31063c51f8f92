// MaintenanceReport: the counts of one memory consolidation pass (pruned,
// collected and embedded items, promoted and rejected skill candidates, graph
// size, insights, compaction), the result of the built-in action
// "memory.consolidate". Written only: one object with all fifteen members in
// order; a non-finite `embedding_coverage` is written as null.
// A plain value; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::memgine {

struct MaintenanceReport {
  std::uint64_t expired_pruned = 0;
  std::uint64_t superseded_gc = 0;
  std::uint64_t stale_embeddings_removed = 0;
  std::uint64_t nodes_embedded = 0;
  std::vector<std::string> domains_evolved;
  std::vector<std::string> candidates_promoted;
  std::vector<std::string> candidates_rejected;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double embedding_coverage = 0.0;
  std::uint64_t trajectory_insights = 0;
  std::uint64_t model_insights = 0;
  std::uint64_t turns_compacted = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t conv_facts_extracted = 0;

  bool operator==(const MaintenanceReport&) const = default;
};
KIV_JSON_DECLARE(MaintenanceReport);

// The report as a JSON value, for callers that embed it in larger results.
kiv::json::Value maintenance_report_to_value(const MaintenanceReport& report);

}  // namespace kiv::memgine
