// The wall-clock time of a runtime's clock, at the precision that results and events carry.
#pragma once

#include <chrono>

#include "kiv/base/clock.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::engine {

inline json::Timestamp now(const base::Clock& clock) {
  return std::chrono::time_point_cast<json::Timestamp::duration>(clock.system_now());
}

}  // namespace kiv::engine
