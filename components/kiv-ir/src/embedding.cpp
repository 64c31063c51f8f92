// Embedding vector operations, in 32-bit float arithmetic.
#include "kiv/ir/embedding.hpp"

#include <cmath>

namespace kiv::ir {

std::vector<float> l2_normalize(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  // A NaN sum fails this test too, so the copy comes back unchanged.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : out) x /= norm;
  }
  return out;
}

float dot_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  if (!std::isfinite(sum)) return 0.0f;
  return sum;
}

}  // namespace kiv::ir
