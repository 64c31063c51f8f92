// ToolResultCache: reuse of tool results for tools registered with a time to live.
//
// Only tools with a time to live take part; every other lookup and store bypasses the cache and
// leaves its counters alone. An entry keeps the time to live it was stored with and leaves the
// map when a lookup finds it expired or a new result for the same key replaces it; the map has
// no size bound.
//
// Shared by reference count between a `Runtime` and whoever clones the handle; the clock it was
// built with must outlive it. Texts and values passed to the async operations are borrowed until
// the operation completes. Thread-safe: `ttls` and `entries` have their own async mutexes, never
// held together; the counters are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

struct CachedResult {
  json::Value value;
  // Monotonic instant of the store.
  base::Clock::Instant stored_at{};
  // The tool's time to live when the entry was stored.
  base::Clock::Duration ttl{};
};

struct ToolResultCache {
  explicit ToolResultCache(const base::Clock& clock) : clock(&clock) {}

  // Cache key (`result_cache_key`) -> entry.
  base::Locked<std::unordered_map<std::string, CachedResult>> entries;
  // Tool name -> time to live.
  base::Locked<std::map<std::string, base::Clock::Duration, std::less<>>> ttls;
  // Set once any tool has been given a time to live: until then no lookup takes a lock.
  std::atomic<bool> any_ttl{false};
  // Lookups answered from the cache.
  std::atomic<std::uint64_t> hits{0};
  // Lookups of a cached tool that found nothing usable.
  std::atomic<std::uint64_t> misses{0};
  const base::Clock* clock;
};

// "{tool}:{digest}": the lowercase hexadecimal (no leading zeros) SipHash-1-3 digest, zero keys,
// of the parameters' compact key-sorted JSON text followed by one 0xFF byte. Two calls of one
// tool with equal parameters share one key.
std::string result_cache_key(std::string_view tool, const json::Value& parameters);

// Whether more than `entry.ttl` has passed since `entry.stored_at` on `clock` (an elapsed time
// equal to the ttl is still live; a clock reading earlier than `stored_at` counts as no time).
bool is_cache_entry_expired(const CachedResult& entry, const base::Clock& clock);

// The time to live of `seconds` whole seconds, saturated at the largest duration (about 292
// years, which no entry outlives).
base::Clock::Duration cache_ttl_from_secs(std::uint64_t seconds);

// Records the tool's time to live, replacing an earlier one.
boost::asio::awaitable<void> set_cache_ttl(ToolResultCache& cache, std::string tool,
                                           std::uint64_t seconds);

// The live cached result of `tool` with `parameters`, or nullopt. Counts a hit or a miss for a
// tool with a time to live (an expired entry is removed and counts as a miss).
boost::asio::awaitable<std::optional<json::Value>> cache_get(ToolResultCache& cache,
                                                             std::string_view tool,
                                                             const json::Value& parameters);

// Stores `value` for `tool` with `parameters` when the tool has a time to live; discards it
// otherwise.
boost::asio::awaitable<void> cache_put(ToolResultCache& cache, std::string_view tool,
                                       const json::Value& parameters, json::Value value);

}  // namespace kiv::engine
