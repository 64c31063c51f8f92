/*
 * Exercises the read ledger directly, with plain strings standing in for file contents, so no tool
 * runs and no file is touched. A set of ledgers hands out one ledger per session id; a read is
 * recorded there, and its status comes from comparing that record with the text passed in later.
 * Paths are reduced to a lexical key first, so different spellings can meet in one record and one
 * lock. Records stay within a session, while mutation locks are shared by all ledgers of the set.
 */
#include "kiv/engine/tools/read_ledger.hpp"

#include <gtest/gtest.h>

#include "kiv/json/siphash.hpp"

namespace kiv::engine {
namespace read_ledger_test {

// "." parts, repeated slashes and a trailing slash are dropped, so "./a//b/" becomes "a/b", and a
// path with nothing left becomes ".". ".." is kept, because with a symbolic link in the path,
// removing "dir/.." could name a different file.
TEST(LedgerPathKey, NormalisesLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"./a//b/", "a/b"},     {"a/b", "a/b"},         {"/x/../y", "/x/../y"},
      {"", "."},              {".", "."},             {"./", "."},
      {"/", "/"},             {"dir/./file", "dir/file"}, {"dir/../dir/file", "dir/../dir/file"},
      {"//a///b", "/a/b"},    {"../a", "../a"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(ledger_path_key(path), key) << path;
}

TEST(ReadLedger, StatusFollowsTheRecordedRead) {
  auto ledgers = new_read_ledgers();
  auto ledger = ledger_for_session(*ledgers, "s1");
  const std::string text = "one\ntwo\n";

  EXPECT_EQ(read_status(*ledger, "f.txt", text), ReadStatus::never_read);
  record_read(*ledger, "f.txt", text, true);
  EXPECT_EQ(read_status(*ledger, "f.txt", text), ReadStatus::current);
  // Asking for the status does not update the record, so the original text would still be current
  // after this.
  EXPECT_EQ(read_status(*ledger, "f.txt", "one\ntwo\nthree\n"), ReadStatus::changed);

  // A later partial read replaces the full one.
  record_read(*ledger, "./f.txt", text, false);
  // "./f.txt" and "f.txt" share one key, which is why the read above replaced the earlier record.
  // The latest read counts, even when it covers less than the one before.
  EXPECT_EQ(read_status(*ledger, "f.txt", text), ReadStatus::partial);
  // A partial read followed by a change is "changed", not "partial".
  EXPECT_EQ(read_status(*ledger, "f.txt", "other"), ReadStatus::changed);

  // An empty file read in full.
  record_read(*ledger, "empty", "", true);
  EXPECT_EQ(read_status(*ledger, "empty", ""), ReadStatus::current);

  const auto record = ledger->record_for("f.txt");
  ASSERT_TRUE(record);
  // The record keeps a digest of the text and whether the read was full.
  EXPECT_EQ(record->digest, json::content_digest(text));
  EXPECT_FALSE(record->full);
}

TEST(ReadLedger, SessionsKeepSeparateRecords) {
  auto ledgers = new_read_ledgers();
  auto a = ledger_for_session(*ledgers, "a");
  auto b = ledger_for_session(*ledgers, "b");
  record_read(*a, "f", "x", true);
  EXPECT_EQ(read_status(*a, "f", "x"), ReadStatus::current);
  EXPECT_EQ(read_status(*b, "f", "x"), ReadStatus::never_read);

  // The same id yields the same ledger object, not an equal copy; without that, a session's reads
  // would be lost between calls.
  EXPECT_EQ(ledger_for_session(*ledgers, "a"), a);
  EXPECT_EQ(ledger_for_session(*ledgers, std::nullopt), ledgers->default_ledger);
  // The empty text is a session id like any other, not the default ledger.
  EXPECT_NE(ledger_for_session(*ledgers, ""), ledgers->default_ledger);
  EXPECT_EQ(ledger_for_session(*ledgers, ""), ledger_for_session(*ledgers, ""));
}

TEST(ReadLedger, MutationLocksAreSharedAcrossSessionsByPathKey) {
  auto ledgers = new_read_ledgers();
  auto a = ledger_for_session(*ledgers, "a");
  auto b = ledger_for_session(*ledgers, "b");
  const auto lock = mutation_lock_for(*a, "dir/./file");
  EXPECT_EQ(mutation_lock_for(*b, "dir/file"), lock);
  EXPECT_EQ(mutation_lock_for(*ledgers->default_ledger, "dir/file"), lock);
  // ".." stays in the key, so this spelling has a lock of its own.
  EXPECT_NE(mutation_lock_for(*b, "dir/../dir/file"), lock);

  // Held by one session, the path's lock is not free for another.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  // try_lock returns at once instead of waiting, so the test can check for contention from a
  // single thread.
  EXPECT_FALSE(mutation_lock_for(*b, "dir/file")->try_lock());
  held->unlock();
  EXPECT_TRUE(mutation_lock_for(*b, "dir/file")->try_lock());
}

// The second argument is a phrase that must read well before " it", such as "overwriting" or
// "replacing every occurrence in".
TEST(ReadLedger, RefusalTexts) {
  EXPECT_EQ(must_read_first_message("/w/a.txt", "overwriting"),
            "you must read '/w/a.txt' before overwriting it \u2014 call read_file first");
  EXPECT_EQ(must_read_full_message("/w/a.txt", "replacing every occurrence in"),
            "you must read the full current content of '/w/a.txt' before replacing every "
            "occurrence in it \u2014 call read_file without offset or limit first");
  EXPECT_EQ(changed_since_read_message("/w/a.txt"),
            "'/w/a.txt' changed since you last read it \u2014 re-read it and retry");
}

}  // namespace
}  // namespace kiv::engine
