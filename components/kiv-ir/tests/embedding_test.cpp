/*
 * Checks scaling a vector to unit length and the dot product used as a similarity score, mostly at
 * the edges: empty, zero, mismatched and non-finite input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kiv/ir/embedding.hpp"

namespace kiv::ir {
namespace embedding_test {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using V = std::vector<float>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(L2Normalize, Cases) {
  // The length is 5, since 9 + 16 = 25, which gives 3/5 and 4/5; FloatEq allows for rounding.
  EXPECT_THAT(l2_normalize(V{3, 4}), ElementsAre(FloatEq(0.6f), FloatEq(0.8f)));
  // A zero length cannot be divided by, so the vector comes back as zeros and not as NaN.
  EXPECT_THAT(l2_normalize(V{0, 0}), ElementsAre(0.0f, 0.0f));
  EXPECT_THAT(l2_normalize(V{}), IsEmpty());
  EXPECT_THAT(l2_normalize(V{-2}), ElementsAre(-1.0f));
  // A sum of squares that is not a number leaves the vector unchanged.
  const V with_nan = l2_normalize(V{kNaN, 1});
  ASSERT_EQ(with_nan.size(), 2u);
  // NaN is unequal to itself, so EXPECT_EQ could not check this element.
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 1.0f);
}

TEST(L2Normalize, LeavesItsInputAlone) {
  const V input{3, 4};
  (void)l2_normalize(input);
  EXPECT_THAT(input, ElementsAre(3.0f, 4.0f));
}

TEST(DotSimilarity, Cases) {
  struct Case {
    V a;
    V b;
    float expected;
  };
  // Vectors of unequal length score 0, although the shared part of {1, 2} and {1, 2, 3} would give
  // 5.
  const Case cases[] = {
      {{1, 0}, {0, 1}, 0.0f},
      {{2, 0}, {3, 0}, 6.0f},
      {{1, 2}, {1, 2, 3}, 0.0f},
      {{}, {}, 0.0f},
      {{}, {1}, 0.0f},
      {{kInf, 0}, {1, 1}, 0.0f},
      {{kNaN}, {1}, 0.0f},
      {{1e30f, 1e30f}, {1e30f, 1e30f}, 0.0f},  // the sum overflows
      {{-1, 2}, {3, 4}, 5.0f},                // not clamped
  };
  for (const auto& c : cases) EXPECT_EQ(dot_similarity(c.a, c.b), c.expected);
  EXPECT_THAT(dot_similarity(V{0.6f, 0.8f}, V{0.6f, 0.8f}), FloatEq(1.0f));
}

}  // namespace
}  // namespace kiv::ir
