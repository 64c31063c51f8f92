/*
 * Checks the JSON form of a maintenance report: first the exact text of an empty one, then single
 * fields of a filled one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kiv/memgine/maintenance_report.hpp"

namespace kiv::memgine {
namespace maintenance_report_test {

TEST(MaintenanceReport, Written) {
  // Compared as text, so the order of the fields is fixed as well, and the coverage must be
  // written as 0.0, not 0.
  EXPECT_EQ(kiv::json::write(MaintenanceReport{}),
            R"({"expired_pruned":0,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,)"
            R"("domains_evolved":[],"candidates_promoted":[],"candidates_rejected":[],"total_nodes":0,"total_edges":0,)"
            R"("embedding_coverage":0.0,"trajectory_insights":0,"model_insights":0,"turns_compacted":0,)"
            R"("summaries_created":0,"conv_facts_extracted":0})");
  MaintenanceReport r;
  r.expired_pruned = 3;
  r.candidates_promoted = {"skill-a"};
  // JSON has no NaN, so the value becomes null while its field stays: the count below is still 15.
  r.embedding_coverage = std::numeric_limits<double>::quiet_NaN();
  const kiv::json::Value v = maintenance_report_to_value(r);
  EXPECT_EQ(v["expired_pruned"], kiv::json::Value(std::uint64_t{3}));
  EXPECT_TRUE(v["embedding_coverage"].is_null());
  EXPECT_EQ(v["candidates_promoted"][0], kiv::json::Value("skill-a"));
  EXPECT_EQ(v.size(), 15u);
}

}  // namespace
}  // namespace kiv::memgine
