// The additive causal attention mask of the local models: t rows (the new tokens) of
// t + offset columns (every key position, cached ones included), row-major; entry (i, j) is
// `fill` when j > i + offset, else 0. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <vector>

namespace kiv::inference {

std::vector<float> build_causal_mask(std::size_t t, std::size_t offset, float fill);

}  // namespace kiv::inference
