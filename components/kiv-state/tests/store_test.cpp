/*
 * Checks the state store from single writes up to many threads writing at once. A typical test
 * writes through store_set or a TenantScope, notes journal_len as a position, then reverts,
 * restores or rebuilds a snapshot and compares values, versions and journal records with one
 * another. File tests work in a temporary directory and use a manual clock where the text of a
 * line is pinned. Key lists taken from a map are sorted before comparison, while journal lists are
 * compared as they stand because their order is part of the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/state/store.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::state {
namespace store_test {

using kiv::json::Value;
using namespace std::chrono_literals;
using kiv::testing::TempDir;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> keys_of(const ValueSnapshot& snapshot) {
  std::vector<std::string> keys;
  for (const auto& entry : snapshot) keys.push_back(entry.first);
  return sorted(keys);
}

// Leaves the keys in journal order, so a test can see whether a restore reordered the records it
// kept.
std::vector<std::string> journal_keys(const StateStore& store, std::size_t from = 0) {
  std::vector<std::string> keys;
  for (const auto& c : store.journal_since(from)) keys.push_back(c.key);
  return keys;
}

// Writes "k" three times and restores the state after the first write. The journal shrinks to one
// record but the version stays at 3, so the next write gets version 4 with old value 1. A counter
// that went back would give the same version to two different writes.
TEST(StateStore, VersionsCountWritesAndSurviveRestores) {
  StateStore store;
  StateChange first = store.store_set("k", 1, "a1");
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.old_value, std::nullopt);
  EXPECT_EQ(first.new_value, Value(1));
  EXPECT_EQ(first.action_id, "a1");
  EXPECT_EQ(first.ttl_secs, std::nullopt);

  // Values and position are taken with no write between them, so they describe the same moment, as
  // store_restore needs.
  const ValueSnapshot after_first = store.store_snapshot();
  const std::size_t position = store.journal_len();
  EXPECT_EQ(store.store_set("k", 2, "a2").old_value, Value(1));
  EXPECT_EQ(store.store_set("k", 3, "a3").version, 3u);

  store.store_restore(after_first, position);
  EXPECT_EQ(store.store_get("k"), Value(1));
  EXPECT_EQ(store.journal_len(), 1u);
  EXPECT_EQ(store.versioned_snapshot().second.at("k"), 3u);

  StateChange fourth = store.store_set("k", 4, "a4");
  EXPECT_EQ(fourth.version, 4u);
  EXPECT_EQ(fourth.old_value, Value(1));
  EXPECT_EQ(store.store_set("other", nullptr, "a5").version, 1u);
}

// A missing key and a stored null must stay apart: the first reads as an empty optional, the
// second as an optional filled with Value(nullptr).
TEST(StateStore, NullIsAPresentValue) {
  StateStore store;
  EXPECT_FALSE(store.store_exists("n"));
  EXPECT_EQ(store.store_get("n"), std::nullopt);
  store.store_set("n", nullptr, "a");
  EXPECT_TRUE(store.store_exists("n"));
  EXPECT_EQ(store.store_get("n"), Value(nullptr));

  // Seen through the view interface, a finished write is present at once and is not pending, and
  // neither is a key that was never written.
  const kiv::ir::StateView& view = store;
  EXPECT_TRUE(view.contains("n"));
  EXPECT_EQ(view.get("n"), Value(nullptr));
  EXPECT_FALSE(view.is_pending_write("n"));
  EXPECT_FALSE(view.is_pending_write("absent"));
}

// Changing a value that was read, or a snapshot, must reach neither the stored value nor the
// journal record, so both are checked at the end.
TEST(StateStore, ReadsReturnCopies) {
  StateStore store;
  Value v = Value::object({{"a", 1}});
  store.store_set("k", v, "a");
  std::optional<Value> got = store.store_get("k");
  got->set("a", 2);
  ValueSnapshot snap = store.store_snapshot();
  snap["k"] = 3;
  EXPECT_EQ(store.store_get("k"), v);
  EXPECT_EQ(store.journal_since(0).at(0).new_value, v);
}

// A position is a count of records. With three records, 1 yields the last two, 3 is the end and
// yields nothing, and 99 behaves like the end.
TEST(StateStore, JournalSinceAndRestorePositions) {
  StateStore store;
  for (int i = 0; i < 3; ++i) store.store_set("k" + std::to_string(i), i, "a");
  EXPECT_EQ(journal_keys(store, 1), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(store.journal_since(3).empty());
  EXPECT_TRUE(store.journal_since(99).empty());

  // A position past the end restores the values and keeps the journal.
  ValueSnapshot snap{{"x", Value(9)}};
  store.store_restore(snap, 99);
  EXPECT_EQ(store.journal_len(), 3u);
  EXPECT_EQ(sorted(store.store_keys()), (std::vector<std::string>{"x"}));
  // The journal position equal to the length keeps everything too.
  store.store_restore(snap, 3);
  EXPECT_EQ(store.journal_len(), 3u);
  // An empty snapshot with position 0 clears values and journal alike.
  store.store_restore({}, 0);
  EXPECT_EQ(store.journal_len(), 0u);
  EXPECT_TRUE(store.store_keys().empty());
}

// Versions count per key and not per store: the third write here is the first to "b" and gets
// version 1.
TEST(StateStore, VersionedSnapshotPairsValuesWithVersions) {
  StateStore store;
  store.store_set("a", 1, "x");
  store.store_set("a", 2, "x");
  store.store_set("b", 1, "x");
  auto [values, versions] = store.versioned_snapshot();
  EXPECT_EQ(values.at("a"), Value(2));
  EXPECT_EQ(versions.at("a"), 2u);
  EXPECT_EQ(versions.at("b"), 1u);
  EXPECT_EQ(versions.size(), 2u);
}

// ---- conditional revert -----------------------------------------------------------

struct RevertCase {
  std::string name;
  std::vector<std::pair<std::string, Value>> setup;  // writes before the revert, in order
  std::vector<Revert> reverts;
  std::vector<std::pair<std::string, std::optional<Value>>> after;  // key -> value (none: absent)
  std::vector<StateChange> changes;  // key, old, new, action and version of each change made
};

// The action id is fixed to "undo", the same as in change_of, so expected and real records match
// on it.
Revert revert(std::string key, Value expected, std::optional<Value> restore) {
  return Revert{std::move(key), std::move(expected), std::move(restore), "undo"};
}

// Leaves the timestamp at its default value; the test resets the timestamps of the real records
// before it compares them.
StateChange change_of(std::string key, std::optional<Value> old_value, std::optional<Value> new_value,
                      std::uint64_t version) {
  StateChange c;
  c.key = std::move(key);
  c.old_value = std::move(old_value);
  c.new_value = std::move(new_value);
  c.action_id = "undo";
  c.version = version;
  return c;
}

TEST(StateStoreRevert, RevertsOnlyKeysStillHoldingTheExpectedValue) {
  // Expected versions count the setup writes too, so after two writes of "k" its revert is version
  // 3. In the mixed batch "c" now holds 2 instead of the expected 1 and is passed over. In the
  // batch of three reverts of "k", the first turns 2 into 1, the second removes that 1, and the
  // third finds no key and leaves no record.
  const std::vector<RevertCase> cases = {
      {"unchanged key is restored",
       {{"k", 1}, {"k", 2}},
       {revert("k", 2, Value(1))},
       {{"k", Value(1)}},
       {change_of("k", 2, Value(1), 3)}},
      {"unchanged created key is removed",
       {{"k", Value::object({{"a", 1}})}},
       {revert("k", Value::object({{"a", 1}}), std::nullopt)},
       {{"k", std::nullopt}},
       {change_of("k", Value::object({{"a", 1}}), std::nullopt, 2)}},
      {"key changed meanwhile is left",
       {{"k", 2}, {"k", 3}},
       {revert("k", 2, Value(1))},
       {{"k", Value(3)}},
       {}},
      {"key removed meanwhile stays absent",
       {},
       {revert("k", 2, std::nullopt), revert("k2", nullptr, Value(1))},
       {{"k", std::nullopt}, {"k2", std::nullopt}},
       {}},
      {"equality is exact: 1.0 is not 1",
       {{"k", 1.0}},
       {revert("k", 1, std::nullopt)},
       {{"k", Value(1.0)}},
       {}},
      {"a stored null is a value that can be reverted",
       {{"k", nullptr}},
       {revert("k", nullptr, std::nullopt)},
       {{"k", std::nullopt}},
       {change_of("k", Value(nullptr), std::nullopt, 2)}},
      {"mixed batch in order",
       {{"a", 0}, {"a", 1}, {"b", 1}, {"c", 1}, {"c", 2}},
       {revert("a", 1, Value(0)), revert("b", 1, std::nullopt), revert("c", 1, std::nullopt)},
       {{"a", Value(0)}, {"b", std::nullopt}, {"c", Value(2)}},
       {change_of("a", 1, Value(0), 3), change_of("b", 1, std::nullopt, 2)}},
      {"reverts of one key apply one after another",
       {{"k", 2}},
       {revert("k", 2, Value(1)), revert("k", 1, std::nullopt), revert("k", 1, Value(0))},
       {{"k", std::nullopt}},
       {change_of("k", 2, Value(1), 2), change_of("k", 1, std::nullopt, 3)}},
      {"tenant keys are reverted by their full key only",
       {{"k", 1}, {"tenant:t:k", 1}, {"tenant:u:k", 1}},
       {revert("tenant:t:k", 1, std::nullopt)},
       {{"k", Value(1)}, {"tenant:t:k", std::nullopt}, {"tenant:u:k", Value(1)}},
       {change_of("tenant:t:k", 1, std::nullopt, 2)}},
  };
  for (const RevertCase& c : cases) {
    StateStore store;
    for (const auto& [key, value] : c.setup) store.store_set(key, value, "setup");
    // Taken after the setup writes, so that journal_since yields just the records made by the
    // reverts.
    const std::size_t position = store.journal_len();

    std::vector<StateChange> made = store.revert_if_unchanged(c.reverts);

    // store_get gives none for an absent key, and so does the table, so one comparison covers both
    // presence and absence.
    for (const auto& [key, value] : c.after) EXPECT_EQ(store.store_get(key), value) << c.name << ": " << key;
    // The returned records are the journal's new records.
    EXPECT_EQ(store.journal_since(position), made) << c.name;
    // This store has no manual clock, so its times cannot be predicted. They were already compared
    // with the journal's own records above.
    for (StateChange& m : made) m.timestamp = {};
    EXPECT_EQ(made, c.changes) << c.name;
    // Each key's version is that of its last change.
    VersionMap expected_versions;
    for (const StateChange& m : c.changes) expected_versions.insert_or_assign(m.key, *m.version);
    const VersionMap versions = store.versioned_snapshot().second;
    for (const auto& [key, version] : expected_versions) EXPECT_EQ(versions.at(key), version) << c.name;
  }
}

// An empty batch must not add a record or disturb the stored value.
TEST(StateStoreRevert, EmptyBatchChangesNothing) {
  StateStore store;
  store.store_set("k", 1, "a");
  EXPECT_TRUE(store.revert_if_unchanged({}).empty());
  EXPECT_EQ(store.journal_len(), 1u);
  EXPECT_EQ(store.store_get("k"), Value(1));
}

TEST(StateStoreRevert, JournalLinesKeepTheRecordFormat) {
  TempDir dir;
  const auto path = dir.path() / "state.jsonl";
  kiv::base::ManualClock clock;  // 2025-01-01T00:00:00Z
  {
    // The store lives in an inner block, so the file is closed before it is read.
    StateStore store(path, clock);
    store.store_set("k", 1, "a");
    store.store_set("k", 2, "a");
    store.store_set("new", "x", "a");
    // Sets the two revert lines apart from the setup lines, which carry the starting time.
    clock.advance(1s);
    const std::vector<Revert> reverts = {Revert{"k", 2, Value(1), "a"},
                                         Revert{"new", "x", std::nullopt, "a"}};
    store.revert_if_unchanged(reverts);
  }
  const auto lines = kiv::base::read_lines(path).lines;
  ASSERT_EQ(lines.size(), 5u);
  // The restored key continues at version 3. The removed key's line has null as its new value, the
  // same text that a write of null would give.
  EXPECT_EQ(lines[3],
            R"({"key":"k","old_value":2,"new_value":1,"action_id":"a","timestamp":"2025-01-01T00:00:01Z","version":3})");
  EXPECT_EQ(lines[4],
            R"({"key":"new","old_value":"x","new_value":null,"action_id":"a","timestamp":"2025-01-01T00:00:01Z","version":2})");
}

// While one thread writes and reverts keys of a tenant, other threads keep writing other keys of
// the same tenant and one thread keeps writing over a key the reverter also reverts. No write of
// theirs may be lost, and a revert may only ever replace the reverter's own value.
TEST(StateStoreRevert, ConcurrentWritesToTheScopeAreNeverLost) {
  StateStore store;
  TenantScope scope(store, "t");
  constexpr int kWriters = 3;
  constexpr int kWrites = 5000;
  // Counts the writers and the thread that fills "contested", four in all, so the reverter goes on
  // while one of them is still running.
  std::atomic<int> writers_left{kWriters + 1};
  std::vector<std::jthread> threads;
  // Each writer adds 5000 keys of its own and keeps overwriting one "last" key. The first would
  // reveal a lost insert, the second an old value put back.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        scoped_store_set(scope, "w" + std::to_string(w) + "-" + std::to_string(i), i, "writer");
        scoped_store_set(scope, "last" + std::to_string(w), i, "writer");
      }
      --writers_left;
    });
  }
  threads.emplace_back([&] {
    // Competes with the reverter for one key. If this write lands after the reverter's own, the
    // expected value no longer matches and the revert must skip the key.
    for (int i = 0; i < kWrites; ++i) scoped_store_set(scope, "contested", "theirs", "interloper");
    --writers_left;
  });

  const std::string mine = scope.scoped_key("mine");
  const std::string kept = scope.scoped_key("kept");
  const std::string contested = scope.scoped_key("contested");
  store.store_set(kept, "original", "setup");
  int rounds = 0;
  // At least 100 rounds run even when the writers finish early, so reverting is still exercised on
  // a machine where they are fast.
  while (writers_left.load() > 0 || rounds < 100) {
    // The value is new in each round, so something left from an earlier round cannot pass for the
    // present one.
    const Value own = "mine-" + std::to_string(rounds);
    store.store_set(mine, own, "pass");
    store.store_set(kept, own, "pass");
    store.store_set(contested, own, "pass");
    // Covers both kinds of revert: "mine" is removed and "kept" goes back to its first value.
    // "contested" is removed only if it still holds this round's value.
    const std::vector<Revert> reverts = {Revert{mine, own, std::nullopt, "undo"},
                                         Revert{kept, own, Value("original"), "undo"},
                                         Revert{contested, own, std::nullopt, "undo"}};
    const std::vector<StateChange> made = store.revert_if_unchanged(reverts);
    ++rounds;
    // Only this thread writes `mine` and `kept`, so both are always reverted. (No ASSERT here:
    // the other threads are still running.)
    if (made.size() < 2 || made[0].key != mine || made[1].key != kept) {
      // Whether "contested" was reverted depends on timing, so two records are the minimum and a
      // third is not examined here.
      ADD_FAILURE() << "round " << rounds << ": own keys not reverted";
      break;
    }
  }
  // Joining first makes the state final, so the checks below do not race with the writers.
  for (auto& th : threads) th.join();

  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_EQ(scoped_store_get(scope, "w" + std::to_string(w) + "-" + std::to_string(i)), Value(i))
          << "writer " << w << " write " << i << " lost";
    }
    // The loop's last write stores kWrites - 1, which is 4999.
    EXPECT_EQ(scoped_store_get(scope, "last" + std::to_string(w)), Value(kWrites - 1));
  }
  EXPECT_FALSE(store.store_exists(mine));
  EXPECT_EQ(store.store_get(kept), Value("original"));

  // Every revert replaced the reverter's own value, and each key's records chain: a record's old
  // value is the previous record's new value (none after a removal).
  std::unordered_map<std::string, std::optional<Value>> last;
  // Replays the journal in order and keeps the latest new value of each key in `last`.
  for (const StateChange& c : store.journal_since(0)) {
    if (c.action_id == "undo") {
      // The two assertions guard the as_string call. A record that had replaced the other thread's
      // "theirs" would fail the prefix check.
      ASSERT_TRUE(c.old_value.has_value());
      ASSERT_TRUE(c.old_value->is_string());
      EXPECT_TRUE(c.old_value->as_string().starts_with("mine-")) << c.key;
    }
    // A key not seen before counts as none, just like one whose latest record was a removal. For
    // "mine" the chain runs from none to "mine-0", back to none, then to "mine-1".
    auto it = last.find(c.key);
    const std::optional<Value> previous = it == last.end() ? std::nullopt : it->second;
    ASSERT_EQ(c.old_value, previous) << c.key;
    last.insert_or_assign(c.key, c.new_value);
  }
  // Which thread wrote "contested" last differs from run to run, so the expected value comes from
  // the journal itself.
  EXPECT_EQ(store.store_get(contested), last.at(contested));
}

// ---- tenants ----------------------------------------------------------------

TEST(StateStore, TenantScopesPrefixKeys) {
  StateStore store;
  TenantScope acme(store, "acme");
  TenantScope global(store, std::nullopt);
  // An empty id must act like no id at all, so both scopes are built and compared.
  TenantScope empty(store, std::string());

  StateChange c = scoped_store_set(acme, "cfg", 1, "a");
  EXPECT_EQ(c.key, "tenant:acme:cfg");
  EXPECT_EQ(store.store_get("tenant:acme:cfg"), Value(1));
  EXPECT_EQ(scoped_store_get(acme, "cfg"), Value(1));
  // The global scope looks for the bare "cfg" and so does not see the tenant's value stored under
  // the longer key.
  EXPECT_EQ(scoped_store_get(global, "cfg"), std::nullopt);

  // An empty tenant id reads and writes the raw key.
  EXPECT_EQ(empty.tenant_id(), std::nullopt);
  scoped_store_set(empty, "cfg", 2, "a");
  EXPECT_EQ(store.store_get("cfg"), Value(2));
  EXPECT_EQ(scoped_store_get(global, "cfg"), Value(2));

  EXPECT_EQ(sorted(store.store_keys()), (std::vector<std::string>{"cfg", "tenant:acme:cfg"}));
}

TEST(StateStore, TenantIdsWithColonAreRefused) {
  StateStore store;
  // "tenant:a" + ":b:k" would be tenant "a:b", key "k".
  scoped_store_set(TenantScope(store, "a"), "b:k", "secret of a", "w");
  try {
    TenantScope scope(store, "a:b");
    FAIL() << "tenant id with ':' accepted";
  } catch (const InvalidTenantId& e) {
    EXPECT_STREQ(e.what(), "invalid tenant id 'a:b': a tenant id must not contain ':'");
  }
  // A long one is quoted by its start and its length.
  EXPECT_STREQ(InvalidTenantId(std::string(3'000'000, ':')).what(),
               ("invalid tenant id '" + std::string(200, ':') +
                "' (first 200 of 3000000 bytes): a tenant id must not contain ':'").c_str());
  // These calls take a raw id instead of a TenantScope, so they have to check it themselves. A
  // restore that checked too late would already have erased values, which the unchanged value and
  // journal length below rule out.
  EXPECT_THROW(store.tenant_snapshot("a:b"), InvalidTenantId);
  EXPECT_THROW(store.tenant_snapshot(":"), InvalidTenantId);
  EXPECT_THROW(store.tenant_restore("a:b", {}, 0), InvalidTenantId);
  // Nothing was lost by the refused restore.
  EXPECT_EQ(store.store_get("tenant:a:b:k"), Value("secret of a"));
  EXPECT_EQ(store.journal_len(), 1u);

  // The empty id is valid because it selects the global scope; other punctuation, such as a dash
  // or a dot, is allowed too.
  EXPECT_TRUE(is_valid_tenant_id(""));
  EXPECT_TRUE(is_valid_tenant_id("acme-01.eu"));
  EXPECT_FALSE(is_valid_tenant_id("a:"));
}

// The keys sit at the edges of the prefix test. "tenantless" starts with the same letters as the
// marker but lacks its colon, so it is global. The bare "tenant:" is not global, yet it names no
// tenant and appears in none of the snapshots below.
TEST(StateStore, TenantSnapshotsTakeOnlyTheirScope) {
  StateStore store;
  store.store_set("g", 1, "x");
  store.store_set("tenant:", 2, "x");  // exactly the marker: a tenant key
  store.store_set("tenant:a:k", 3, "x");
  store.store_set("tenant:ab:k", 4, "x");  // tenant "ab" is not tenant "a"
  store.store_set("tenantless", 5, "x");

  EXPECT_EQ(keys_of(store.tenant_snapshot("a")), (std::vector<std::string>{"tenant:a:k"}));
  EXPECT_EQ(keys_of(store.tenant_snapshot("ab")), (std::vector<std::string>{"tenant:ab:k"}));
  EXPECT_EQ(keys_of(store.tenant_snapshot(std::nullopt)), (std::vector<std::string>{"g", "tenantless"}));
  EXPECT_EQ(keys_of(store.tenant_snapshot(std::string())), (std::vector<std::string>{"g", "tenantless"}));
  EXPECT_EQ(store.tenant_snapshot("a").at("tenant:a:k"), Value(3));
}

// Snapshots rebuilt for a past journal position equal the snapshots taken at that position,
// through new keys, overwrites, removals and restores by revert, in every scope.
TEST(StateStore, SnapshotsAtAPastPositionMatchThoseTakenThen) {
  StateStore store;
  const std::vector<std::optional<std::string>> tenants = {std::nullopt, "a"};
  std::vector<ValueSnapshot> whole;
  // Indexed by scope first and by journal length second, so scoped[1][3] is tenant "a" after three
  // records.
  std::vector<std::vector<ValueSnapshot>> scoped(tenants.size());
  // Must run once after each new journal record. The assertion ties the index to the journal
  // length, so whole[p] is the state after p records.
  auto take = [&] {
    ASSERT_EQ(whole.size(), store.journal_len());
    whole.push_back(store.store_snapshot());
    for (std::size_t t = 0; t < tenants.size(); ++t) scoped[t].push_back(store.tenant_snapshot(tenants[t]));
  };
  take();
  store.store_set("k", 1, "w");
  take();
  store.store_set("tenant:a:k", 2, "w");
  take();
  store.store_set("k", 3, "w");
  take();
  // A new key that holds null. Its record has no old value, so going back past it must erase "n"
  // instead of setting it to null.
  store.store_set("n", Value(), "w");
  take();
  const std::vector<Revert> reverts = {{"k", Value(3), Value(1), "w"}, {"tenant:a:k", Value(2), std::nullopt, "w"}};
  // The two reverts run as batches of one, because take allows a single new record between
  // snapshots.
  store.revert_if_unchanged(std::span<const Revert>(reverts).first(1));
  take();
  store.revert_if_unchanged(std::span<const Revert>(reverts).last(1));
  take();
  // Creates a removed key anew. Walking back to the start, the rebuild must erase the key, bring
  // back 2 from the removal record, then erase it again.
  store.store_set("tenant:a:k", 4, "w");
  take();

  for (std::size_t p = 0; p < whole.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(store.store_snapshot_at(p), whole[p]);
    for (std::size_t t = 0; t < tenants.size(); ++t) EXPECT_EQ(store.tenant_snapshot_at(tenants[t], p), scoped[t][p]);
  }
  // There are eight snapshots, for positions 0 to 7, so position 13 lies past the end and undoes
  // nothing.
  EXPECT_EQ(store.store_snapshot_at(whole.size() + 5), store.store_snapshot());
  EXPECT_THROW(store.tenant_snapshot_at("a:b", 0), InvalidTenantId);
}

TEST(StateStore, TenantRestoreTouchesOnlyItsScope) {
  StateStore store;
  store.store_set("tenant:a:k", 1, "x");
  store.store_set("g", 1, "x");
  const ValueSnapshot snap_a = store.tenant_snapshot("a");
  const std::size_t position = store.journal_len();

  store.store_set("tenant:a:k", 2, "x");   // removed
  store.store_set("tenant:b:k", 1, "x");   // kept
  store.store_set("tenant:a:new", 1, "x"); // removed
  store.store_set("g", 2, "x");            // kept
  store.store_set("tenant:ab:k", 1, "x");  // kept: another tenant

  // Five records follow position 2. The two under "tenant:a:" are dropped and the other three keep
  // their order behind the first two.
  store.tenant_restore("a", snap_a, position);
  EXPECT_EQ(store.store_get("tenant:a:k"), Value(1));
  EXPECT_FALSE(store.store_exists("tenant:a:new"));
  EXPECT_EQ(store.store_get("tenant:b:k"), Value(1));
  EXPECT_EQ(store.store_get("g"), Value(2));
  EXPECT_EQ(journal_keys(store),
            (std::vector<std::string>{"tenant:a:k", "g", "tenant:b:k", "g", "tenant:ab:k"}));
  // Versions are untouched by restores.
  EXPECT_EQ(store.versioned_snapshot().second.at("tenant:a:k"), 2u);
  // Both earlier writes still count although the second was restored away, so this one is version
  // 3.
  EXPECT_EQ(store.store_set("tenant:a:k", 5, "x").version, 3u);
}

// No tenant id means the global scope and not the whole store. The tenant key is written after the
// snapshot, yet its value and its record survive the restore.
TEST(StateStore, GlobalRestoreLeavesTenantKeysAlone) {
  StateStore store;
  store.store_set("g", 1, "x");
  const ValueSnapshot snap = store.tenant_snapshot(std::nullopt);
  const std::size_t position = store.journal_len();
  store.store_set("g", 2, "x");
  store.store_set("g2", 2, "x");
  store.store_set("tenant:t:k", 2, "x");

  store.tenant_restore(std::nullopt, snap, position);
  EXPECT_EQ(store.store_get("g"), Value(1));
  EXPECT_FALSE(store.store_exists("g2"));
  EXPECT_EQ(store.store_get("tenant:t:k"), Value(2));
  EXPECT_EQ(journal_keys(store), (std::vector<std::string>{"g", "tenant:t:k"}));
}

// The scope limits what is erased, not what the snapshot may bring in: "g" lies outside tenant "a"
// and is stored all the same. The restored values add no journal records, so the journal ends up
// empty.
TEST(StateStore, TenantRestoreInsertsSnapshotEntriesOutsideTheScope) {
  StateStore store;
  store.store_set("tenant:a:k", 1, "x");
  ValueSnapshot snap{{"tenant:a:k", Value(0)}, {"g", Value(7)}};
  store.tenant_restore("a", snap, 0);
  EXPECT_EQ(store.store_get("g"), Value(7));
  EXPECT_EQ(store.store_get("tenant:a:k"), Value(0));
  EXPECT_EQ(store.journal_len(), 0u);
}

// ---- journal file -------------------------------------------------------------

TEST(StateStoreJournal, LinesHaveTheExactRecordText) {
  TempDir dir;
  const auto path = dir.path() / "state.jsonl";
  kiv::base::ManualClock clock;  // 2025-01-01T00:00:00Z
  {
    StateStore store(path, clock);
    EXPECT_EQ(store.journal_path(), path);
    // The clock steps show that fractions of a second take 3, 6 or 9 digits as needed. 250 ms
    // gives .250, one microsecond more gives .250001, the next step lands on a full second with no
    // fraction, and one nanosecond more gives .000000001.
    clock.advance(250ms);
    scoped_store_set(TenantScope(store, "acme"), "cfg", Value::object({{"b", 2}, {"a", 1}}), "act-1");
    clock.advance(1us);
    store.store_set("tenant:acme:cfg", "two", "act-2");
    clock.advance(750ms - 1us);
    store.store_set("n", nullptr, "act-3");
    clock.advance(1ns);
    store.store_set("n", 1.5, "");
  }
  const auto lines = kiv::base::read_lines(path);
  EXPECT_EQ(lines.partial_tail, "");
  // Keys inside an object are sorted, so the value given as b, a is written as a, b. A missing old
  // value and a stored null both appear as null, and the unset ttl_secs does not appear.
  const std::vector<std::string> expected = {
      R"({"key":"tenant:acme:cfg","old_value":null,"new_value":{"a":1,"b":2},"action_id":"act-1","timestamp":"2025-01-01T00:00:00.250Z","version":1})",
      R"({"key":"tenant:acme:cfg","old_value":{"a":1,"b":2},"new_value":"two","action_id":"act-2","timestamp":"2025-01-01T00:00:00.250001Z","version":2})",
      R"({"key":"n","old_value":null,"new_value":null,"action_id":"act-3","timestamp":"2025-01-01T00:00:01Z","version":1})",
      R"({"key":"n","old_value":null,"new_value":1.5,"action_id":"","timestamp":"2025-01-01T00:00:01.000000001Z","version":2})",
  };
  EXPECT_EQ(lines.lines, expected);
}

TEST(StateStoreJournal, LinesReadBackAsRecords) {
  TempDir dir;
  const auto path = dir.path() / "state.jsonl";
  StateStore store(path);
  const StateChange written = store.store_set("k", Value::array({1, "x"}), "a");
  // The store is still open at this point, so the line must be in the file as soon as store_set
  // returns.
  const auto lines = kiv::base::read_lines(path);
  ASSERT_EQ(lines.lines.size(), 1u);
  // Whole records are compared, so the timestamp and version must survive the trip through text as
  // well.
  EXPECT_EQ(kiv::json::read<StateChange>(lines.lines[0]), written);
  EXPECT_EQ(store.journal_since(0).at(0), written);
}

TEST(StateStoreJournal, FileIsCreatedPrivateAndAppended) {
  TempDir dir;
  const auto path = dir.path() / "state.jsonl";
  { StateStore(path).store_set("a", 1, "x"); }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second store appends to the same file.
  { StateStore(path).store_set("b", 1, "x"); }
  // An open that truncated the file would leave one line here.
  EXPECT_EQ(kiv::base::read_lines(path).lines.size(), 2u);
}

// The parent directory does not exist, so the file cannot be created. The error has to appear on
// construction instead of waiting for the first write.
TEST(StateStoreJournal, UnopenableFileIsAnErrorOfTheConstructor) {
  TempDir dir;
  EXPECT_THROW(StateStore(dir.path() / "missing-dir" / "state.jsonl"), kiv::base::FileError);
}

// On Linux /dev/full can be opened but refuses writes for lack of space, so the append fails after
// the value, version and in-memory record are in place. All three must remain.
TEST(StateStoreJournal, AppendFailureWarnsAndKeepsTheWrite) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scoped(capture);
  StateStore store(std::filesystem::path("/dev/full"));
  const StateChange c = store.store_set("k", 1, "a");
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(store.store_get("k"), Value(1));
  EXPECT_EQ(store.journal_len(), 1u);
  store.store_set("k", 2, "a");  // the next record is attempted again

  const auto warnings = capture->events_with_message("StateStore journal append failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, kiv::base::diag::Level::warn);
  EXPECT_EQ(warnings[0].target, "kiv_state");
  EXPECT_EQ(warnings[0].field_text("journal"), "/dev/full");
  // The error text comes from below the store, so only its presence is checked.
  EXPECT_TRUE(warnings[0].field_text("error").has_value());
}

// Having no journal file is a normal setup, so a write must not log anything about it.
TEST(StateStoreJournal, StoreWithoutFileWritesNothingAndStaysQuiet) {
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scoped(capture);
  StateStore store;
  store.store_set("k", 1, "a");
  EXPECT_EQ(store.journal_path(), std::nullopt);
  EXPECT_TRUE(capture->events_of("kiv_state").empty());
}

// ---- concurrency ----------------------------------------------------------------

TEST(StateStore, ConcurrentWritersGetConsecutiveVersionsInJournalOrder) {
  StateStore store;
  constexpr int kThreads = 8;
  constexpr int kWrites = 500;
  std::vector<std::jthread> threads;
  // The threads compete for "shared", while each also writes a key of its own, so the records of
  // several keys are mixed in the journal.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kWrites; ++i) {
        store.store_set("shared", i, "t" + std::to_string(t));
        store.store_set("own" + std::to_string(t), i, "x");
        (void)store.store_get("shared");
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto journal = store.journal_since(0);
  // Eight threads with 500 rounds of two writes make 8000 records, so a lost append shows up here.
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(2 * kThreads * kWrites));
  std::uint64_t expected_shared = 0;
  std::optional<Value> previous;
  for (const auto& c : journal) {
    if (c.key != "shared") continue;
    // Versions must run 1, 2, 3 without a gap in journal order. That holds because the version is
    // taken and the record appended under one hold of the values lock.
    EXPECT_EQ(c.version, ++expected_shared);
    EXPECT_EQ(c.old_value, previous);  // each record's old value is the previous record's new value
    previous = c.new_value;
  }
  // Eight threads times 500 writes bring the counter of "shared" to 4000.
  EXPECT_EQ(store.versioned_snapshot().second.at("shared"), static_cast<std::uint64_t>(kThreads * kWrites));
}

// The factory passes no path, so the store it returns has no journal file.
TEST(StateStore, NewStateStoreIsEmptyAndShared) {
  std::shared_ptr<StateStore> store = new_state_store();
  EXPECT_EQ(store->journal_len(), 0u);
  EXPECT_TRUE(store->store_keys().empty());
  EXPECT_EQ(store->journal_path(), std::nullopt);
}

}  // namespace
}  // namespace kiv::state
