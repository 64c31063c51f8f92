// Embedding vector operations on 32-bit float vectors. Sums are 32-bit float
// sums taken in index order. Pure functions; thread-safe.
#pragma once

#include <span>
#include <vector>

namespace kiv::ir {

// The vector scaled to unit length. An empty vector, an all-zero vector and
// one whose sum of squares is not a positive number come back unchanged.
std::vector<float> l2_normalize(std::span<const float> v);

// The dot product of two vectors (their cosine similarity when both are unit
// length). 0 when the first is empty, when the lengths differ, or when the sum
// is infinite or not a number. Not clamped.
float dot_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace kiv::ir
