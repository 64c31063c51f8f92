// Record description of the consolidation report.
#include "kiv/memgine/maintenance_report.hpp"

#include "kiv/json/record.hpp"

namespace kiv::memgine {

// Lists the JSON name of each report member in one record description, and the function after it
// turns a report into a JSON value through the generic `to_value`. Each string is paired with a
// member pointer, so the name readers of the JSON see is separate from the C++ name: renaming a
// member needs only the pointer changed here, while editing a string changes the output.
KIV_JSON_DEFINE(MaintenanceReport, "MaintenanceReport",
                field("expired_pruned", &MaintenanceReport::expired_pruned),
                field("superseded_gc", &MaintenanceReport::superseded_gc),
                field("stale_embeddings_removed", &MaintenanceReport::stale_embeddings_removed),
                field("nodes_embedded", &MaintenanceReport::nodes_embedded),
                field("domains_evolved", &MaintenanceReport::domains_evolved),
                field("candidates_promoted", &MaintenanceReport::candidates_promoted),
                field("candidates_rejected", &MaintenanceReport::candidates_rejected),
                field("total_nodes", &MaintenanceReport::total_nodes),
                field("total_edges", &MaintenanceReport::total_edges),
                field("embedding_coverage", &MaintenanceReport::embedding_coverage),
                field("trajectory_insights", &MaintenanceReport::trajectory_insights),
                field("model_insights", &MaintenanceReport::model_insights),
                field("turns_compacted", &MaintenanceReport::turns_compacted),
                field("summaries_created", &MaintenanceReport::summaries_created),
                field("conv_facts_extracted", &MaintenanceReport::conv_facts_extracted));

// Adds nothing of its own to the result; a new counter is exposed by a new entry in the list
// above, not here.
kiv::json::Value maintenance_report_to_value(const MaintenanceReport& report) { return kiv::json::to_value(report); }

}  // namespace kiv::memgine
