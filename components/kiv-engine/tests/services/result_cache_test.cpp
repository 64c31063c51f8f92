// The tool result cache: time to live, counters and expiry, on a manual clock.

#include "kiv/engine/services/result_cache.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/testing/async.hpp"
#include "execution/action_results.hpp"

namespace kiv::engine {
namespace result_cache_test {

using namespace std::chrono_literals;
using kiv::testing::run;

// The cache is driven through its get and put coroutines while a manual clock decides what has
// expired. A tool needs a time to live before put stores anything for it. get then looks up by
// tool and parameters, counts a hit or a miss, and removes an entry that it finds expired. Each
// entry carries its own store time and time to live, so changing the tool's setting later does not
// affect what is already stored.
class ResultCacheTest : public ::testing::Test {
 protected:
  // Declared ahead of the cache that is built from it, so it is destroyed after the cache.
  base::ManualClock clock;
  ToolResultCache cache{clock};
  json::Value params = json::Value::object({{"b", 1}, {"a", 2}});

  std::optional<json::Value> get(const char* tool, const json::Value& p) {
    return run(cache_get(cache, tool, p));
  }
  void put(const char* tool, const json::Value& p, json::Value v) {
    run(cache_put(cache, tool, p, std::move(v)));
  }
  // Counts what is physically stored, which tells a removed entry from one that get merely
  // declined to return.
  std::size_t entry_count() { return run(cache.entries.lock())->size(); }
};

TEST_F(ResultCacheTest, ToolWithoutTimeToLiveIsNeverCachedOrCounted) {
  put("plain", params, "result");
  EXPECT_EQ(get("plain", params), std::nullopt);
  EXPECT_EQ(entry_count(), 0u);
  EXPECT_EQ(cache.hits.load(), 0u);
  // A lookup for an uncached tool is not a miss, so the counters speak only of tools with a time
  // to live.
  EXPECT_EQ(cache.misses.load(), 0u);
}

TEST_F(ResultCacheTest, MissThenHitWithinTheTimeToLive) {
  run(set_cache_ttl(cache, "search", 60));
  EXPECT_EQ(get("search", params), std::nullopt);
  put("search", params, json::Value::array({1, 2}));
  clock.advance(59s);
  // Members in another order are the same parameters.
  EXPECT_EQ(get("search", json::parse(R"({"a":2,"b":1})")), json::Value::array({1, 2}));
  EXPECT_EQ(cache.misses.load(), 1u);
  EXPECT_EQ(cache.hits.load(), 1u);
  // Other parameters and other tools do not share the entry.
  EXPECT_EQ(get("search", json::Value::object({{"a", 3}})), std::nullopt);
  EXPECT_EQ(cache.misses.load(), 2u);
}

TEST_F(ResultCacheTest, ExpiryIsStrictlyAfterTheTimeToLive) {
  run(set_cache_ttl(cache, "search", 10));
  put("search", params, "v");
  clock.advance(10s);
  EXPECT_EQ(get("search", params), json::Value("v"));  // exactly the ttl: still live
  clock.advance(1ns);
  EXPECT_EQ(get("search", params), std::nullopt);  // one nanosecond more: expired ...
  EXPECT_EQ(entry_count(), 0u);                    // ... and removed
  EXPECT_EQ(cache.hits.load(), 1u);
  EXPECT_EQ(cache.misses.load(), 1u);
}

TEST_F(ResultCacheTest, ZeroTimeToLiveExpiresAsSoonAsTimePasses) {
  run(set_cache_ttl(cache, "now", 0));
  put("now", params, "v");
  // No time has passed, and 0 is not greater than a time to live of 0, so the entry is still live.
  EXPECT_EQ(get("now", params), json::Value("v"));
  clock.advance(1ns);
  EXPECT_EQ(get("now", params), std::nullopt);
  EXPECT_EQ(entry_count(), 0u);
}

TEST_F(ResultCacheTest, EntryKeepsTheTimeToLiveItWasStoredWith) {
  run(set_cache_ttl(cache, "search", 10));
  put("search", params, "old");
  run(set_cache_ttl(cache, "search", 1000));  // re-registered with a longer ttl
  clock.advance(11s);
  // At 11 s the entry is past the 10 s it was stored with, though well within the new 1000 s. The
  // next put picks up the new value, so its entry is still live at 999 s.
  EXPECT_EQ(get("search", params), std::nullopt);
  put("search", params, "new");
  clock.advance(999s);
  EXPECT_EQ(get("search", params), json::Value("new"));
}

TEST_F(ResultCacheTest, NewResultReplacesTheOldOneAndRestartsItsTime) {
  run(set_cache_ttl(cache, "search", 10));
  put("search", params, "first");
  clock.advance(8s);
  put("search", params, "second");
  clock.advance(8s);
  // This is 16 s after the first put but only 8 s after the second, so the entry lives only
  // because put restarted its time.
  EXPECT_EQ(get("search", params), json::Value("second"));
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(ResultCacheTest, HugeTimeToLiveSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(cache_ttl_from_secs(std::numeric_limits<std::uint64_t>::max()),
            base::Clock::Duration::max());
  EXPECT_EQ(cache_ttl_from_secs(3), 3s);
  run(set_cache_ttl(cache, "forever", std::numeric_limits<std::uint64_t>::max()));
  put("forever", params, "v");
  // About 6.3e18 ns, which still fits below the 9.2e18 limit of a signed 64-bit count, so the
  // advance itself does not overflow.
  clock.advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(get("forever", params), json::Value("v"));
}

TEST(CacheEntryExpiry, ClockBeforeTheStoreCountsAsNoTime) {
  base::ManualClock clock;
  // Stored 5 s ahead of the clock with a time to live of 0. The negative age counts as 0, which is
  // not past the limit; a store 1 ns ago gives 1 > 0 and expires.
  CachedResult entry{json::Value(1), clock.now() + 5s, 0s};
  EXPECT_FALSE(is_cache_entry_expired(entry, clock));
  entry.stored_at = clock.now() - 1ns;
  EXPECT_TRUE(is_cache_entry_expired(entry, clock));
}

}  // namespace
}  // namespace kiv::engine
