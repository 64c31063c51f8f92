#include <gtest/gtest.h>

#include "kiv/scheduler/graph_analysis.hpp"

namespace kiv::scheduler {
namespace graph_analysis_test {

TEST(ScheduleGraphAnalysis, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", R"({"has_cycle":false,"critical_path":[],"makespan":0,"max_parallelism":0,"levels":[],"serial":true})"},
      {R"({"units":[{"id":"a","duration":5}]})",
       R"({"has_cycle":false,"critical_path":["a"],"makespan":5,"max_parallelism":1,"levels":[["a"]],"serial":true})"},
      {R"({"units":[{"id":"a","duration":1},{"id":"b","duration":2,"depends_on":["a"]},)"
       R"({"id":"c","duration":3,"depends_on":["a"]},{"id":"d","duration":1,"depends_on":["b","c"]}]})",
       R"({"has_cycle":false,"critical_path":["a","c","d"],"makespan":5,"max_parallelism":2,)"
       R"("levels":[["a"],["b","c"],["d"]],"serial":false})"},
      // Ids sort as bytes, whatever the input order.
      {R"({"units":[{"id":"z"},{"id":"y"},{"id":"x"},{"id":"B"}]})",
       R"({"has_cycle":false,"critical_path":[],"makespan":0,"max_parallelism":4,"levels":[["B","x","y","z"]],"serial":false})"},
      // Equal finish times: the dependency named first is on the path.
      {R"({"units":[{"id":"p","duration":2},{"id":"q","duration":2},{"id":"r","duration":1,"depends_on":["q","p"]}]})",
       R"({"has_cycle":false,"critical_path":["q","r"],"makespan":3,"max_parallelism":2,"levels":[["p","q"],["r"]],"serial":false})"},
      // A dependency that finishes at 0 is never linked.
      {R"({"units":[{"id":"a","duration":0},{"id":"b","duration":5,"depends_on":["a"]}]})",
       R"({"has_cycle":false,"critical_path":["b"],"makespan":5,"max_parallelism":1,"levels":[["a"],["b"]],"serial":true})"},
      // Unknown dependencies are ignored.
      {R"({"units":[{"id":"a","duration":1,"depends_on":["ghost"]}]})",
       R"({"has_cycle":false,"critical_path":["a"],"makespan":1,"max_parallelism":1,"levels":[["a"]],"serial":true})"},
      {R"({"units":[{"id":"a","depends_on":["b"]},{"id":"b","depends_on":["a"]}]})",
       R"({"has_cycle":true,"critical_path":[],"makespan":0,"max_parallelism":0,"levels":[],"serial":true})"},
      {R"({"units":[{"id":"r","duration":1},{"id":"a","duration":1,"depends_on":["r","b"]},{"id":"b","duration":1,"depends_on":["a"]}]})",
       R"({"has_cycle":true,"critical_path":["r","a"],"makespan":2,"max_parallelism":1,"levels":[["r"],["a"]],"serial":true})"},
      {R"({"units":[{"id":"s","duration":3,"depends_on":["s"]}]})",
       R"({"has_cycle":true,"critical_path":[],"makespan":0,"max_parallelism":0,"levels":[],"serial":true})"},
      // A repeated id: both units' dependencies count, the later one's duration decides.
      {R"({"units":[{"id":"a","duration":1},{"id":"a","duration":7}]})",
       R"({"has_cycle":true,"critical_path":["a"],"makespan":7,"max_parallelism":1,"levels":[["a"]],"serial":true})"},
      // Finish times wrap.
      {R"({"units":[{"id":"a","duration":18446744073709551615},{"id":"b","duration":2,"depends_on":["a"]}]})",
       R"({"has_cycle":false,"critical_path":["a"],"makespan":18446744073709551615,"max_parallelism":1,)"
       R"("levels":[["a"],["b"]],"serial":true})"},
  };
  for (const auto& [graph, analysis] : cases) {
    EXPECT_EQ(json::write(analyze_schedule_graph(json::read<ScheduleGraph>(graph))), analysis) << graph;
  }
}

}  // namespace
}  // namespace kiv::scheduler
