/*
 * Finds the ways a plan can clash with itself or with shared state before it executes.
 * check_transaction_conflicts takes read and write key sets per action, uses ancestor sets to
 * leave out pairs that are already ordered, and reports overlaps among the rest; it then compares
 * the actions' assumptions with the current versions and values. The prediction variant widens
 * write sets and hands over to the same check. PositionSet is a bit set over action positions that
 * keeps the ancestor test cheap.
 */
#include "kiv/verify/transaction.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kiv/ir/dag.hpp"
#include "kiv/json/record.hpp"
#include "kiv/verify/goal.hpp"

namespace kiv::verify {

KIV_JSON_DEFINE_ENUM(ConflictKind, "ConflictKind", {ConflictKind::write_write, "write_write"},
                     {ConflictKind::read_write, "read_write"}, {ConflictKind::stale_assumption, "stale_assumption"});

KIV_JSON_DEFINE(TransactionConflict, "TransactionConflict", field("kind", &TransactionConflict::kind),
                field("key", &TransactionConflict::key), field("actions", &TransactionConflict::actions),
                field("explanation", &TransactionConflict::explanation),
                field("resolution", &TransactionConflict::resolution));

KIV_JSON_DEFINE(TransactionReport, "TransactionReport", field("consistent", &TransactionReport::consistent),
                field("conflicts", &TransactionReport::conflicts));

// Words past the shorter set are ignored and merge does not grow words_, so high positions of a
// larger set would be lost. compute_ancestor_sets avoids this by building all its sets for the
// same number of actions.
void PositionSet::merge(const PositionSet& other) {
  for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

bool PositionSet::intersects(const PositionSet& other) const noexcept {
  for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) {
    if ((words_[i] & other.words_[i]) != 0) return true;
  }
  return false;
}

std::vector<std::size_t> PositionSet::positions() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    // word &= word - 1 clears the lowest set bit, so each pass yields one position, in ascending
    // order. Bits 1 and 3 set in word 1 give 65 and 67.
    for (std::uint64_t word = words_[i]; word != 0; word &= word - 1) {
      out.push_back(i * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
  }
  return out;
}

// Counts the positions held, not the room available.
std::size_t PositionSet::size() const noexcept {
  std::size_t count = 0;
  for (const std::uint64_t word : words_) count += static_cast<std::size_t>(std::popcount(word));
  return count;
}

AncestorSets compute_ancestor_sets(std::span<const ir::Action> actions) {
  const ir::DependencySets direct = ir::infer_key_dependencies(actions);
  AncestorSets sets(actions.size(), PositionSet(actions.size()));
  // Dependencies point to lower positions, so each dependency's set is
  // complete when its dependant is visited.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // If 2 depends on 1 and 1 on 0, set 1 is {0} and set 2 becomes {1} plus {0}. d is inserted
    // separately because its set does not hold d itself.
    for (const std::size_t d : direct[i]) {
      sets[i].insert(d);
      sets[i].merge(sets[d]);
    }
  }
  return sets;
}

namespace {

using KeySet = std::unordered_set<std::string_view>;

// The result holds views into the given strings, so the vector must outlive it; that is why
// check_transaction_conflicts keeps the key lists beside the sets.
KeySet key_set(const std::vector<std::string>& keys) { return KeySet(keys.begin(), keys.end()); }

// Calls f(key) for each key in both sets, walking the smaller one.
template <class F>
void for_common(const KeySet& a, const KeySet& b, F&& f) {
  const KeySet& small = a.size() <= b.size() ? a : b;
  const KeySet& large = a.size() <= b.size() ? b : a;
  for (const std::string_view key : small) {
    if (large.contains(key)) f(key);
  }
}

TransactionConflict write_write(const std::string& first, const std::string& second, std::string_view key) {
  return {ConflictKind::write_write, std::string(key), {first, second},
          fmt::format("actions '{}' and '{}' both write '{}' with no ordering dependency \u2014 last-writer-wins is "
                      "nondeterministic",
                      first, second, key),
          "declare an ordering (add the writer's key to the other action's state_dependencies), split into distinct "
          "keys, or define a semantic merge for this key"};
}

// The reader comes first in the actions list whatever its place in the plan, whereas write_write
// gets its ids in plan order.
TransactionConflict read_write(const std::string& reader, const std::string& writer, std::string_view key) {
  return {ConflictKind::read_write, std::string(key), {reader, writer},
          fmt::format("action '{}' reads '{}' while '{}' writes it, unordered \u2014 the read may observe the pre- or "
                      "post-write value",
                      reader, key, writer),
          fmt::format("sequence the reader after the writer (add '{}' to '{}'.state_dependencies) if the fresh value "
                      "is intended, or before it if the prior value is",
                      key, reader)};
}

}  // namespace

TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal, const VersionsMap& versions,
                                              const StateMap* state) {
  const std::vector<ir::Action>& actions = proposal.actions;
  const std::size_t n = actions.size();
  std::vector<std::vector<std::string>> read_lists(n);
  std::vector<std::vector<std::string>> write_lists(n);
  std::vector<KeySet> reads(n);
  std::vector<KeySet> writes(n);
  for (std::size_t i = 0; i < n; ++i) {
    read_lists[i] = ir::read_keys(actions[i]);
    write_lists[i] = ir::write_keys(actions[i]);
    reads[i] = key_set(read_lists[i]);
    writes[i] = key_set(write_lists[i]);
  }
  const AncestorSets ancestors = compute_ancestor_sets(actions);

  TransactionReport report;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // An ancestor in either direction means the pair is ordered, directly or through a chain, so
      // shared keys are no conflict. The checks below apply just to unordered pairs.
      if (ancestors[j].contains(i) || ancestors[i].contains(j)) continue;
      const std::string& a = actions[i].id;
      const std::string& b = actions[j].id;
      // The read check runs both ways, as either action may be the reader. A key that both actions
      // read and write gives three records.
      for_common(writes[i], writes[j], [&](std::string_view key) { report.conflicts.push_back(write_write(a, b, key)); });
      for_common(reads[i], writes[j], [&](std::string_view key) { report.conflicts.push_back(read_write(a, b, key)); });
      for_common(reads[j], writes[i], [&](std::string_view key) { report.conflicts.push_back(read_write(b, a, key)); });
    }
  }

  for (const ir::Action& action : actions) {
    for (const ir::StateAssumption& assumption : action.assumptions) {
      if (assumption.read_version) {
        const auto it = versions.find(assumption.key);
        // The test is for inequality, so with read_version 3 both a current 5 and a current 2 are
        // stale. A key without a version entry is stale too and is shown as absent.
        if (it == versions.end() || it->second != *assumption.read_version) {
          const std::string now = it == versions.end() ? std::string("absent") : std::to_string(it->second);
          report.conflicts.push_back(
              {ConflictKind::stale_assumption, assumption.key, {action.id},
               fmt::format("action '{}' planned against '{}' at version {} but the shared state is now at {} \u2014 "
                           "the plan is based on a stale read",
                           action.id, assumption.key, *assumption.read_version, now),
               "re-verify the action against current state and reconcile its belief (re-plan from the new version) "
               "before executing"});
          // Skips the value check, so a stale version and a differing value give one record for
          // the assumption, not two.
          continue;
        }
      }
      // An expected JSON null is treated as no expectation, so an assumption that a key is null is
      // not compared.
      if (state == nullptr || !assumption.expected_value || assumption.expected_value->is_null()) continue;
      const kiv::json::Value& expected = *assumption.expected_value;
      const auto it = state->find(assumption.key);
      if (it != state->end() && goal_values_equal(it->second, expected)) continue;
      const std::string held = it == state->end() ? std::string("absent") : kiv::json::to_string(it->second);
      report.conflicts.push_back(
          {ConflictKind::stale_assumption, assumption.key, {action.id},
           fmt::format("action '{}' assumes '{}' == {} but the shared state holds {} \u2014 belief divergence",
                       action.id, assumption.key, kiv::json::to_string(expected), held),
           "reconcile the assumption against the current value (semantic merge or re-plan); do not execute on the "
           "stale belief"});
    }
  }
  // A conflict of any kind, stale assumptions included, makes the report inconsistent.
  report.consistent = report.conflicts.empty();
  return report;
}

TransactionReport check_transaction_conflicts_with_predictions(const ir::ActionProposal& proposal,
                                                               const PredictedWriteKeys& predictions,
                                                               const VersionsMap& versions, const StateMap* state) {
  if (predictions.empty()) return check_transaction_conflicts(proposal, versions, state);
  // Works on a copy, so the caller's proposal keeps its own write sets. Predictions add keys but
  // do not remove declared ones, and ids that match no action have no effect.
  ir::ActionProposal widened = proposal;
  for (ir::Action& action : widened.actions) {
    const auto it = predictions.find(action.id);
    if (it == predictions.end()) continue;
    for (const std::string& key : it->second) {
      if (std::find(action.write_set.begin(), action.write_set.end(), key) == action.write_set.end()) {
        action.write_set.push_back(key);
      }
    }
  }
  return check_transaction_conflicts(widened, versions, state);
}

}  // namespace kiv::verify
