// KeyPool: the API keys of each provider endpoint, spread over requests, with per-key usage
// counters and a 60-second rest for a key that was just rate limited.
//
// Keys come from variables named by the model sources, resolved through the pool's lookup (the
// environment, then the keychain). A value holding commas gives one key per non-blank piece,
// named "{VAR}[{position}]". Key values are secrets: they are handed to the caller of
// `pick_key` only, and never logged or written to the stats file.
//
// Choice: while no candidate key has ever been handed out, round robin; after that the key with
// the lowest score (tokens used, plus the average per completed request for each request in
// flight), ties to the earliest registered; a key rate limited less than 60 s ago (by the
// pool's clock) is passed over unless every key is resting.
//
// Thread safety: one read-write lock guards the whole map; every operation holds it for its
// whole (short, await-free) run: the snapshot takes the shared side, everything else the
// exclusive side. Registration resolves variables under the lock. The clock must outlive the
// pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/clock.hpp"
#include "kiv/inference/records/credentials.hpp"

namespace kiv::inference {

// Per-key counters, in the order of the stats file.
struct KeyPoolStats {
  std::string env_var;  // the key id
  std::uint64_t total_requests = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint64_t rate_limits = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t last_rate_limit_at = 0;  // Unix seconds; 0 = never
  std::uint64_t last_success_at = 0;     // Unix seconds; 0 = never
  std::uint64_t in_flight = 0;           // hand-outs not reported yet (not written)
  bool operator==(const KeyPoolStats&) const = default;
};

// A handed-out key.
struct PickedKey {
  std::string id;
  std::string value;
  bool operator==(const PickedKey&) const = default;
};

// The keys of one variable value: the whole value as `name`, or per comma-separated piece
// "{name}[{position}]" with the trimmed piece (blank pieces skipped, still counted).
std::vector<PickedKey> split_key_value(std::string_view name, std::string_view value);

inline constexpr std::int64_t kKeyCooldownSecs = 60;

class KeyPool {
 public:
  // `lookup` resolves a variable name to its value (environment, then keychain).
  explicit KeyPool(CredentialLookup lookup = env_credential_lookup(), const base::Clock& clock = base::real_clock());

  // Adds the keys found under the names (in order) that the endpoint does not have yet.
  void register_endpoint_keys(std::string_view endpoint, std::span<const std::string> env_names);
  // A key of the endpoint, or nothing when it has none.
  std::optional<PickedKey> pick_key(std::string_view endpoint);
  void record_key_success(std::string_view endpoint, std::string_view key_id, std::uint64_t latency_ms,
                          std::uint64_t input_tokens, std::uint64_t output_tokens);
  void record_key_failure(std::string_view endpoint, std::string_view key_id, bool rate_limited);

  // Copies of the counters per endpoint.
  std::map<std::string, std::vector<KeyPoolStats>> snapshot() const;
  // The number of keys registered for the endpoint.
  std::size_t key_count(std::string_view endpoint) const;

 private:
  struct EndpointKeys {
    std::vector<PickedKey> keys;
    std::map<std::string, KeyPoolStats, std::less<>> stats;
    std::uint64_t cursor = 0;
  };

  // Unix seconds of the clock, nullopt before 1970.
  std::optional<std::uint64_t> now_secs() const;

  CredentialLookup lookup_;
  const base::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, EndpointKeys, std::less<>> endpoints_;
};

// The snapshot as the stats file holds it: an object of endpoint -> array of counters (without
// in_flight), two-space indented.
std::string key_pool_stats_json(const std::map<std::string, std::vector<KeyPoolStats>>& snapshot);
// Writes it atomically to `path`, creating the parent directory. Throws on failure.
void write_key_pool_stats(const std::filesystem::path& path, const KeyPool& pool);

}  // namespace kiv::inference
