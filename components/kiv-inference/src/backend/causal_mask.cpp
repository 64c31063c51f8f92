/*
 * Starts from zeros and fills only later positions: t = 2, offset = 3 marks just entry (0, 4).
 */
#include "backend/causal_mask.hpp"

namespace kiv::inference {

std::vector<float> build_causal_mask(std::size_t t, std::size_t offset, float fill) {
  std::vector<float> mask(t * (t + offset), 0.0f);
  for (std::size_t i = 0; i < t; ++i)
    for (std::size_t j = i + offset + 1; j < t + offset; ++j) mask[i * (t + offset) + j] = fill;
  return mask;
}

}  // namespace kiv::inference
