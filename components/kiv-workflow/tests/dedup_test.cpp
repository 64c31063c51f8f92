// The seen-set store: hashing, the file's exact text, expiry, the lock wait and racing writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/workflow/dedup.hpp"
#include "run_fixtures.hpp"

namespace kiv::workflow {
namespace dedup_test {

using kiv::json::Value;
namespace fs = std::filesystem;

// Returned by value, because the parsed document is a temporary that ends with this statement.
std::vector<Value> values(std::string_view array) { return kiv::json::parse(array).as_array(); }

kiv::json::Timestamp at_time(std::string_view text) { return kiv::json::parse_rfc3339(text); }

// Runs the filter to its end on the caller's behalf with default options. `now` is a parameter, so
// stamps and expiry depend on the test's own times and not on the system clock.
std::vector<Value> filter(const fs::path& path, std::string_view items, kiv::json::Timestamp now,
                          std::optional<std::uint64_t> ttl = std::nullopt, std::vector<std::string> fields = {}) {
  return kiv::testing::run(filter_unseen(path, values(items), std::move(fields), now, ttl, FilterOptions{}));
}

TEST(DedupStore, HashesTheCanonicalTextOfTheItemOrOfItsFields) {
  struct Case {
    std::string a, b;
    std::vector<std::string> fields;
    bool same;
  };
  // Member order does not matter, and with fields given only those count. An absent field hashes
  // like a null one, so {"v":2} and {"id":null} are the same item by `id`. Without fields, 1 and
  // 1.0 stay different because their canonical texts differ.
  const Case cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})", {}, true},
      {R"({"id":1,"v":2})", R"({"id":1,"v":3})", {"id"}, true},
      {R"({"v":2})", R"({"id":null})", {"id", "id"}, true},
      {R"("text")", R"(5)", {"id"}, true},  // not objects: every field null
      {R"({"n":1})", R"({"n":1.0})", {}, false},
  };
  for (const Case& c : cases) {
    // Compares the two hashes with each other and then the outcome with `same`, so one table
    // covers both equal and unequal pairs.
    EXPECT_EQ(item_hash(kiv::json::parse(c.a), c.fields) == item_hash(kiv::json::parse(c.b), c.fields), c.same)
        << c.a << " " << c.b;
  }
  EXPECT_EQ(canonical_json(kiv::json::parse(R"({"b":1,"a":"x"})")), R"({"a":"x","b":1})");
  // SHA-256 of the canonical text.
  EXPECT_EQ(item_hash(Value("a"), {}), "ac8d8342bbb2362d13f0a559a3621bb407011368895164b628a54f7fc33fc43c");
}

TEST(DedupStore, NamesFilesInsideItsDirectory) {
  // Letters, digits, `_` and `-` stay; other characters become one underscore each, so `../x`
  // cannot leave the directory. The replacement goes by character and not by byte: the two-byte é
  // gives a single underscore. An empty name becomes `default`.
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "___x"}, {"Inbox/Main", "Inbox_Main"}, {"a_b-C9", "a_b-C9"}, {"", "default"}, {"\xC3\xA9t\xC3\xA9", "_t_"},
  };
  for (const auto& [store, file] : cases) EXPECT_EQ(store_file_name(store), file) << store;
  kiv::testing::TempDir dir;
  // Neither `a` nor `a/b` exists yet. Asking for the path creates them, as the next check shows.
  EXPECT_EQ(seen_set_path(dir.path() / "a" / "b", "../x"), dir.path() / "a" / "b" / "___x.json");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
}

TEST(DedupStore, DefaultDirectoryFollowsHome) {
  {
    // The inner block ends this override before the next one begins.
    kiv::testing::ScopedEnv env("HOME", std::string("/h"));
    EXPECT_EQ(default_dedup_dir(), fs::path("/h/.kiv/workflow-dedup"));
  }
  // With neither HOME nor USERPROFILE to go by, the directory is relative to the working
  // directory.
  kiv::testing::ScopedEnv env({"HOME", "USERPROFILE"});
  EXPECT_EQ(default_dedup_dir(), fs::path(".kiv/workflow-dedup"));
}

TEST(DedupStore, RecordsNewItemsAndWritesTheFileByteForByte) {
  kiv::testing::TempDir dir;
  const fs::path path = dir.path() / "s.json";
  const auto now = at_time("2025-01-02T03:04:05.5Z");
  // The second A is dropped although the store was empty at the start: an item counts as seen from
  // its first place in the same batch.
  EXPECT_EQ(filter(path, R"(["A","B","A"])", now), values(R"(["A","B"])"));
  const std::string text = base::read_file(path);
  const std::string a = item_hash(Value("A"), {}), b = item_hash(Value("B"), {});
  // The file lists hashes in ascending order. std::minmax returns references here, which is fine
  // because `a` and `b` are named variables that outlive them.
  const auto [first, second] = std::minmax(a, b);
  EXPECT_EQ(text, "{\n  \"hashes\": {\n    \"" + first + "\": \"2025-01-02T03:04:05.500+00:00\",\n    \"" + second +
                      "\": \"2025-01-02T03:04:05.500+00:00\"\n  }\n}");
  EXPECT_TRUE(fs::exists(dir.path() / "s.json.lock"));
  // Nothing new: the file is not rewritten.
  const auto written = fs::last_write_time(path);
  // Moves the file's time back one hour, so that a rewrite would show even where file times are
  // coarse.
  fs::last_write_time(path, written - std::chrono::hours(1));
  EXPECT_TRUE(filter(path, R"(["B","A"])", now).empty());
  EXPECT_EQ(fs::last_write_time(path), written - std::chrono::hours(1));
  EXPECT_EQ(seen_set_text(SeenSet{}), "{\n  \"hashes\": {}\n}");
  // No items and no store: no file.
  EXPECT_TRUE(filter(dir.path() / "empty.json", "[]", now).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "empty.json"));
}

TEST(DedupStore, TheStoreAndItsLockAreOwnerOnlyAlsoOverAnOlderOpenFile) {
  kiv::testing::TempDir dir;
  // Under umask 022 a plainly created file would be readable by group and others, so owner-only
  // modes show that the store sets them itself. The umask belongs to the whole process and is put
  // back at the end.
  const mode_t umask_before = ::umask(022);
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  const fs::path path = dir.path() / "s.json";
  const auto now = at_time("2025-01-02T03:04:05Z");
  EXPECT_EQ(filter(path, R"(["A"])", now).size(), 1u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_only);
  EXPECT_EQ(fs::status(dir.path() / "s.json.lock").permissions() & fs::perms::all, owner_only);
  // Opens the file up to 0644. The next call must bring a new item, B, because a call with nothing
  // new does not write and would leave the wide mode in place.
  fs::permissions(path, owner_only | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(filter(path, R"(["B"])", now).size(), 1u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_only);
  ::umask(umask_before);
}

TEST(DedupStore, ExpiresEntriesOlderThanTheWindow) {
  kiv::testing::TempDir dir;
  const fs::path path = dir.path() / "s.json";
  const std::string a = item_hash(Value("A"), {}), b = item_hash(Value("B"), {}), c = item_hash(Value("C"), {});
  // Both ways of writing UTC, `Z` and `+00:00`, have to read.
  base::write_file_atomic(path, "{\"hashes\":{\"" + a + "\":\"2025-01-01T00:00:00Z\",\"" + b +
                                    "\":\"2025-01-01T00:00:01+00:00\",\"" + c + "\":\"not a time\"}}");
  const auto now = at_time("2025-01-01T00:01:01Z");
  // A was recorded 61 s ago, B exactly 60 s ago, C's time does not read.
  EXPECT_EQ(filter(path, R"(["A","B","C"])", now, 60), values(R"(["A"])"));
  // An entry expires when its age is greater than the window: A at 61 s is dropped and passes
  // again, B at exactly 60 s stays. An entry whose time does not read is kept, so C still counts
  // as seen.
  const SeenSet set = read_seen_set(base::read_file(path));
  EXPECT_EQ(set.hashes.at(a), "2025-01-01T00:01:01+00:00");
  EXPECT_EQ(set.hashes.at(c), "not a time");
  // A window of 0 forgets everything; a window too large for the clock forgets nothing.
  EXPECT_EQ(filter(path, R"(["A","B","B"])", now, 0), values(R"(["B"])"));  // A was just stamped "now"
  // The call before left both A and B recorded, so an empty result means that neither was
  // forgotten.
  EXPECT_TRUE(filter(path, R"(["A","B"])", now, UINT64_MAX).empty());
}

TEST(DedupStore, ACorruptStoreFailsAndStaysUntouched) {
  kiv::testing::TempDir dir;
  const fs::path path = dir.path() / "s.json";
  // Broken syntax, a time that is not a string, and a duplicate member. Each must fail: starting
  // over with an empty set would pass every item seen before once more.
  for (const std::string corrupt : {"{not json", R"({"hashes":{"h":1}})", R"({"hashes":{},"hashes":{}})"}) {
    base::write_file_atomic(path, corrupt);
    EXPECT_THROW(filter(path, R"(["A"])", kiv::json::now()), std::runtime_error) << corrupt;
    EXPECT_EQ(base::read_file(path), corrupt);
  }
  // This one is valid: it is the array form of the record, with an empty map as its single
  // element.
  base::write_file_atomic(path, "[{}]");
  EXPECT_EQ(filter(path, R"(["A"])", kiv::json::now()).size(), 1u);
}

TEST(DedupStore, ALockHeldElsewhereEndsTheWaitAtTheLimit) {
  kiv::testing::TempDir dir;
  const fs::path path = dir.path() / "s.json";
  // Held to the end of the test, so the filter has no chance to get the lock.
  base::FileLock held = base::FileLock::acquire(dir.path() / "s.json.lock");
  base::ManualClock clock;
  auto waiting = kiv::testing::start(
      filter_unseen(path, values(R"(["A"])"), {}, kiv::json::now(), std::nullopt,
                    FilterOptions{&clock, std::chrono::seconds(30)}));
  // Each pass waits up to 1 ms of real time and moves the clock 20 ms, so the 30 s limit is
  // reached after about 1500 passes; 2000 passes make 40 s. Small steps are used because the
  // filter runs alongside and may begin its wait at any moment.
  for (int i = 0; i < 2000 && waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
    clock.advance(std::chrono::milliseconds(20));
  }
  try {
    waiting.get();
    // Not fatal, so the check that no store was written still runs.
    ADD_FAILURE() << "the wait should have timed out";
  } catch (const base::FileError& e) {
    EXPECT_EQ(std::string(e.what()), "timed out waiting for lock on file '" + (dir.path() / "s.json.lock").string() + "'");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(DedupStore, ConcurrentStepsOnOneStoreNeverPassAnItemTwice) {
  kiv::testing::TempDir dir;
  WorkflowEngine engine = testing::echo_engine();
  // Sends the store to the temporary directory instead of the default one under the home
  // directory.
  engine.dedup_dir = dir.path();
  const std::string step = R"({"type":"dedup","items_from":"xs","into":"new","store":"race"})";
  const StageStep parsed = kiv::json::read<StageStep>(step);
  std::string items = "[";
  for (int i = 0; i < 50; ++i) items += (i ? "," : "") + std::to_string(i);
  const WorkflowState state = testing::state_of(R"({"xs":)" + items + "]}");
  std::vector<std::future<StepResult>> runs;
  // Six runs offer the same 50 items to one store. The engine, state and step are declared before
  // the futures, so they outlive them.
  for (int i = 0; i < 6; ++i) runs.push_back(kiv::testing::start(execute_step(engine, state, "d", parsed)));
  std::multiset<std::string> passed;
  for (auto& run : runs) {
    StepResult result = run.get();
    ASSERT_TRUE(result.has_value());
    for (const Value& v : result.value().state_updates.at("new").as_array()) {
      passed.insert(kiv::json::to_string(v));
    }
  }
  // The multiset keeps repeats. 50 entries, all different, mean that each item got through exactly
  // one of the six runs: none twice and none lost.
  EXPECT_EQ(passed.size(), 50u);
  EXPECT_EQ(std::set<std::string>(passed.begin(), passed.end()).size(), 50u);
}

}  // namespace
}  // namespace kiv::workflow
