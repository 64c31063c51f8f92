/*
 * Follows model calls from the moment a trace is opened to the ledger line and the saved profile
 * they end in. A new trace waits in pending; a failure completes it at once, while a success stays
 * there until a sweep moves it on. Completed traces queue up until they are drained for the
 * ledger, and the per-model statistics are saved separately, guarded by a dirty flag. Time comes
 * from a manual clock, so ages, cooldowns and save intervals are stepped exactly instead of waited
 * for.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/outcome/outcome_tracker.hpp"
#include "kiv/json/value.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace outcome_tracker_test {

using namespace std::chrono_literals;
using kiv::base::ManualClock;

// 2025-01-01T00:00:00Z, the manual clock's default start.
constexpr std::uint64_t kStart = 1735689600;

struct TrackerTest : ::testing::Test {
  ManualClock clock;
  // The clock must be declared before the tracker: members are built in declaration order, and the
  // tracker is constructed from the clock. Each test gets a new pair, so trace numbers start at 1.
  OutcomeTracker tracker{clock};
};

// The id joins the start second and a running number, which keeps two traces opened in the same
// second apart.
TEST_F(TrackerTest, TraceIdsCountFromOneWithinTheSecond) {
  const std::string a = tracker.new_trace_id("m", TaskType::code, "why");
  const std::string b = tracker.new_trace_id("m", TaskType::code, "why");
  EXPECT_EQ(a, "t-" + std::to_string(kStart) + "-1");
  EXPECT_EQ(b, "t-" + std::to_string(kStart) + "-2");
  EXPECT_EQ(tracker.pending().at(a).started_at, kStart);
  EXPECT_EQ(tracker.pending().at(a).task, TaskType::code);
}

TEST_F(TrackerTest, SuccessFillsTheTraceAndCountsTheCall) {
  const std::string id = tracker.new_trace_id("m", TaskType::generate, "r");
  // The numbers are latency, input, output, cache read and cache creation tokens, in that order.
  // They are all different so that a swapped pair would show in the totals below.
  tracker.record_model_success(id, 400, 10, 20, 3, 4);
  clock.advance(1s);
  const std::string id2 = tracker.new_trace_id("m", TaskType::generate, "r");
  tracker.record_model_success(id2, 800, 1, 0, 0, 0);  // no output: recorded, no success

  const ModelOutcomeStats& s = tracker.profiles().at("m");
  EXPECT_EQ(s.total_calls, 2u);
  EXPECT_EQ(s.success_count, 1u);
  EXPECT_EQ(s.total_latency_ms, 1200u);
  EXPECT_EQ(s.total_input_tokens, 11u);
  EXPECT_EQ(s.total_output_tokens, 20u);
  EXPECT_EQ(s.total_cache_read_input_tokens, 3u);
  EXPECT_EQ(s.total_cache_creation_input_tokens, 4u);
  EXPECT_DOUBLE_EQ(s.ema_quality, 0.5);  // a success does not raise it
  // The time is that of the latest recorded call, one second after the start, not that of the
  // first.
  EXPECT_EQ(s.updated_at, kStart + 1);
  const TaskOutcomeStats* ts = task_stats_for(s, TaskType::generate);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->calls, 2u);
  EXPECT_EQ(ts->successes, 1u);
  // The average covers both calls, (400 + 800) / 2 = 600, including the one that produced no
  // output and did not count as a success.
  EXPECT_DOUBLE_EQ(ts->avg_latency_ms, 600.0);
  // Both traces are still pending after being recorded: a success does not move its trace to the
  // completed queue.
  EXPECT_TRUE(tracker.pending().at(id).success);
  EXPECT_FALSE(tracker.pending().at(id2).success);
  EXPECT_TRUE(tracker.dirty());
  EXPECT_EQ(task_stats_for(s, TaskType::code), nullptr);
}

// An id that was not issued must not create a profile, a queue entry or a reason to save,
// whichever of the three recording calls receives it.
TEST_F(TrackerTest, UnknownTraceIdsChangeNothing) {
  tracker.record_model_success("t-0-9", 1, 1, 1, 0, 0);
  tracker.record_model_failure("t-0-9", "boom");
  tracker.record_unattributed_outcome("t-0-9", "boom");
  EXPECT_TRUE(tracker.profiles().empty());
  EXPECT_TRUE(tracker.completed().empty());
  EXPECT_FALSE(tracker.dirty());
}

TEST_F(TrackerTest, FailureClassesMoveQualityAsStated) {
  // Three classes are told apart. A rate limit drops the model to 0.05 and starts a cooldown, but
  // the trace itself gets no quality. A bad answer moves 0.5 to 0.4 and marks the trace 0.0.
  // Transport, credential, request and timeout errors count as failures without touching quality.
  // Letter case matters for RESOURCE_EXHAUSTED: the lower-case form is treated as a bad answer.
  const struct {
    const char* error;
    double model_quality;       // from the start value 0.5
    double task_quality;        // from a fresh task entry (0.0)
    std::uint64_t observations; // quality_observations afterwards
    bool rate_limited;
    std::optional<double> record_quality;
  } cases[] = {
      {"API returned 429 Too Many Requests", 0.05, 0.0, 1, true, std::nullopt},
      {"quota RESOURCE_EXHAUSTED", 0.05, 0.0, 1, true, std::nullopt},
      {"quota resource_exhausted", 0.4, 0.0, 1, false, 0.0},
      {"the answer was nonsense", 0.4, 0.0, 1, false, 0.0},
      {"Connection reset by peer", 0.5, 0.0, 0, false, std::nullopt},
      {"INVALID API KEY supplied", 0.5, 0.0, 0, false, std::nullopt},
      {"400 Bad Request", 0.5, 0.0, 0, false, std::nullopt},
      {"request timed out", 0.5, 0.0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new tracker per case keeps the start value at 0.5 and one case's cooldown out of the next;
    // only the clock is shared.
    OutcomeTracker t(clock);
    const std::string id = t.new_trace_id("m", TaskType::code, "r");
    t.record_model_failure(id, c.error);
    const ModelOutcomeStats& s = t.profiles().at("m");
    EXPECT_EQ(s.total_calls, 1u);
    EXPECT_EQ(s.fail_count, 1u);
    EXPECT_NEAR(s.ema_quality, c.model_quality, 1e-12);
    EXPECT_EQ(s.quality_observations, c.observations);
    const TaskOutcomeStats& ts = *task_stats_for(s, TaskType::code);
    EXPECT_EQ(ts.failures, 1u);
    // The two levels count differently: the model's total_calls includes the failed call, while
    // the task's calls stays at 0 and only its failures rises.
    EXPECT_EQ(ts.calls, 0u);
    EXPECT_DOUBLE_EQ(ts.ema_quality, c.task_quality);
    EXPECT_EQ(ts.quality_observations, c.observations);
    EXPECT_EQ(t.is_rate_limited("m"), c.rate_limited);
    ASSERT_EQ(t.completed().size(), 1u);
    const InferenceTrace& rec = t.completed().front();
    EXPECT_EQ(rec.success, std::optional<bool>(false));
    EXPECT_EQ(rec.quality, c.record_quality);
    EXPECT_EQ(rec.error, std::optional<std::string>(c.error));
    // A failure completes its trace immediately, so no sweep is needed before it can be written.
    EXPECT_TRUE(t.pending().empty());
  }
}

TEST_F(TrackerTest, AStatusDecidesOverTheTextItCarries) {
  // The texts are chosen to mislead. "429 ms" inside a 404 must not start a cooldown, and
  // "unauthorized" inside a 422 must not excuse the model, so both count as one quality
  // observation. 401 and 503 are excused by their status. With no status the text decides, and
  // "connection refused" is excused as a transport error.
  const struct {
    const char* error;
    std::optional<std::uint16_t> status;
    bool rate_limited;
    std::uint64_t observations;
  } cases[] = {
      {"Zembrix chat failed: HTTP 404: retry after 429 ms", 404, false, 1},
      {"API returned 422: unauthorized tool name", 422, false, 1},
      {"transient remote failure after retries (status=Some(429)): API returned 429: {}", 429, true, 1},
      {"Zembrix chat failed: HTTP 401: {}", 401, false, 0},
      {"transient remote failure after retries (status=Some(503)): API returned 503: {}", 503, false, 0},
      {"transient remote failure after retries (status=None): connection refused", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    OutcomeTracker t(clock);
    t.record_model_failure(t.new_trace_id("m", TaskType::code, "r"), c.error, c.status);
    EXPECT_EQ(t.is_rate_limited("m"), c.rate_limited);
    EXPECT_EQ(t.profiles().at("m").quality_observations, c.observations);
    ASSERT_EQ(t.completed().size(), 1u);
    EXPECT_EQ(t.completed().front().error, std::optional<std::string>(c.error));
  }
}

TEST_F(TrackerTest, FailureWritesTheStatedLedgerLineInAPrivateFile) {
  test::TempDir home;
  const std::string id = tracker.new_trace_id("model-a", TaskType::code, "Code task → A");
  // Time passes between opening and failing so that the two times in the line differ: the id keeps
  // the start second, and the timestamp is the second of completion, five later.
  clock.advance(5s);
  tracker.record_model_failure(id, "the answer was nonsense");
  const std::filesystem::path ledger = home / ".kiv" / "outcome_ledger.jsonl";
  append_outcome_ledger(ledger, tracker.drain_completed_traces());
  // The whole line is compared, so member order and number format are fixed too. A quality of 0.0
  // is written because it is set, while the zero cache counts are left out.
  EXPECT_EQ(kiv::base::read_file(ledger),
            "{\"trace_id\":\"t-" + std::to_string(kStart) +
                "-1\",\"model_id\":\"model-a\",\"task\":\"code\",\"routing_reason\":\"Code task → "
                "A\",\"latency_ms\":0,\"input_tokens\":0,\"output_tokens\":0,\"success\":false,\"quality\":0.0,"
                "\"error\":\"the answer was nonsense\",\"timestamp\":" +
                std::to_string(kStart + 5) + "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  // The mask keeps only the permission bits of st_mode, without the file type. Reading and writing
  // must be open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tracker.completed().empty());
  append_outcome_ledger(home / "never" / "x.jsonl", {});  // nothing to write: no file
  EXPECT_FALSE(std::filesystem::exists(home / "never"));
}

// The trace is completed with its error but without a verdict: success and quality both stay
// unset. The model gets no profile, so an account problem cannot lower its standing or cause a
// save.
TEST_F(TrackerTest, UnattributedOutcomeTouchesNoStatistics) {
  const std::string id = tracker.new_trace_id("m", TaskType::generate, "r");
  tracker.record_unattributed_outcome(id, "account rejected");
  EXPECT_TRUE(tracker.profiles().empty());
  EXPECT_FALSE(tracker.dirty());
  ASSERT_EQ(tracker.completed().size(), 1u);
  EXPECT_EQ(tracker.completed().front().success, std::nullopt);
  EXPECT_EQ(tracker.completed().front().quality, std::nullopt);
  EXPECT_EQ(tracker.completed().front().error, std::optional<std::string>("account rejected"));
}

TEST_F(TrackerTest, RateLimitedEntriesExpireAfterTheCooldown) {
  // A cooldown of 60 seconds ends at exactly 60: the model is still limited after 59 and free one
  // second later. The limit is kept per model, and the text alone is enough to start it, as no
  // status is passed.
  OutcomeTracker t(clock, 60s);
  t.record_model_failure(t.new_trace_id("m", TaskType::generate, "r"), "HTTP 429");
  EXPECT_TRUE(t.is_rate_limited("m"));
  clock.advance(59s);
  EXPECT_TRUE(t.is_rate_limited("m"));
  clock.advance(1s);
  EXPECT_FALSE(t.is_rate_limited("m"));
  // A fresh rate limit starts a fresh cooldown.
  t.record_model_failure(t.new_trace_id("m", TaskType::generate, "r"), "HTTP 429");
  EXPECT_TRUE(t.is_rate_limited("m"));
  EXPECT_FALSE(t.is_rate_limited("other"));
}

TEST_F(TrackerTest, SweepDropsNeverCompletedTracesAndWritesSucceededOnes) {
  // Three fates are set up: one trace that is never recorded, one success with output, and one
  // recorded call whose output count is zero.
  const std::string never = tracker.new_trace_id("m", TaskType::generate, "r");
  const std::string ok = tracker.new_trace_id("m", TaskType::generate, "r");
  const std::string empty = tracker.new_trace_id("m", TaskType::generate, "r");
  tracker.record_model_success(ok, 120, 5, 7, 0, 0);
  tracker.record_model_success(empty, 90, 5, 0, 2, 0);
  clock.advance(300s);
  tracker.sweep_pending_traces(300);  // exactly 300 s old: not yet
  EXPECT_EQ(tracker.pending().size(), 3u);
  clock.advance(1s);
  // Opened at the moment of the sweep, this trace has age 0 and must be the only one left. The
  // other three are 301 seconds old, past the limit of 300.
  const std::string young = tracker.new_trace_id("m", TaskType::generate, "r");
  tracker.sweep_pending_traces(300);
  EXPECT_EQ(tracker.pending().size(), 1u);
  EXPECT_TRUE(tracker.pending().contains(young));
  EXPECT_FALSE(tracker.pending().contains(never));
  // The trace that was never recorded vanishes without an entry; the two recorded ones come out in
  // the order they were opened.
  const std::vector<InferenceTrace> out = tracker.drain_completed_traces();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].trace_id, ok);
  EXPECT_EQ(out[0].success, std::optional<bool>(true));
  EXPECT_EQ(out[0].latency_ms, 120u);
  // The timestamp is the time of the sweep, 301 seconds after the start, not the time the success
  // was recorded.
  EXPECT_EQ(out[0].timestamp, kStart + 301);
  EXPECT_EQ(out[1].trace_id, empty);
  EXPECT_EQ(out[1].success, std::nullopt);
  // Omitted members: zero cache counts and the absent success.
  EXPECT_EQ(trace_line(out[1]).find("success"), std::string::npos);
  EXPECT_EQ(trace_line(out[1]).find("cache_creation"), std::string::npos);
  EXPECT_NE(trace_line(out[1]).find("\"cache_read_input_tokens\":2"), std::string::npos);
}

TEST(OutcomeTrackerClock, SweepBeforeTheAgeHasPassedSinceTheEpochDoesNothing) {
  // The clock starts 100 seconds after the epoch. After the step the trace is 200 seconds old,
  // still younger than the age of 300, so it has to stay pending.
  ManualClock clock(kiv::base::Clock::SystemTime{} + 100s);
  OutcomeTracker t(clock);
  const std::string id = t.new_trace_id("m", TaskType::generate, "r");
  t.record_model_success(id, 1, 1, 1, 0, 0);
  clock.advance(200s);
  t.sweep_pending_traces(300);  // cutoff would be negative
  EXPECT_EQ(t.pending().size(), 1u);
}

TEST_F(TrackerTest, TheQueueKeepsTheNewest5000) {
  // One entry more than the limit is added, so exactly the oldest, number 1, is pushed out and the
  // queue runs from 2 to 5001.
  for (int i = 0; i < 5001; ++i) tracker.record_unattributed_outcome(tracker.new_trace_id("m", TaskType::generate, ""), "x");
  ASSERT_EQ(tracker.completed().size(), kMaxCompletedTraces);
  EXPECT_EQ(tracker.completed().front().trace_id, "t-" + std::to_string(kStart) + "-2");
  EXPECT_EQ(tracker.completed().back().trace_id, "t-" + std::to_string(kStart) + "-5001");
}

TEST(OutcomeText, TruncatesAt256Characters) {
  const std::string exact(256, 'a');
  EXPECT_EQ(truncate_outcome_text(exact), exact);
  EXPECT_EQ(truncate_outcome_text(std::string(300, 'b')), std::string(256, 'b') + "…");
  std::string wide;
  // Each of these letters takes two bytes in UTF-8, so a limit counted in bytes would keep only
  // 128 of them. The limit counts characters: 256 letters, or 512 bytes, remain, and the ellipsis
  // comes on top of that.
  for (int i = 0; i < 300; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += "é";
  EXPECT_EQ(truncate_outcome_text(wide), expected + "…");

  ManualClock clock;
  OutcomeTracker t(clock);
  // Both free texts of a trace are shortened, the routing reason when the trace is opened and the
  // error when it is recorded.
  const std::string id = t.new_trace_id("m", TaskType::generate, std::string(300, 'r'));
  EXPECT_EQ(t.pending().at(id).routing_reason, std::string(256, 'r') + "…");
  t.record_model_failure(id, std::string(300, 'e'));
  EXPECT_EQ(t.completed().front().error, std::optional<std::string>(std::string(256, 'e') + "…"));
}

TEST_F(TrackerTest, ProfilesSaveOnlyWhenChanged) {
  test::TempDir home;
  const std::filesystem::path path = home / ".kiv" / "outcome_profiles.json";
  // With no change recorded, the call reports false and does not even create the file.
  EXPECT_FALSE(tracker.save_outcome_profiles_if_dirty(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  tracker.record_model_failure(tracker.new_trace_id("m", TaskType::code, "r"), "nonsense");
  EXPECT_TRUE(tracker.save_outcome_profiles_if_dirty(path));
  EXPECT_FALSE(tracker.dirty());
  const std::string text = kiv::base::read_file(path);
  EXPECT_EQ(text.back(), ']');
  // rfind with position 0 can match only at the start, so this is a prefix check. It fixes the
  // two-space indent and the order of the first members.
  EXPECT_EQ(text.rfind("[\n  {\n    \"model_id\": \"m\",\n    \"total_calls\": 1,", 0), 0u) << text;
  const kiv::json::Value doc = kiv::json::parse(text);
  const kiv::json::Value& stats = doc.as_array().at(0);
  EXPECT_DOUBLE_EQ(stats.find("ema_quality")->as_f64(), 0.4);
  EXPECT_EQ(stats.find("task_stats")->find("code")->find("failures")->get_u64(), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(tracker.save_outcome_profiles_if_dirty(path));  // nothing changed since

  // A failed save keeps the change for the next run.
  tracker.record_model_failure(tracker.new_trace_id("m", TaskType::code, "r"), "nonsense");
  // A directory at the target path makes the write fail without relying on file permissions.
  std::filesystem::create_directories(home / "blocked");
  EXPECT_THROW(tracker.save_outcome_profiles_if_dirty(home / "blocked"), InferenceError);
  EXPECT_TRUE(tracker.dirty());

  // In two steps (the file written without the tracker's lock): the same text; a failed write
  // marks the change again.
  std::optional<std::string> taken = tracker.take_outcome_profiles_text();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(tracker.dirty());
  EXPECT_FALSE(tracker.take_outcome_profiles_text().has_value());
  EXPECT_THROW(write_outcome_profiles(home / "blocked", *taken), InferenceError);
  // Since the flag was already cleared by the take, the caller has to set it again after a failed
  // write, or the change would not be offered for saving again. The take on the next line relies
  // on this: without the mark it would be empty.
  tracker.mark_outcome_profiles_changed();
  write_outcome_profiles(path, *tracker.take_outcome_profiles_text());
  // The unconditional save writes even though nothing is dirty by now, and its text must equal
  // that of the two-step path.
  tracker.save_outcome_profiles(home / "whole.json");
  EXPECT_EQ(kiv::base::read_file(path), kiv::base::read_file(home / "whole.json"));
}

struct AutoSaveTest : TrackerTest {
  test::TempDir home;
  // The environment belongs to the whole process. Clearing the switch before and after each test
  // keeps an outside setting from changing the results and one test's setting from reaching the
  // next.
  void SetUp() override { ::unsetenv("KIV_NO_OUTCOME_LEDGER"); }
  void TearDown() override { ::unsetenv("KIV_NO_OUTCOME_LEDGER"); }
  std::filesystem::path ledger() const { return home / "outcome_ledger.jsonl"; }
  std::filesystem::path profiles() const { return home / "outcome_profiles.json"; }
};

TEST_F(AutoSaveTest, WritesLedgerAndProfilesAtMostOncePerMinute) {
  OutcomeAutoSave save(home.path());
  tracker.record_model_failure(tracker.new_trace_id("m", TaskType::code, "r"), "nonsense");
  EXPECT_TRUE(save.run(tracker));
  EXPECT_EQ(kiv::base::read_lines(ledger()).lines.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(profiles()));

  tracker.record_model_failure(tracker.new_trace_id("m", TaskType::code, "r"), "nonsense");
  clock.advance(59s);
  EXPECT_FALSE(save.run(tracker));  // within a minute of the last write
  // A run refused by the interval leaves the queue alone, so the second trace is still there to be
  // written a second later, once the full minute has passed.
  EXPECT_EQ(tracker.completed().size(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(save.run(tracker));
  EXPECT_EQ(kiv::base::read_lines(ledger()).lines.size(), 2u);
}

TEST_F(AutoSaveTest, TheEnvironmentSwitchStopsTheLedger) {
  ::setenv("KIV_NO_OUTCOME_LEDGER", "", 1);
  // Built after the switch is set, so the test holds whether the switch is read on construction or
  // on each run.
  OutcomeAutoSave save(home.path());
  tracker.record_model_failure(tracker.new_trace_id("m", TaskType::code, "r"), "nonsense");
  EXPECT_TRUE(save.run(tracker));  // the profiles are still written
  EXPECT_FALSE(std::filesystem::exists(ledger()));
  EXPECT_TRUE(std::filesystem::exists(profiles()));
  // The queue is emptied even with the ledger switched off, so completed traces do not pile up.
  EXPECT_TRUE(tracker.completed().empty());  // drained and discarded
}

TEST_F(AutoSaveTest, AFailedWriteIsReportedNotThrown) {
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  // Diagnostics go to the capture while this object lives, which lets the test read the report
  // that takes the place of an exception.
  kiv::base::diag::ScopedCollector scope(capture);
  std::filesystem::create_directories(ledger());  // a directory where the ledger should be
  OutcomeAutoSave save(home.path());
  tracker.record_model_failure(tracker.new_trace_id("m", TaskType::code, "r"), "nonsense");
  EXPECT_FALSE(save.run(tracker));
  EXPECT_FALSE(std::filesystem::exists(profiles()));  // the run stopped at the ledger
  // The profiles were not reached, so their change stays marked for the next run.
  EXPECT_TRUE(tracker.dirty());
  const auto events = capture->events_of("kiv_inference");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message.rfind("auto-save outcomes failed: ", 0), 0u);
  // Nothing was written, so the next call tries again at once.
  std::filesystem::remove(ledger());
  // The clock has not moved since the failed run, so this succeeds only because a failure does not
  // start the one-minute interval.
  EXPECT_TRUE(save.run(tracker));
}

}  // namespace
}  // namespace kiv::inference
