// TokenBucket: the token bucket behind a tool's rate limit.
//
// A bucket holds up to `capacity` tokens and gains `refill_per_sec` tokens per second of
// monotonic time, refilled lazily at each operation. A plain value without a lock of its own:
// the `RateLimiter` touches it only under its `buckets` mutex.
#pragma once

#include "kiv/base/clock.hpp"

namespace kiv::engine {

struct TokenBucket {
  // Tokens available now, between 0 and `capacity` after every refill; may be fractional.
  double tokens = 0.0;
  double capacity = 0.0;
  double refill_per_sec = 0.0;
  // Monotonic instant of the last refill.
  base::Clock::Instant last_refill{};
};

// A full bucket: tokens = capacity, last_refill = the clock's now.
TokenBucket new_token_bucket(double capacity, double refill_per_sec, const base::Clock& clock);

// Refills, then takes one token when at least one is there.
bool try_take_token(TokenBucket& bucket, const base::Clock& clock);

// Refills, then the seconds until one whole token is there: 0 when one already is, else
// (1 − tokens) / refill_per_sec. Takes nothing.
double token_wait_secs(TokenBucket& bucket, const base::Clock& clock);

}  // namespace kiv::engine
