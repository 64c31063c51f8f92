/*
 * Reads replicated maps from JSON and merges them by comparing entry stamps. Both merge rules
 * share one routine that copies the base and settles each key present on both sides through a
 * predicate; the claim and register merges differ only in the order they hand the two stamps to
 * the comparison. Lists are folded from left to right through the same pairwise merges, so list
 * order matters only where stamps tie.
 */
#include "kiv/state/crdt.hpp"

#include <string_view>
#include <tuple>

#include "kiv/json/record.hpp"

namespace kiv::state {

using namespace kiv::json::dsl;

// The field order here is also the order of members in the array form.
KIV_JSON_DEFINE(Claim, "Claim",
                field("claimant", &Claim::claimant),
                field("version", &Claim::version),
                field("replica", &Claim::replica));

KIV_JSON_DEFINE(LwwRegister, "LwwRegister",
                field("value", &LwwRegister::value),
                field("version", &LwwRegister::version),
                field("replica", &LwwRegister::replica));

std::vector<LwwMap> read_lww_replicas(std::string_view replicas_json) {
  return kiv::json::read<std::vector<LwwMap>>(replicas_json);
}

std::vector<ClaimRegistry> read_claim_registries(std::string_view registries_json) {
  return kiv::json::read<std::vector<ClaimRegistry>>(registries_json);
}

namespace {

// (version, replica) ordering; std::string_view compares bytes as unsigned
// characters, and a prefix sorts first.
template <class Entry>
bool stamp_less(const Entry& a, const Entry& b) {
  return std::tuple(a.version, std::string_view(a.replica)) < std::tuple(b.version, std::string_view(b.replica));
}

// Merges `incoming` into a copy of `base`; the result keeps its own entry only
// when `keep_own(own, incoming)` holds.
template <class Map, class KeepOwn>
Map merge_maps(const Map& base, const Map& incoming, KeepOwn keep_own) {
  Map result = base;
  for (const auto& [key, entry] : incoming) {
    // try_emplace leaves an existing entry untouched, so the predicate still sees the base's own
    // entry and runs only for keys on both sides.
    auto [it, inserted] = result.try_emplace(key, entry);
    if (!inserted && !keep_own(it->second, entry)) it->second = entry;
  }
  return result;
}

template <class Map, class MergeFn>
Map merge_all(std::span<const Map> maps, MergeFn merge) {
  // front() and subspan(1) need at least one map, so the empty list returns first.
  if (maps.empty()) return {};
  Map result = maps.front();
  for (const Map& next : maps.subspan(1)) result = merge(result, next);
  return result;
}

}  // namespace

ClaimRegistry merge_claim_registry(const ClaimRegistry& base, const ClaimRegistry& incoming) {
  // The comparison is strict, so a tie gives false and the incoming claim replaces the own one.
  // With own (3, "a") and incoming (3, "b") the own claim stays.
  return merge_maps(base, incoming, [](const Claim& own, const Claim& in) { return stamp_less(own, in); });
}

ClaimRegistry merge_claim_registries(std::span<const ClaimRegistry> registries) {
  return merge_all(registries, &merge_claim_registry);
}

std::unordered_map<std::string, std::string> claim_owners(const ClaimRegistry& registry) {
  std::unordered_map<std::string, std::string> owners;
  owners.reserve(registry.size());
  for (const auto& [task, claim] : registry) owners.emplace(task, claim.claimant);
  return owners;
}

LwwMap merge_lww_map(const LwwMap& base, const LwwMap& incoming) {
  // The arguments are swapped compared with claims: own (3, "a") now loses to incoming (3, "b"),
  // while a tie still takes the incoming register.
  return merge_maps(base, incoming,
                    [](const LwwRegister& own, const LwwRegister& in) { return stamp_less(in, own); });
}

LwwMap merge_lww_maps(std::span<const LwwMap> maps) { return merge_all(maps, &merge_lww_map); }

std::unordered_map<std::string, kiv::json::Value> lww_values(const LwwMap& map) {
  std::unordered_map<std::string, kiv::json::Value> values;
  values.reserve(map.size());
  // A register holding JSON null still yields an entry, so its key stays in the result.
  for (const auto& [key, reg] : map) values.emplace(key, reg.value);
  return values;
}

}  // namespace kiv::state
