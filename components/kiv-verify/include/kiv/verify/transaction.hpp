// Transaction conflict analysis of a proposal against shared state.
//
// `check_transaction_conflicts` reports three hazards:
// - write_write: two actions without an ordering between them write one key;
// - read_write: one action reads a key that another, unordered action writes;
// - stale_assumption: an action planned against a version of a key that the
//   shared state has moved past (or lacks), or assumes a value the state no
//   longer holds.
// The ordering between actions is the transitive closure of the plan's key
// dependencies (`compute_ancestor_sets`). Read keys and write keys are the plan
// model's (`ir::read_keys`, `ir::write_keys`). Pairs are visited i < j in
// ascending order; within one pair the keys of one step come in no fixed order.
// Assumption values compare two numbers by value and everything else exactly.
//
// `check_transaction_conflicts_with_predictions` first widens each action's
// write set with the keys a verified world model predicts it writes.
//
// JSON (kiv::json::write / read): TransactionReport {consistent, conflicts},
// each conflict {kind, key, actions, explanation, resolution}; predictions are
// an object of action id to a list of keys.
//
// The functions are pure, never fail, keep nothing between calls and may run
// on any thread concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify {

// A set of action positions below a fixed bound, kept as a bit set.
class PositionSet {
 public:
  PositionSet() = default;
  explicit PositionSet(std::size_t bound) : words_((bound + 63) / 64, 0) {}

  bool contains(std::size_t position) const noexcept {
    const std::size_t word = position / 64;
    return word < words_.size() && (words_[word] >> (position % 64) & 1U) != 0;
  }
  void insert(std::size_t position) { words_[position / 64] |= std::uint64_t{1} << (position % 64); }
  // Adds every member of `other` (of the same bound).
  void merge(const PositionSet& other);
  // Whether the two sets (of the same bound) share a member.
  bool intersects(const PositionSet& other) const noexcept;
  // The members in ascending order.
  std::vector<std::size_t> positions() const;
  std::size_t size() const noexcept;

  bool operator==(const PositionSet&) const = default;

 private:
  std::vector<std::uint64_t> words_;
};

// For each action, the positions of every action it depends on, directly or
// transitively, through the plan's key dependencies.
using AncestorSets = std::vector<PositionSet>;

AncestorSets compute_ancestor_sets(std::span<const ir::Action> actions);

enum class ConflictKind : std::uint8_t { write_write, read_write, stale_assumption };

struct TransactionConflict {
  ConflictKind kind = ConflictKind::write_write;
  std::string key;
  // [first writer, second writer], [reader, writer] or [the assuming action].
  std::vector<std::string> actions;
  std::string explanation;
  std::string resolution;

  bool operator==(const TransactionConflict&) const = default;
};

struct TransactionReport {
  bool consistent = true;  // conflicts is empty
  std::vector<TransactionConflict> conflicts;

  bool operator==(const TransactionReport&) const = default;
};

// Action id to the keys a world model predicts it writes, in order.
using PredictedWriteKeys = std::map<std::string, std::vector<std::string>, std::less<>>;

KIV_JSON_DECLARE(ConflictKind);
KIV_JSON_DECLARE(TransactionConflict);
KIV_JSON_DECLARE(TransactionReport);

// `state`: the current values, or nullptr to check no value.
TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal, const VersionsMap& versions,
                                              const StateMap* state);

TransactionReport check_transaction_conflicts_with_predictions(const ir::ActionProposal& proposal,
                                                               const PredictedWriteKeys& predictions,
                                                               const VersionsMap& versions, const StateMap* state);

}  // namespace kiv::verify
