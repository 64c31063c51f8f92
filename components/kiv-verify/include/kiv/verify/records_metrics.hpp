// MemoryStats: the aggregate counters of a memory system that its diagnosis reads.
//
// JSON (kiv::json record description, "struct MemoryStats"): nine unsigned 64-bit counts, each
// 0 when absent; any subset of the members and any prefix of the array form reads; null, negative
// and fractional counts are refused; unknown members are skipped. The reader checks no relation
// between the counts. (The harness metrics read beside it are the event log's HarnessMetrics.)
//
// read_memory_stats reads one whole argument text and throws kiv::json::Error (the reader's
// message and position). A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

struct MemoryStats {
  std::uint64_t total_facts = 0;
  std::uint64_t structured_facts = 0;
  std::uint64_t total_edges = 0;
  std::uint64_t total_retrievals = 0;
  std::uint64_t helpful_retrievals = 0;
  std::uint64_t conflicts_resolved = 0;
  std::uint64_t outstanding_outdated = 0;
  std::uint64_t facts_created = 0;
  std::uint64_t facts_superseded = 0;

  bool operator==(const MemoryStats&) const = default;
};

KIV_JSON_DECLARE(MemoryStats);

MemoryStats read_memory_stats(std::string_view text);

}  // namespace kiv::verify
