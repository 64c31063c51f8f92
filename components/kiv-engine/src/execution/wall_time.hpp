// The runtime's wall-clock time, at the precision that results and events carry.
#pragma once

#include <chrono>

#include "kiv/engine/runtime.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::engine {

inline json::Timestamp now(const Runtime& runtime) {
  return std::chrono::time_point_cast<json::Timestamp::duration>(runtime.clock.system_now());
}

}  // namespace kiv::engine
