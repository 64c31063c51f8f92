// Schedule graph analysis: dependency levels, parallelism, makespan, one critical path and a
// cycle check over a ScheduleGraph. Ids compare as byte strings, so the result of a graph with
// distinct ids and no cycle is fully determined by the input. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/scheduler/schedule_graph.hpp"

namespace kiv::scheduler {

struct ScheduleAnalysis {
  bool has_cycle = false;
  std::vector<std::string> critical_path;
  std::uint64_t makespan = 0;
  std::uint64_t max_parallelism = 0;
  std::vector<std::vector<std::string>> levels;
  bool serial = true;

  bool operator==(const ScheduleAnalysis&) const = default;
};

KIV_JSON_DECLARE(ScheduleAnalysis);

// Never fails: empty and cyclic graphs have an analysis too.
ScheduleAnalysis analyze_schedule_graph(const ScheduleGraph& graph);

}  // namespace kiv::scheduler
