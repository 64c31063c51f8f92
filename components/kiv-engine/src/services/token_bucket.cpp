/*
 * Token bucket arithmetic without any locking, so callers must serialize access to a bucket. No
 * timer adds tokens: each attempt or wait query first credits the time since the last one, up to
 * the capacity.
 */
#include "kiv/engine/services/token_bucket.hpp"

#include <chrono>
#include <cmath>

namespace kiv::engine {
namespace {

void refill(TokenBucket& bucket, const base::Clock& clock) {
  const auto now = clock.now();
  double elapsed = 0.0;
  // If the clock has not moved forward, nothing is credited and no tokens are taken away.
  if (now > bucket.last_refill) {
    elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
  }
  // fmin ignores a NaN operand (an infinite rate times no elapsed time): the bucket is then full.
  bucket.tokens = std::fmin(bucket.tokens + bucket.refill_per_sec * elapsed, bucket.capacity);
  bucket.last_refill = now;
}

}  // namespace

TokenBucket new_token_bucket(double capacity, double refill_per_sec, const base::Clock& clock) {
  return TokenBucket{capacity, capacity, refill_per_sec, clock.now()};
}

bool try_take_token(TokenBucket& bucket, const base::Clock& clock) {
  refill(bucket, clock);
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  return false;
}

double token_wait_secs(TokenBucket& bucket, const base::Clock& clock) {
  refill(bucket, clock);
  if (bucket.tokens >= 1.0) return 0.0;
  // With 0.25 tokens and 0.5 per second, the wait is 0.75 / 0.5 = 1.5 seconds.
  return (1.0 - bucket.tokens) / bucket.refill_per_sec;
}

}  // namespace kiv::engine
