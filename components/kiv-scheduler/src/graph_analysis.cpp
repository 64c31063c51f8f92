// Kahn levels with sorted ready sets, finish times level by level, and the critical path.
#include "kiv/scheduler/graph_analysis.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kiv/json/record.hpp"

namespace kiv::scheduler {

using namespace kiv::json::dsl;

// Works out what a graph of units with durations and dependencies allows: which units can run side
// by side, how long the whole takes and which chain decides that. One pass numbers the ids and
// resolves dependencies, a queue then gives levels, and finish times are computed from those
// levels in order. The time and path steps rely on the levels, so the order of the passes matters.
// The result can also be written as a JSON record under the names given here.
KIV_JSON_DEFINE(ScheduleAnalysis, "ScheduleAnalysis",
                field("has_cycle", &ScheduleAnalysis::has_cycle),
                field("critical_path", &ScheduleAnalysis::critical_path),
                field("makespan", &ScheduleAnalysis::makespan),
                field("max_parallelism", &ScheduleAnalysis::max_parallelism),
                field("levels", &ScheduleAnalysis::levels),
                field("serial", &ScheduleAnalysis::serial));

// Take A lasting 3, B 2 and C 4 after A, and D 1 after B and C. The levels are A, then B and C,
// then D; the finish times are 3, 5, 7 and 8. The makespan is 8, the critical path A, C, D, and
// the widest level holds 2, so the graph is not serial.
ScheduleAnalysis analyze_schedule_graph(const ScheduleGraph& graph) {
  // Ids are numbered in ascending byte order, so numeric order is id order.
  std::vector<std::string_view> ids;
  ids.reserve(graph.units.size());
  for (const ScheduleUnit& unit : graph.units) ids.push_back(unit.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::size_t n = ids.size();
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) index.emplace(ids[i], i);
  const auto find = [&](std::string_view id) -> std::optional<std::size_t> {
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
  };

  // Per id: the later unit of a repeated id wins; its known dependencies, in order, resolved once.
  std::vector<const ScheduleUnit*> unit_of(n, nullptr);
  std::vector<std::vector<std::size_t>> known_deps(n);
  std::vector<std::uint64_t> in_degree(n, 0);
  std::vector<std::vector<std::size_t>> dependents(n);
  for (const ScheduleUnit& unit : graph.units) {
    const std::size_t self = *find(unit.id);
    unit_of[self] = &unit;
    known_deps[self].clear();
    for (const std::string& dep : unit.depends_on) {
      const std::optional<std::size_t> d = find(dep);
      // A dependency on an id that is not in the graph is ignored, as if it had been met already.
      if (!d) continue;
      // The count and the dependents list grow together. A dependency named twice adds two to the
      // count and is later taken off twice, so the countdown still reaches zero.
      ++in_degree[self];
      dependents[*d].push_back(self);
      known_deps[self].push_back(*d);
    }
  }

  constexpr std::size_t kNoLevel = static_cast<std::size_t>(-1);
  std::vector<std::size_t> level(n, kNoLevel);
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) {
      level[i] = 0;
      queue.push_back(i);
    }
  }
  std::size_t processed = 0;
  std::vector<std::size_t> ready;
  while (!queue.empty()) {
    const std::size_t id = queue.front();
    queue.pop_front();
    ++processed;
    ready.clear();
    for (std::size_t dep : dependents[id]) {
      const std::size_t candidate = level[id] + 1;
      // The largest candidate wins, which puts a unit one level below its deepest dependency
      // rather than its first one.
      if (level[dep] == kNoLevel || level[dep] < candidate) level[dep] = candidate;
      if (--in_degree[dep] == 0) ready.push_back(dep);
    }
    // Units set free by the same id join the queue in id order, so the result does not hang on the
    // order of the input.
    std::sort(ready.begin(), ready.end());
    queue.insert(queue.end(), ready.begin(), ready.end());
  }

  ScheduleAnalysis analysis;
  // Units on a cycle, and those behind one, keep a count above zero and never enter the queue.
  // With A and B depending on each other, 0 of 2 are processed.
  analysis.has_cycle = processed < graph.units.size();
  std::size_t highest = 0;
  bool any_level = false;
  for (std::size_t i = 0; i < n; ++i) {
    // The marker is the largest size_t. Letting it into the maximum would make highest + 1 wrap to
    // 0 below.
    if (level[i] == kNoLevel) continue;
    any_level = true;
    highest = std::max(highest, level[i]);
  }
  std::vector<std::vector<std::size_t>> by_level;
  if (any_level) {
    by_level.resize(highest + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (level[i] != kNoLevel) by_level[level[i]].push_back(i);  // ascending: i grows
    }
    for (const auto& ids_of_level : by_level) {
      analysis.max_parallelism = std::max<std::uint64_t>(analysis.max_parallelism, ids_of_level.size());
      std::vector<std::string>& names = analysis.levels.emplace_back();
      names.reserve(ids_of_level.size());
      for (std::size_t i : ids_of_level) names.emplace_back(ids[i]);
    }
  }
  analysis.serial = analysis.max_parallelism < 2;

  std::vector<std::optional<std::uint64_t>> finish(n);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> predecessor(n, kNone);
  for (const auto& ids_of_level : by_level) {
    for (std::size_t id : ids_of_level) {
      std::uint64_t best = 0;
      std::size_t pred = kNone;
      for (std::size_t d : known_deps[id]) {
        // A dependency without a finish time is passed over, which can happen when there is a
        // cycle. The comparison is strict, so the first listed of two equal ones becomes the
        // predecessor, and one that finishes at 0 never does.
        if (finish[d] && *finish[d] > best) {
          best = *finish[d];
          pred = d;
        }
      }
      finish[id] = unit_of[id]->duration + best;  // wraps
      predecessor[id] = pred;
    }
  }
  std::uint64_t best = 0;
  std::size_t end = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    // Among equal finish times the lowest id ends the path. If all of them are 0, the path stays
    // empty.
    if (finish[i] && *finish[i] > best) {
      best = *finish[i];
      end = i;
    }
  }
  analysis.makespan = best;
  // Walks from the last unit back to the first, hence the reversal afterwards.
  for (std::size_t at = end; at != kNone; at = predecessor[at]) {
    analysis.critical_path.emplace_back(ids[at]);
    if (analysis.critical_path.size() > n) break;  // a predecessor chain never revisits an id
  }
  std::reverse(analysis.critical_path.begin(), analysis.critical_path.end());
  return analysis;
}

}  // namespace kiv::scheduler
