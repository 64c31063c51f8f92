/*
 * Caches tool results by tool name and parameters, for tools that were given a time to live. Both
 * cache_get and cache_put look that time up first and stop if there is none, so such calls touch
 * neither the entries nor the counters. The ttls lock is released before the entries lock is
 * taken. Each entry carries the time to live it was stored with, so a later change affects only
 * results stored after it.
 */
#include "kiv/engine/services/result_cache.hpp"

#include <exception>
#include <string>

#include "kiv/json/codec.hpp"
#include "kiv/json/siphash.hpp"

namespace kiv::engine {

namespace {

// The tool's time to live, looked up under the `ttls` lock (released on return).
boost::asio::awaitable<std::optional<base::Clock::Duration>> tool_ttl(ToolResultCache& cache,
                                                                      std::string_view tool) {
  // Avoids the lock until set_cache_ttl has run for some tool.
  if (!cache.any_ttl.load(std::memory_order_acquire)) co_return std::nullopt;
  auto ttls = co_await cache.ttls.lock();
  auto it = ttls->find(tool);
  if (it == ttls->end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace

// The key is the tool name, a colon and the hex digest of the parameters' JSON text, so the key's
// length does not grow with the parameters.
std::string result_cache_key(std::string_view tool, const json::Value& parameters) {
  std::string text;
  try {
    text = json::to_string(parameters);
  } catch (const std::exception&) {
    text.clear();
  }
  std::string key(tool);
  key += ':';
  key += json::hex_digest(json::content_digest(text));
  return key;
}

bool is_cache_entry_expired(const CachedResult& entry, const base::Clock& clock) {
  const auto now = clock.now();
  // A clock reading at or before the stored time counts as no time elapsed, so the subtraction
  // cannot go negative.
  const auto elapsed =
      now > entry.stored_at ? now - entry.stored_at : base::Clock::Duration::zero();
  // An entry is still good at exactly its time to live: with 5 seconds it is served at 5 and
  // expired just after.
  return elapsed > entry.ttl;
}

base::Clock::Duration cache_ttl_from_secs(std::uint64_t seconds) {
  using Duration = base::Clock::Duration;
  // With a signed 64-bit nanosecond count this is 9223372036 seconds, about 292 years. Larger
  // values saturate instead of overflowing in the multiplication.
  constexpr auto max_secs = static_cast<std::uint64_t>(Duration::max().count()) / 1'000'000'000;
  if (seconds > max_secs) return Duration::max();
  return Duration(static_cast<Duration::rep>(seconds * 1'000'000'000));
}

boost::asio::awaitable<void> set_cache_ttl(ToolResultCache& cache, std::string tool,
                                           std::uint64_t seconds) {
  auto ttls = co_await cache.ttls.lock();
  (*ttls)[std::move(tool)] = cache_ttl_from_secs(seconds);
  cache.any_ttl.store(true, std::memory_order_release);
}

boost::asio::awaitable<std::optional<json::Value>> cache_get(ToolResultCache& cache,
                                                             std::string_view tool,
                                                             const json::Value& parameters) {
  if (!(co_await tool_ttl(cache, tool))) co_return std::nullopt;
  // Computed before locking, so serializing and hashing large parameters does not hold up other
  // callers.
  const std::string key = result_cache_key(tool, parameters);

  auto entries = co_await cache.entries.lock();
  auto it = entries->find(key);
  if (it != entries->end()) {
    if (!is_cache_entry_expired(it->second, *cache.clock)) {
      cache.hits.fetch_add(1, std::memory_order_relaxed);
      co_return it->second.value;
    }
    // An expired entry is removed when its key is next looked up, and that lookup counts as a
    // miss.
    entries->erase(it);
  }
  cache.misses.fetch_add(1, std::memory_order_relaxed);
  co_return std::nullopt;
}

boost::asio::awaitable<void> cache_put(ToolResultCache& cache, std::string_view tool,
                                       const json::Value& parameters, json::Value value) {
  // A tool without a time to live is left uncached, and the value is dropped.
  const auto ttl = co_await tool_ttl(cache, tool);
  if (!ttl) co_return;
  std::string key = result_cache_key(tool, parameters);

  auto entries = co_await cache.entries.lock();
  (*entries)[std::move(key)] = CachedResult{std::move(value), cache.clock->now(), *ttl};
}

}  // namespace kiv::engine
