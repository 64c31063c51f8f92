// Conflict-free replicated maps exchanged between agents and devices, and
// their deterministic merges.
//
// - A claim registry maps a task to its claimant, first claim wins: of two
//   claims of one task the one with the smaller stamp is kept.
// - An LWW map maps a key to a register, last writer wins: of two registers of
//   one key the one with the greater stamp is kept.
// The stamp of an entry is (version, replica): versions compare numerically,
// equal versions by replica byte by byte (a prefix sorts first). When both
// stamps are equal the entry merged later wins, so merges are independent of
// order exactly when equal stamps carry equal payloads.
//
// JSON: a Claim is {"claimant","version","replica"}, an LwwRegister is
// {"value","version","replica"}, every member required (also `value`, which
// may be null); each also reads from an array of its members in that order.
// The maps are JSON objects of key to record (a key given twice keeps the
// later record). `read_lww_replicas` / `read_claim_registries` read a whole
// JSON array of maps ("a sequence" of "a map"), throwing kiv::json::Error with
// the reader's message and position.
//
// Pure value operations: arguments are not changed, results are new maps.
// Thread-safe as far as the arguments are not modified concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::state {

struct Claim {
  std::string claimant;
  std::uint64_t version = 0;
  std::string replica;

  bool operator==(const Claim&) const = default;
};

struct LwwRegister {
  kiv::json::Value value;
  std::uint64_t version = 0;
  std::string replica;

  bool operator==(const LwwRegister&) const = default;
};

KIV_JSON_DECLARE(Claim);
KIV_JSON_DECLARE(LwwRegister);

using ClaimRegistry = std::unordered_map<std::string, Claim>;
using LwwMap = std::unordered_map<std::string, LwwRegister>;

// The replicas of `replicas_json` / the registries of `registries_json`, in
// array order.
std::vector<LwwMap> read_lww_replicas(std::string_view replicas_json);
std::vector<ClaimRegistry> read_claim_registries(std::string_view registries_json);

// Base with every claim of incoming merged in; the smaller stamp wins, an
// equal stamp takes the incoming claim.
ClaimRegistry merge_claim_registry(const ClaimRegistry& base, const ClaimRegistry& incoming);
// The registries merged in list order; an empty list gives an empty registry.
ClaimRegistry merge_claim_registries(std::span<const ClaimRegistry> registries);
// Task -> claimant.
std::unordered_map<std::string, std::string> claim_owners(const ClaimRegistry& registry);

// Base with every register of incoming merged in; the greater stamp wins, an
// equal stamp takes the incoming register.
LwwMap merge_lww_map(const LwwMap& base, const LwwMap& incoming);
// The maps merged in list order; an empty list gives an empty map.
LwwMap merge_lww_maps(std::span<const LwwMap> maps);
// Key -> value.
std::unordered_map<std::string, kiv::json::Value> lww_values(const LwwMap& map);

// One register per snapshot key: its value, the key's version (0 when
// `versions` has none) and `replica`. Keys only in `versions` are ignored.
template <class Snapshot, class Versions>
LwwMap export_lww_map(const Snapshot& snapshot, const Versions& versions, const std::string& replica) {
  LwwMap out;
  out.reserve(snapshot.size());
  for (const auto& [key, value] : snapshot) {
    auto it = versions.find(key);
    const std::uint64_t version = it == versions.end() ? 0 : static_cast<std::uint64_t>(it->second);
    out.emplace(key, LwwRegister{value, version, replica});
  }
  return out;
}

}  // namespace kiv::state
