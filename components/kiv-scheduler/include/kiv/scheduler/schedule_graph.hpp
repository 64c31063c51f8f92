// ScheduleGraph: units of work with durations and dependencies, the input of
// the schedule analysis, with its JSON decoding.
//
// Only the shape is checked when reading: duplicate ids, dependencies on
// unknown ids, self-dependencies and cycles all decode and are left to the
// analysis. No member accepts JSON null. Unknown members are skipped,
// duplicates fail, and both records also read from a JSON array of their
// members in order (a unit needs at least its id).
//
// Plain values; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::scheduler {

struct ScheduleUnit {
  std::string id;                       // required
  std::uint64_t duration = 0;           // in the caller's time unit
  std::vector<std::string> depends_on;  // ids that must finish first

  bool operator==(const ScheduleUnit&) const = default;
};

struct ScheduleGraph {
  std::vector<ScheduleUnit> units;

  bool operator==(const ScheduleGraph&) const = default;
};

KIV_JSON_DECLARE(ScheduleUnit);
KIV_JSON_DECLARE(ScheduleGraph);

}  // namespace kiv::scheduler
