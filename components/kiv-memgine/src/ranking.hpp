// The order of every ranking of the memory engine: highest score first, for use with a stable
// sort. A NaN ranks after every number and equal to another NaN, so the order stays a strict weak
// order whatever the scores hold.
#pragma once

#include <cmath>

namespace kiv::memgine {

inline bool ranks_before(float a, float b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace kiv::memgine
