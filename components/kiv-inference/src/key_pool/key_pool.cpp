/*
 * Spreads requests over the keys registered for an endpoint, using counters kept for each key.
 * Registration looks up named values, splits comma-separated ones into several keys and gives each
 * an id; picking chooses a key by cooldown and load and marks it in flight. The caller then
 * reports the outcome under the picked id, which lowers the in-flight count and feeds the next
 * choice, so each pick needs one matching success or failure record. Keys, counters and the
 * rotation cursor share one mutex, and snapshots copy the counters out for the JSON statistics
 * file.
 */
#include "kiv/inference/key_pool/key_pool.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/redact.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::inference {

namespace {
constexpr std::string_view kKeyPoolTarget = "kiv_inference::key_pool";
}

// A value without a comma keeps the plain name as its id and is not trimmed. With a comma, pieces
// are trimmed and numbered: K = "a, b" gives K[0] and K[1].
std::vector<PickedKey> split_key_value(std::string_view name, std::string_view value) {
  std::vector<PickedKey> out;
  if (value.find(',') == std::string_view::npos) {
    out.push_back({std::string(name), std::string(value)});
    return out;
  }
  std::size_t position = 0;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto piece = base::utf8::trim_white_space(value.substr(start, comma == std::string_view::npos
                                                                            ? std::string_view::npos
                                                                            : comma - start));
    if (!piece.empty()) out.push_back({fmt::format("{}[{}]", name, position), std::string(piece)});
    // Empty pieces use up a number too, so "a,,b" gives K[0] and K[2], and an id depends only on
    // the piece's place in the value.
    ++position;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Only the clock's address is kept, so the clock must outlive the pool.
KeyPool::KeyPool(CredentialLookup lookup, const base::Clock& clock) : lookup_(std::move(lookup)), clock_(&clock) {}

std::optional<std::uint64_t> KeyPool::now_secs() const {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  // A time before the epoch would wrap to a huge number in the unsigned cast.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

void KeyPool::register_endpoint_keys(std::string_view endpoint, std::span<const std::string> env_names) {
  // The names not known yet, then their values looked up without the lock (a keychain lookup runs
  // a child process), then the new keys added under it.
  std::vector<std::string> unknown;
  {
    std::unique_lock lock(mu_);
    auto it = endpoints_.find(endpoint);
    for (const std::string& name : env_names) {
      // Only undivided names are recognised here. A comma-separated K is stored as K[0], K[1] and
      // so on, so it is looked up again at each call and its known pieces are dropped further
      // down.
      const bool known = it != endpoints_.end() && std::any_of(it->second.keys.begin(), it->second.keys.end(),
                                                               [&](const PickedKey& key) { return key.id == name; });
      if (!known) unknown.push_back(name);
    }
  }
  std::vector<std::pair<std::string, std::string>> values;
  for (const std::string& name : unknown) {
    if (auto value = lookup_ ? lookup_(name) : std::nullopt) values.emplace_back(name, std::move(*value));
  }
  std::unique_lock lock(mu_);
  auto it = endpoints_.find(endpoint);
  // The endpoint gets an entry even when no value was found; pick_key then returns nothing for it.
  if (it == endpoints_.end()) it = endpoints_.emplace(std::string(endpoint), EndpointKeys{}).first;
  EndpointKeys& entry = it->second;
  // Rebuilt because another thread may have registered the same names while the lock was released.
  // It also catches a name listed twice. A known id keeps its old value.
  std::set<std::string, std::less<>> known;
  for (const auto& key : entry.keys) known.insert(key.id);
  std::vector<PickedKey> fresh;
  for (auto& [name, value] : values) {
    if (known.contains(name)) continue;
    for (auto& key : split_key_value(name, value)) {
      if (known.contains(key.id)) continue;
      known.insert(key.id);
      fresh.push_back(std::move(key));
    }
  }
  for (auto& key : fresh) {
    // The id is read before the key is moved into the list on the next line.
    if (!entry.stats.contains(key.id)) entry.stats.emplace(key.id, KeyPoolStats{.env_var = key.id});
    entry.keys.push_back(std::move(key));
  }
  base::diag::debug(kKeyPoolTarget, "registered endpoint keys",
                    {{"endpoint", base::redact_credentials(endpoint)}, {"key_count", entry.keys.size()}});
}

// Returns nothing only when the endpoint has no keys. Keys in cooldown are set aside; among the
// rest, unused keys take turns, otherwise the lowest score wins. If all are cooling down, the one
// limited longest ago is used.
std::optional<PickedKey> KeyPool::pick_key(std::string_view endpoint) {
  std::unique_lock lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end() || it->second.keys.empty()) return std::nullopt;
  EndpointKeys& entry = it->second;
  const auto now = now_secs();

  std::vector<std::pair<std::size_t, double>> candidates;
  bool fresh = true;
  for (std::size_t i = 0; i < entry.keys.size(); ++i) {
    auto st = entry.stats.find(entry.keys[i].id);
    if (st == entry.stats.end()) {
      candidates.emplace_back(i, 0.0);
      continue;
    }
    const KeyPoolStats& s = st->second;
    if (s.last_rate_limit_at != 0) {
      if (!now) continue;
      // If the clock has gone back, elapsed is 0 rather than a wrapped huge value, so the key
      // stays in cooldown.
      const std::uint64_t elapsed = *now > s.last_rate_limit_at ? *now - s.last_rate_limit_at : 0;
      if (elapsed < static_cast<std::uint64_t>(kKeyCooldownSecs)) continue;
    }
    if (s.total_requests == 0) {
      candidates.emplace_back(i, 0.0);
      continue;
    }
    // One usable key with past requests ends the rotation; keys in cooldown do not affect it.
    fresh = false;
    const std::uint64_t completed = s.successes + s.failures + s.rate_limits;
    const double tokens = static_cast<double>(s.total_input_tokens + s.total_output_tokens);
    const double in_flight = static_cast<double>(s.in_flight);
    // Tokens used so far plus an estimate for the requests under way. With 3000 tokens over 3
    // completed requests and 2 in flight, the score is 1000 * 2 + 3000 = 5000. With nothing
    // completed, each request in flight counts as 1000.
    const double score =
        completed == 0 ? in_flight * 1000.0 : tokens / static_cast<double>(completed) * in_flight + tokens;
    candidates.emplace_back(i, score);
  }

  std::size_t chosen = 0;
  if (fresh && !candidates.empty()) {
    // The modulo is taken at use because the number of candidates varies between calls. With 3
    // candidates, a cursor of 2 picks the last and stores 3, which wraps to the first.
    const std::size_t index = static_cast<std::size_t>(entry.cursor % candidates.size());
    entry.cursor = index + 1;
    chosen = candidates[index].first;
  } else if (!candidates.empty()) {
    // Stability lets the key registered earlier win a tie.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    chosen = candidates.front().first;
  } else {
    std::optional<std::uint64_t> oldest;
    for (std::size_t i = 0; i < entry.keys.size(); ++i) {
      auto st = entry.stats.find(entry.keys[i].id);
      if (st == entry.stats.end()) continue;
      if (!oldest || st->second.last_rate_limit_at < *oldest) {
        oldest = st->second.last_rate_limit_at;
        chosen = i;
      }
    }
    // Met at every request until a cooldown ends: said once per endpoint.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kKeyPoolTarget, endpoint, "all keys rate-limited, using oldest-cooldown key",
              {{"env_var", entry.keys[chosen].id}});
  }
  const PickedKey& key = entry.keys[chosen];
  // Counted under the same lock as the choice, so a concurrent pick already sees this request in
  // the load.
  if (auto st = entry.stats.find(key.id); st != entry.stats.end()) {
    ++st->second.in_flight;
    ++st->second.total_requests;
  }
  return key;
}

// Unknown endpoints and ids are ignored. A success does not clear last_rate_limit_at; a cooldown
// ends by time alone.
void KeyPool::record_key_success(std::string_view endpoint, std::string_view key_id, std::uint64_t latency_ms,
                                 std::uint64_t input_tokens, std::uint64_t output_tokens) {
  std::unique_lock lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  auto st = it->second.stats.find(key_id);
  if (st == it->second.stats.end()) return;
  KeyPoolStats& s = st->second;
  ++s.successes;
  s.total_latency_ms += latency_ms;
  s.total_input_tokens += input_tokens;
  s.total_output_tokens += output_tokens;
  // The count is unsigned, so a record without a matching pick must not take it below zero.
  if (s.in_flight > 0) --s.in_flight;
  s.last_success_at = now_secs().value_or(0);
}

void KeyPool::record_key_failure(std::string_view endpoint, std::string_view key_id, bool rate_limited) {
  std::unique_lock lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  auto st = it->second.stats.find(key_id);
  if (st == it->second.stats.end()) return;
  KeyPoolStats& s = st->second;
  if (s.in_flight > 0) --s.in_flight;
  // A rate limit is not also counted as a failure, which lets pick_key add the three outcome
  // counters without counting a request twice.
  if (rate_limited) {
    ++s.rate_limits;
    s.last_rate_limit_at = now_secs().value_or(0);
  } else {
    ++s.failures;
  }
}

// Returns copies, so the caller can format or write them without holding the lock.
std::map<std::string, std::vector<KeyPoolStats>> KeyPool::snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<KeyPoolStats>> out;
  for (const auto& [endpoint, entry] : endpoints_) {
    auto& list = out[endpoint];
    for (const auto& [id, stats] : entry.stats) list.push_back(stats);
  }
  return out;
}

std::size_t KeyPool::key_count(std::string_view endpoint) const {
  std::shared_lock lock(mu_);
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? 0 : it->second.keys.size();
}

// Writes one array per endpoint, in the map's order. The in_flight count is left out, and a last_*
// time of 0 means none was recorded.
std::string key_pool_stats_json(const std::map<std::string, std::vector<KeyPoolStats>>& snapshot) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  for (const auto& [endpoint, list] : snapshot) {
    w.key(endpoint);
    w.begin_array();
    for (const KeyPoolStats& s : list) {
      w.begin_object();
      w.key("env_var");
      w.string(s.env_var);
      const std::pair<std::string_view, std::uint64_t> numbers[] = {
          {"total_requests", s.total_requests},
          {"successes", s.successes},
          {"failures", s.failures},
          {"rate_limits", s.rate_limits},
          {"total_latency_ms", s.total_latency_ms},
          {"total_input_tokens", s.total_input_tokens},
          {"total_output_tokens", s.total_output_tokens},
          {"last_rate_limit_at", s.last_rate_limit_at},
          {"last_success_at", s.last_success_at}};
      for (const auto& [name, value] : numbers) {
        w.key(name);
        w.u64(value);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

void write_key_pool_stats(const std::filesystem::path& path, const KeyPool& pool) {
  // A bare file name such as "stats.json" has no parent, so there is no directory to create.
  if (path.has_parent_path()) base::create_private_directories(path.parent_path());
  base::write_file_atomic(path, key_pool_stats_json(pool.snapshot()));
}

}  // namespace kiv::inference
