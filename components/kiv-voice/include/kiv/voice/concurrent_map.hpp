#pragma once
// ConcurrentMap<V>: a map from text keys to values, split into shards that each sit behind a
// reader-writer lock, the shard chosen by a randomly keyed SipHash of the key.
//
// Every operation takes one shard's lock for the lookup, insertion or removal alone and never
// across a wait; values are handed out as copies (share what must stay put through
// std::shared_ptr). Listings visit the shards in turn and are snapshots: an entry added or
// removed meanwhile may or may not appear. Their order is the map's own (not sorted). All members
// are safe from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/json/siphash.hpp"

namespace kiv::voice {

template <class V>
class ConcurrentMap {
 public:
  ConcurrentMap() {
    std::random_device random;
    k0_ = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    k1_ = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Adds the entry unless the key is present; whether it was added.
  bool insert(std::string key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.items.try_emplace(std::move(key), std::move(value)).second;
  }

  bool contains(std::string_view key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.items.find(std::string(key)) != s.items.end();
  }

  // A copy of the value, or nothing.
  std::optional<V> find(std::string_view key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.items.find(std::string(key));
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  // Takes the entry out; of racing removers exactly one receives it.
  std::optional<V> remove(std::string_view key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.items.find(std::string(key));
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.items.erase(it);
    return out;
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for_each([&](const std::string& key, const V&) { out.push_back(key); });
    return out;
  }

  // Calls `visit(key, value)` for each entry under its shard's read lock.
  void for_each(const std::function<void(const std::string&, const V&)>& visit) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [key, value] : s.items) visit(key, value);
    }
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, V> items;
  };

  std::size_t index(std::string_view key) const {
    kiv::json::SipHasher13 hasher(k0_, k1_);
    hasher.write(key);
    return static_cast<std::size_t>(hasher.finish() % kShards);
  }
  Shard& shard(std::string_view key) { return shards_[index(key)]; }
  const Shard& shard(std::string_view key) const { return shards_[index(key)]; }

  std::uint64_t k0_ = 0, k1_ = 0;
  std::array<Shard, kShards> shards_;
};

}  // namespace kiv::voice
