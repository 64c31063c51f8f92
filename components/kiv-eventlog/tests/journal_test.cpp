/*
 * Drives an event log and its journal writer against real files in a temporary directory and
 * compares what reaches the disk with the events held in memory. Lines pass from the log to a
 * writer thread that does the file work, so a test that needs the finished file keeps the log in
 * an inner block and reads only after leaving it. Compaction can be checked while the log still
 * lives, because the file is complete when the call returns. Warnings from failed opens and
 * compactions land in a capturing collector shared through the fixture.
 */
#include "kiv/eventlog/journal.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/eventlog/event_log.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace kiv::eventlog {
namespace journal_test {

using kiv::base::diag::CaptureCollector;
using kiv::base::diag::ScopedCollector;
using kiv::json::Value;
using kiv::testing::slurp;
using kiv::testing::TempDir;
using testing::ts;
using namespace std::chrono_literals;

// Warnings are looked up by these texts. If the wording changes on one side only, the wait loops
// run their full 200 rounds of 5 ms and the count checks fail.
constexpr std::string_view kOpenWarning =
    "kiv-eventlog: cannot open journal file \u2014 events for this log will not be persisted";
constexpr std::string_view kCompactionWarning =
    "kiv-eventlog: journal compaction failed \u2014 journal keeps growing until the next successful compaction";

// A file that does not end in a newline is reported as a failure, yet its complete lines are still
// returned, so the caller's own checks run too.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  const kiv::base::LinesRead r = kiv::base::read_lines(path);
  EXPECT_EQ(r.partial_tail, "") << path;
  return r.lines;
}

std::vector<std::string> json_lines(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(kiv::json::write(e));
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // Appends the events numbered `first` to `first + n - 1`: append(log, 1, 5) adds only e5. The
  // clock moves 1 ms after each one, so they are appended at different times.
  void append(EventLog& log, int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      log.append_event(EventKind::state_changed, "e" + std::to_string(i), "p", {{"i", i}});
      clock.advance(1ms);
    }
  }

  // Declaration order matters: `journal` is built from `dir` and `scoped` from `capture`, so each
  // must follow the member it uses.
  TempDir dir;
  std::filesystem::path journal = dir / "events.jsonl";
  kiv::base::ManualClock clock{ts("2026-03-01T12:00:00Z")};
  std::shared_ptr<CaptureCollector> capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped{capture};
};

// Attaching alone leaves the disk untouched; the file comes into being with the first line.
TEST_F(JournalTest, WriterWithoutLinesCreatesNoFile) {
  { EventLog log(clock); log.attach_journal(journal); }
  EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST_F(JournalTest, DroppingTheLogWritesEveryLineInOrder) {
  std::vector<Event> appended;
  {
    EventLog log(clock);
    log.set_hash_chaining(true);
    log.attach_journal(journal);
    append(log, 3);
    // Copied out here because the log no longer exists when the file is read.
    appended = log.events();
    EXPECT_EQ(log.journal_lines(), 3u);
  }
  const std::string text = slurp(journal);
  EXPECT_EQ(text, json_lines(appended)[0] + "\n" + json_lines(appended)[1] + "\n" + json_lines(appended)[2] + "\n");
  EXPECT_EQ(read_events_jsonl(text).events, appended);

  // The file is private to its owner.
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  // The mask picks the group and other bits: mode 0600 gives 0 and passes, 0644 gives 044 and
  // fails.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(JournalTest, ExistingJournalIsAppendedTo) {
  { std::ofstream(journal) << "{\"kind\":\"state_changed\"}\n"; }
  {
    EventLog log(clock);
    // The second argument is the number of lines the file already holds. The log adds it to its
    // count as given and does not check it against the file.
    log.attach_journal(journal, 1);
    append(log, 1);
  }
  const auto lines = lines_of(journal);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"kind\":\"state_changed\"}");
}

TEST_F(JournalTest, UnopenableJournalWarnsOnceAndDropsLines) {
  const auto missing = dir / "no-such-dir" / "events.jsonl";
  {
    EventLog log(clock);
    log.attach_journal(missing);
    append(log, 1);
    // Let the writer meet the first line on its own before more arrive.
    for (int i = 0; i < 200 && capture->events_with_message(kOpenWarning).empty(); ++i)
      std::this_thread::sleep_for(5ms);
    // These lines arrive after the warning has been logged, so finding one warning at the end
    // shows that later lines do not repeat it.
    append(log, 3, 1);
    // The count covers lines handed to the writer, not lines on disk: all four are counted
    // although none is written.
    EXPECT_EQ(log.journal_lines(), 4u);
  }
  const auto warnings = capture->events_with_message(kOpenWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "kiv_eventlog");
  EXPECT_EQ(warnings[0].level, kiv::base::diag::Level::warn);
  EXPECT_EQ(warnings[0].field_text("path"), missing.string());
  EXPECT_TRUE(warnings[0].field_text("error").has_value());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The error text quotes a path too long to open by its start and length; the path field has it whole.
TEST_F(JournalTest, ALongPathIsQuotedByAnExcerpt) {
  const auto long_path = dir / std::string(2'000'000, 'j');
  {
    EventLog log(clock);
    log.attach_journal(long_path);
    append(log, 1);
    for (int i = 0; i < 200 && capture->events_with_message(kOpenWarning).empty(); ++i)
      std::this_thread::sleep_for(5ms);
  }
  const auto warnings = capture->events_with_message(kOpenWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("path"), long_path.string());
  // The size is that of the whole path, directory included: a 20-byte directory, a slash and the
  // name make 20 + 1 + 2000000 = 2000021 bytes. The excerpt likewise starts at the directory, not
  // at the file name.
  EXPECT_EQ(warnings[0].field_text("error"),
            "failed to open file for appending '" + long_path.string().substr(0, 200) + "' (first 200 of " +
                std::to_string(long_path.string().size()) + " bytes): File name too long");
}

TEST_F(JournalTest, CompactionKeepsExactlyTheEventsInMemory) {
  Event last;
  {
    EventLog log(clock);
    log.set_hash_chaining(true);
    // Keeps three events in memory: after five appends e0 and e1 are gone from the log, while the
    // journal still holds all five lines until it is compacted.
    log.set_retention(RetentionPolicy{3, std::nullopt});
    log.attach_journal(journal);
    append(log, 5);
    EXPECT_EQ(log.journal_lines(), 5u);  // 2 stale lines: far below the threshold

    ASSERT_TRUE(log.compact_journal());
    EXPECT_EQ(log.journal_lines(), 3u);
    EXPECT_EQ(lines_of(journal), json_lines(log.events()));
    EXPECT_FALSE(std::filesystem::exists(dir / "events.compact-tmp"));

    // The new writer appends after the compacted lines.
    append(log, 1, 5);
    // Memory now holds e3 to e5, but the file has e2 to e5, since dropping an event does not
    // remove its line. Hence four events below, starting with e2.
    last = log.events().back();
  }
  const auto events = read_events_jsonl(slurp(journal)).events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].action_id, "e2");
  EXPECT_EQ(events[3], last);
}

TEST_F(JournalTest, CompactionReplacesAStaleTemporaryFileWithoutFollowingIt) {
  const auto temp = dir / "events.compact-tmp";
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "keep me\n"; }
  // If compaction opened the temporary path through this link, it would overwrite the victim file;
  // the link itself has to be replaced.
  std::filesystem::create_symlink(victim, temp);
  {
    EventLog log(clock);
    log.set_retention(RetentionPolicy{2, std::nullopt});
    log.attach_journal(journal);
    append(log, 3);
    ASSERT_TRUE(log.compact_journal());
    EXPECT_EQ(lines_of(journal), json_lines(log.events()));
  }
  EXPECT_EQ(slurp(victim), "keep me\n");
  // symlink_status looks at the link itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(JournalTest, CompactionWithoutJournalDoesNothing) {
  EventLog log(clock);
  append(log, 2);
  // False without a warning means there was nothing to compact; a failed compaction also returns
  // false but logs one.
  EXPECT_FALSE(log.compact_journal());
  EXPECT_TRUE(capture->events().empty());
}

// Only the last extension is replaced, so a.b.log keeps its ".b", and a name that merely starts
// with a dot counts as having none. The result stays in the journal's directory, as a rename needs
// both paths on one file system.
TEST(CompactionTempPathTest, ReplacesOrAddsTheExtension) {
  struct Case {
    std::string_view journal, temp;
  };
  for (const Case& c : {Case{"/d/events.jsonl", "/d/events.compact-tmp"}, Case{"/d/journal", "/d/journal.compact-tmp"},
                        Case{"/d/.journal", "/d/.journal.compact-tmp"}, Case{"/d/a.b.log", "/d/a.b.compact-tmp"},
                        Case{"rel.jsonl", "rel.compact-tmp"}}) {
    EXPECT_EQ(compaction_temp_path(c.journal), std::filesystem::path(c.temp)) << c.journal;
  }
}

// Retention-triggered compaction needs at least 1024 stale lines that make up at least a
// quarter of the journal. The log is given `preexisting` lines, then keeps `keep` events of
// keep + 1 appended, so that journal_lines ends at preexisting + keep + 1.
struct ThresholdCase {
  std::uint64_t keep;
  // Only a number given to the log; no such lines are put in the file. An uncompacted file
  // therefore ends with keep + 1 lines, not with journal_lines.
  std::uint64_t preexisting;
  bool compacts;
};

class CompactionThresholdTest : public JournalTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(CompactionThresholdTest, CompactsOnlyPastBothBounds) {
  const ThresholdCase c = GetParam();
  {
    EventLog log(clock);
    log.set_retention(RetentionPolicy{c.keep, std::nullopt});
    log.attach_journal(journal, c.preexisting);
    // Only the last append makes retention drop an event, and only then are the bounds tested.
    // With 10000 and 3332, the first append already leaves 3332 of 3333 lines stale, yet nothing
    // is compacted.
    append(log, static_cast<int>(c.keep + 1));
    EXPECT_EQ(log.event_count(), c.keep);
    EXPECT_EQ(log.journal_lines(), c.compacts ? c.keep : c.preexisting + c.keep + 1);
  }
  EXPECT_EQ(lines_of(journal).size(), c.compacts ? c.keep : c.keep + 1);
}

// Each pair straddles one bound. 1023 stale of 2023 is well over a quarter but one short of 1024.
// 3333 stale of 13333 is enough lines, but 4 * 3333 = 13332 falls one short of a quarter; 4 * 3334
// = 13336 passes 13334.
INSTANTIATE_TEST_SUITE_P(Bounds, CompactionThresholdTest,
                         ::testing::Values(ThresholdCase{1000, 1022, false},   // 2023 lines, 1023 stale
                                           ThresholdCase{1000, 1023, true},    // 2024 lines, 1024 stale
                                           ThresholdCase{10000, 3332, false},  // 13333 lines, 3333 stale
                                           ThresholdCase{10000, 3333, true})); // 13334 lines, 3334 stale

TEST_F(JournalTest, FailedRenameLeavesEverythingAsItWas) {
  // A directory in the journal's place cannot be replaced by the rewritten file.
  std::filesystem::create_directory(journal);
  EventLog log(clock);
  log.set_retention(RetentionPolicy{2, std::nullopt});
  log.attach_journal(journal, 10);
  append(log, 3);
  EXPECT_EQ(log.journal_lines(), 13u);

  EXPECT_FALSE(log.compact_journal());
  EXPECT_EQ(log.journal_lines(), 13u);
  EXPECT_TRUE(std::filesystem::is_directory(journal));
  // The rewrite got as far as the temporary file, which must be removed again when the rename
  // fails.
  EXPECT_FALSE(std::filesystem::exists(dir / "events.compact-tmp"));
  const auto warnings = capture->events_with_message(kCompactionWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("path"), journal.string());
  EXPECT_TRUE(warnings[0].field_text("error").has_value());
}

TEST_F(JournalTest, FailedCompactionKeepsTheJournalGrowing) {
  // A non-empty directory where the temporary file belongs makes the rewrite fail.
  std::filesystem::create_directories(dir / "events.compact-tmp" / "x");
  {
    EventLog log(clock);
    log.set_retention(RetentionPolicy{2, std::nullopt});
    log.attach_journal(journal);
    append(log, 3);
    EXPECT_FALSE(log.compact_journal());
    EXPECT_EQ(log.journal_lines(), 3u);
    // Compaction replaces the writer even when it fails, so this append shows that the log is
    // still connected to its journal.
    append(log, 1, 3);
  }
  EXPECT_EQ(capture->events_with_message(kCompactionWarning).size(), 1u);
  // The old lines stay and the next event reached the journal through the new writer.
  const auto events = read_events_jsonl(slurp(journal)).events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].action_id, "e3");
  EXPECT_TRUE(std::filesystem::exists(dir / "events.compact-tmp" / "x"));
}

// A journal whose last line was cut in mid-write (the process died) reads back without the
// broken line and without losing the lines before it; a later writer keeps its own lines whole.
TEST_F(JournalTest, CutLastLineLosesOnlyItself) {
  std::vector<Event> first;
  {
    EventLog log(clock);
    log.set_hash_chaining(true);
    log.attach_journal(journal);
    append(log, 3);
    first = log.events();
  }
  const std::string full = slurp(journal);
  // Removes the final newline and the last 11 bytes of the third line, which leaves that line
  // without its closing brace.
  std::filesystem::resize_file(journal, full.size() - 12);

  kiv::base::LinesRead raw = kiv::base::read_lines(journal);
  EXPECT_EQ(raw.lines.size(), 2u);
  EXPECT_FALSE(raw.partial_tail.empty());
  EventsRead back = read_events_jsonl(slurp(journal));
  EXPECT_EQ(back.parse_errors, 1u);
  EXPECT_EQ(back.events, std::vector<Event>(first.begin(), first.begin() + 2));

  Event later;
  {
    EventLog log(clock);
    log.attach_journal(journal, 3);
    log.append_event(EventKind::action_failed, "after", std::nullopt, {{"error", "x"}});
    later = log.events().back();
  }
  back = read_events_jsonl(slurp(journal));
  // Still one error: the broken tail is ended with a newline before the new line is written.
  // Joined to the tail, the new event would be unreadable as well.
  EXPECT_EQ(back.parse_errors, 1u);
  ASSERT_EQ(back.events.size(), 3u);
  EXPECT_EQ(back.events[0], first[0]);
  EXPECT_EQ(back.events[1], first[1]);
  EXPECT_EQ(back.events[2], later);
  EXPECT_EQ(kiv::base::read_lines(journal).partial_tail, "");
}

TEST(JournalWriterTest, StopIsIdempotentAndEmptyWritersDropLines) {
  TempDir dir;
  JournalWriter writer = spawn_journal_writer(dir / "j");
  EXPECT_TRUE(writer.has_sender());
  EXPECT_TRUE(writer.has_thread());
  EXPECT_TRUE(writer.send("{\"kind\":\"state_changed\"}"));
  // Stopping waits until the lines already sent are written, which is why the file can be read
  // below without polling.
  stop_journal_writer(writer);
  EXPECT_FALSE(writer.has_sender());
  EXPECT_FALSE(writer.has_thread());
  stop_journal_writer(writer);
  EXPECT_FALSE(writer.send("late"));
  EXPECT_EQ(slurp(dir / "j"), "{\"kind\":\"state_changed\"}\n");

  JournalWriter empty;
  EXPECT_FALSE(empty.send("x"));
  // A writer that was never spawned has no thread to wait for, and stopping it must simply return.
  empty.stop();
}

TEST(JournalWriterTest, ThreadNameFitsTheSystemLimit) {
  TempDir dir;
  JournalWriter writer = spawn_journal_writer(dir / "j");
  bool found = false;
  // The new thread may not carry its name yet when spawning returns, so the search is repeated for
  // about a second.
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name = slurp(task.path() / "comm");
      // The kernel ends the text in comm with a newline, which would make the comparison fail.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      found = found || name == kJournalThreadName;
    }
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found);
  // Linux keeps thread names in 16 bytes including the terminating zero, so 15 characters are the
  // most that fit.
  EXPECT_LE(std::string_view(kJournalThreadName).size(), 15u);
}

}  // namespace
}  // namespace kiv::eventlog
