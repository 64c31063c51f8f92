/*
 * Binds the MemoryStats counters to their JSON member names and parses a stats record from text
 * through that binding.
 */
#include "kiv/verify/records_metrics.hpp"

#include "kiv/json/record.hpp"

namespace kiv::verify {

using namespace kiv::json::dsl;

// Each counter declares a default, so a record that leaves some out, such as one holding just
// total_facts, can still be read; a field added without one would become required.
KIV_JSON_DEFINE(MemoryStats, "MemoryStats",
                field("total_facts", &MemoryStats::total_facts).or_default(),
                field("structured_facts", &MemoryStats::structured_facts).or_default(),
                field("total_edges", &MemoryStats::total_edges).or_default(),
                field("total_retrievals", &MemoryStats::total_retrievals).or_default(),
                field("helpful_retrievals", &MemoryStats::helpful_retrievals).or_default(),
                field("conflicts_resolved", &MemoryStats::conflicts_resolved).or_default(),
                field("outstanding_outdated", &MemoryStats::outstanding_outdated).or_default(),
                field("facts_created", &MemoryStats::facts_created).or_default(),
                field("facts_superseded", &MemoryStats::facts_superseded).or_default());

MemoryStats read_memory_stats(std::string_view text) { return kiv::json::read<MemoryStats>(text); }

}  // namespace kiv::verify
