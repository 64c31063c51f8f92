// The collector that carries the system's events to Python's logging, without Python: names,
// texts, the level cache, the queue bounded in records and bytes with its drop count, the start
// and the end of the delivery, and fork().
#include "kiv/ffi_common/log_bridge.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/testing/process.hpp"

namespace kiv::ffi_common {
namespace log_bridge_test {

namespace diag = base::diag;
using diag::Level;
using namespace std::chrono_literals;

std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const LogRecord& r : records) out.push_back(r.message);
  return out;
}

TEST(LoggerName, EveryTargetFormHasOneLoggerUnderKivRuntime) {
  const struct {
    const char* target;
    const char* logger;
  } cases[] = {
      {"kiv_registry::supervisor", "kiv_runtime.registry.supervisor"},
      {"kiv_engine::executor", "kiv_runtime.engine.executor"},
      {"kiv_multi::patterns::swarm", "kiv_runtime.multi.patterns.swarm"},
      {"kiv_inference", "kiv_runtime.inference"},
      {"kiv_runtime", "kiv_runtime"},
      {"kiv_runtime::exit", "kiv_runtime.exit"},
      {"kiv::zembrix_input", "kiv_runtime.zembrix_input"},
      {"memgine.compaction", "kiv_runtime.memgine.compaction"},
      {"kiv_memgine::compaction.step", "kiv_runtime.memgine.compaction.step"},
      {"kivx::a", "kiv_runtime.kivx.a"},
      {"other", "kiv_runtime.other"},
      {"a::::b", "kiv_runtime.a.b"},
      {"", "kiv_runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger_name(c.target), c.logger) << c.target;
}

TEST(LogRecordText, FieldsFollowTheMessageQuotedWhereAWordWouldNotReadBack) {
  const struct {
    base::diag::OwnedValue value;
    const char* written;
  } cases[] = {
      {std::string("plain"), "plain"},
      {std::string("/home/u/.kiv/logs/a.stdout.log"), "/home/u/.kiv/logs/a.stdout.log"},
      {std::string(""), R"("")"},
      {std::string("two words"), R"("two words")"},
      {std::string("a=b"), R"("a=b")"},
      {std::string("say \"hi\""), R"("say \"hi\"")"},
      {std::string("back\\slash"), R"("back\\slash")"},
      {std::string("line\nnext\ttab\r"), R"("line\nnext\ttab\r")"},
      {std::string("bell\x07"), R"("bell\u{7}")"},
      // Every character a reader of lines takes as a break or a control: C0, DEL, the C1
      // controls (NEL and CSI among them), and the line and paragraph separators.
      {std::string("a\x0b" "b\x0c" "c\x1c" "d"), R"("a\u{b}b\u{c}c\u{1c}d")"},
      {std::string("esc\x1b[31m"), R"("esc\u{1b}[31m")"},
      {std::string("del\x7f"), R"("del\u{7f}")"},
      {std::string("next\xc2\x85line"), R"("next\u{85}line")"},
      {std::string("csi\xc2\x9b" "2J"), R"("csi\u{9b}2J")"},
      {std::string("ls\xe2\x80\xa8" "ps\xe2\x80\xa9"), R"("ls\u{2028}ps\u{2029}")"},
      {std::string("dash\xe2\x80\x94ok"), "dash\xe2\x80\x94ok"},
      {std::string("nbsp\xc2\xa0ok"), "nbsp\xc2\xa0ok"},
      {std::string("50%off"), "50%off"},
      {std::string("caf\xc3\xa9"), "caf\xc3\xa9"},
      {std::int64_t{-3}, "-3"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {0.1, "0.1"},
      {2.0, "2"},
      // Floats as fmt's "{}" writes them: positional up to 1e16 and down to 1e-4.
      {100000.0, "100000"},
      {0.0001, "0.0001"},
      {3e9, "3000000000"},
      {1.5e-5, "1.5e-05"},
      {1e16, "1e+16"},
      {-0.25, "-0.25"},
      {true, "true"},
      {false, "false"},
  };
  for (const auto& c : cases) {
    const LogRecord record{Level::warn, "t", "m", {base::diag::OwnedField{"k", c.value}}, {}};
    EXPECT_EQ(record.text(), std::string("m k=") + c.written);
  }
  const LogRecord spawn{Level::error, "kiv_registry::supervisor", "spawn failed",
                        {{"agent", std::string("n")}, {"error", std::string("it is a symbolic link")}, {"count", std::uint64_t{2}}},
                        {}};
  EXPECT_EQ(spawn.text(), R"(spawn failed agent=n error="it is a symbolic link" count=2)");
  EXPECT_EQ(LogRecord{}.text(), "");
  // A message that carries an outside text (an exception's) keeps to one line, unquoted.
  const LogRecord raised{Level::warn, "kiv_runtime", "handler raised: boom\nTraceback \"x\"", {}, {}};
  EXPECT_EQ(raised.text(), R"(handler raised: boom\nTraceback \"x\")");
  const LogRecord quoted{Level::warn, "kiv_runtime", "say \"hi\" to c:\\", {}, {}};
  EXPECT_EQ(quoted.text(), "say \"hi\" to c:\\");
}

TEST(PythonLevel, TraceLiesBelowDebug) {
  EXPECT_EQ(python_level(Level::trace), 5);
  EXPECT_EQ(python_level(Level::debug), 10);
  EXPECT_EQ(python_level(Level::info), 20);
  EXPECT_EQ(python_level(Level::warn), 30);
  EXPECT_EQ(python_level(Level::error), 40);
}

class LogBridgeTest : public ::testing::Test {
 protected:
  static LogBridge::Limits limits() {
    LogBridge::Limits limits;
    limits.records = 8;
    limits.quiet = 0ms;
    return limits;
  }
  // The batch waiting, which the test expects there.
  std::vector<LogRecord> batch() {
    auto taken = bridge_->wait_batch();
    EXPECT_TRUE(taken.has_value());
    return taken ? std::move(*taken) : std::vector<LogRecord>{};
  }

  std::shared_ptr<LogBridge> bridge_ = std::make_shared<LogBridge>(limits());
  diag::ScopedCollector scope_{bridge_};
};

TEST_F(LogBridgeTest, EventsAreCopiedWithTheirFieldsAndTime) {
  const auto before = std::chrono::system_clock::now();
  {
    std::string error = "gone";
    diag::error("kiv_registry::supervisor", "spawn failed",
                {{"agent", "n"}, {"error", error}, {"attempt", 2}, {"bytes", 10u}, {"ratio", 0.5}, {"retry", true}});
  }
  const auto taken = batch();
  ASSERT_EQ(taken.size(), 1u);
  const LogRecord& r = taken[0];
  EXPECT_EQ(r.level, Level::error);
  EXPECT_EQ(r.target, "kiv_registry::supervisor");
  EXPECT_EQ(r.message, "spawn failed");
  ASSERT_EQ(r.fields.size(), 6u);
  EXPECT_EQ(r.fields[1].key, "error");
  EXPECT_EQ(std::get<std::string>(r.fields[1].value), "gone");
  EXPECT_EQ(std::get<std::int64_t>(r.fields[2].value), 2);
  EXPECT_EQ(std::get<std::uint64_t>(r.fields[3].value), 10u);
  EXPECT_EQ(std::get<double>(r.fields[4].value), 0.5);
  EXPECT_EQ(std::get<bool>(r.fields[5].value), true);
  EXPECT_GE(r.at, before);
  EXPECT_LE(r.at, std::chrono::system_clock::now());
  EXPECT_FALSE(r.marks.on_standard_error);
  EXPECT_FALSE(bridge_->finish_batch());

  // A site that wrote its message to standard error itself says so, and the record keeps it.
  diag::emit(Level::warn, "kiv_daemon_client::proxy", "notice", {}, {.on_standard_error = true});
  const auto marked = batch();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_TRUE(marked[0].marks.on_standard_error);
  EXPECT_FALSE(bridge_->finish_batch());
}

// Until the levels are known every event is queued; once they are, the floor turns away what no
// logger wants before the bridge is asked, a known target's own level decides the rest, and a
// target met for the first time is queued for the delivery side to ask its logger.
TEST_F(LogBridgeTest, TheLevelsDecideWhatIsQueued) {
  diag::trace("kiv_engine::executor", "unknown levels: queued");
  EXPECT_EQ(messages(batch()), std::vector<std::string>{"unknown levels: queued"});
  bridge_->finish_batch();

  bridge_->set_levels(Level::info, {{"kiv_engine::executor", Level::warn}, {"kiv_registry::supervisor", Level::info},
                                    {"kiv_secrets", std::nullopt}});
  EXPECT_FALSE(diag::enabled(Level::debug, "kiv_registry::supervisor"));
  EXPECT_TRUE(diag::enabled(Level::info, "kiv_registry::supervisor"));
  EXPECT_FALSE(diag::enabled(Level::info, "kiv_engine::executor"));
  EXPECT_FALSE(diag::enabled(Level::error, "kiv_secrets"));
  EXPECT_TRUE(diag::enabled(Level::info, "kiv_browser::chromium"));
  EXPECT_TRUE(bridge_->knows("kiv_secrets"));
  EXPECT_FALSE(bridge_->knows("kiv_browser::chromium"));
  for (int i = 0; i < 1000; ++i) diag::debug("kiv_registry::supervisor", "below the floor");
  diag::info("kiv_engine::executor", "below its own level");
  diag::warn("kiv_secrets", "a logger that wants nothing");
  diag::info("kiv_registry::supervisor", "kept");
  diag::info("kiv_browser::chromium", "a target met for the first time");
  EXPECT_EQ(messages(batch()), (std::vector<std::string>{"kept", "a target met for the first time"}));
  bridge_->set_target_level("kiv_browser::chromium", Level::error);
  diag::warn("kiv_browser::chromium", "now below its level");
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_idle(0ms));

  // Every level known again: a lower floor lets debug events through; forgotten levels queue all.
  bridge_->set_levels(Level::debug, {});
  EXPECT_TRUE(diag::enabled(Level::debug, "kiv_registry::supervisor"));
  bridge_->set_levels(std::nullopt, {});
  EXPECT_FALSE(diag::enabled(Level::error, "kiv_registry::supervisor"));
  bridge_->forget_levels();
  EXPECT_TRUE(diag::enabled(Level::trace, "kiv_registry::supervisor"));
  EXPECT_TRUE(bridge_->known_targets().empty());
}

TEST_F(LogBridgeTest, SpansStayInertAndTheirEventsArrive) {
  bridge_->set_levels(Level::info, {});
  {
    const diag::Span span(diag::Span::Detached{}, "kiv_engine::executor", "proposal.execute");
    EXPECT_EQ(span.id(), 0u);
    span.emit(Level::info, "action completed", {{"status", "succeeded"}});
    span.emit(Level::debug, "below");
  }
  const auto taken = batch();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].target, "kiv_engine::executor");
  EXPECT_EQ(taken[0].text(), "action completed status=succeeded");
}

// A flood past the queue's room drops and counts; the count is said once no event has been
// dropped for the quiet time (none here), and counts only the drops a logger would have shown.
TEST_F(LogBridgeTest, AFloodsDropsAreCountedAndSaidOnce) {
  bridge_->set_levels(Level::info, {});
  for (int i = 0; i < 20; ++i) diag::warn("kiv_registry::supervisor", "flood");
  EXPECT_EQ(batch().size(), 8u);
  EXPECT_FALSE(bridge_->wait_idle(0ms));  // the batch is being delivered
  const auto report = bridge_->finish_batch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->level, Level::warn);
  EXPECT_EQ(report->target, kModuleTarget);
  EXPECT_EQ(report->text(), std::string(kEventsDropped) + " count=12");
  EXPECT_FALSE(bridge_->wait_idle(0ms));  // the warning is being delivered
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_idle(0ms));

  // Dropped while the levels were unknown, at a level no logger turned out to want: no warning.
  bridge_->forget_levels();
  for (int i = 0; i < 20; ++i) diag::debug("kiv_engine::executor", "unknown levels");
  EXPECT_EQ(batch().size(), 8u);
  bridge_->set_levels(Level::warn, {});
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_idle(0ms));
}

// A flood that goes on is one flood: while events keep being dropped within the quiet time the
// warning waits, however many batches are delivered; it comes once, with every drop counted, when
// the quiet time has passed with none (the delivery side is woken for it).
TEST(LogBridgeFlood, OneWarningPerFloodHoweverManyBatches) {
  LogBridge::Limits limits;
  limits.records = 4;
  limits.quiet = 200ms;
  auto bridge = std::make_shared<LogBridge>(limits);
  diag::ScopedCollector scope(bridge);
  bridge->set_levels(Level::info, {});
  std::uint64_t dropped = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 10; ++i) diag::warn("kiv_registry::supervisor", "flood");
    dropped += 6;
    const auto taken = bridge->wait_batch();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size(), 4u);
    EXPECT_FALSE(bridge->finish_batch()) << round;  // the last drop is moments old
  }
  const auto start = std::chrono::steady_clock::now();
  const auto woken = bridge->wait_batch();  // for the warning alone, once the quiet time is over
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  const auto report = bridge->finish_batch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text(), std::string(kEventsDropped) + " count=" + std::to_string(dropped));
  EXPECT_FALSE(bridge->finish_batch());
}

// The emitting threads never wait for the delivery side: with it stalled, a flood from many
// threads ends at once, keeps the queue's room and counts the rest.
TEST_F(LogBridgeTest, EmittersNeverWaitForTheDeliverySide) {
  bridge_->set_levels(Level::info, {});
  std::vector<std::jthread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([] {
      for (int i = 0; i < 250; ++i) diag::warn("kiv_registry::supervisor", "flood", {{"i", i}});
    });
  }
  for (std::jthread& t : emitters) t.join();
  EXPECT_EQ(batch().size(), 8u);
  const auto report = bridge_->finish_batch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text(), std::string(kEventsDropped) + " count=992");
}

// A record's message and each text field keep their first kLogTextBytes (whole characters) and
// say how long they were; numbers are never cut. The records queued and the batch being
// delivered hold at most the byte limit between them: a record that would pass it is dropped
// and counted like one that finds the queue full, and the room comes back once the batch is done.
TEST(LogBridgeBytes, TextsAreCutAndTheQueueHoldsAtMostItsBytes) {
  LogBridge::Limits limits;
  limits.bytes = 64 * 1024;
  limits.quiet = 0ms;
  auto bridge = std::make_shared<LogBridge>(limits);
  diag::ScopedCollector scope(bridge);
  bridge->set_levels(Level::info, {});

  const std::string huge = "\xc3\xa9" + std::string(8u << 20, 'x');  // 8 MiB and a two-byte letter first
  const std::string message = std::string(kLogTextBytes - 1, 'm') + "\xc3\xa9tail";
  diag::warn("kiv_workflow::checkpoint", message, {{"file", huge}, {"size", std::uint64_t{huge.size()}}, {"short", "ok"}});
  auto taken = bridge->wait_batch();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  const LogRecord& r = (*taken)[0];
  EXPECT_EQ(r.message, std::string(kLogTextBytes - 1, 'm') + " (first " + std::to_string(kLogTextBytes - 1) + " of " +
                           std::to_string(message.size()) + " bytes)");
  const std::string& file = std::get<std::string>(r.fields[0].value);
  EXPECT_EQ(file.substr(0, kLogTextBytes), huge.substr(0, kLogTextBytes));
  EXPECT_EQ(file.substr(kLogTextBytes), " (first 8192 of " + std::to_string(huge.size()) + " bytes)");
  EXPECT_EQ(std::get<std::uint64_t>(r.fields[1].value), huge.size());
  EXPECT_EQ(std::get<std::string>(r.fields[2].value), "ok");
  EXPECT_LT(r.bytes, 3 * kLogTextBytes);
  EXPECT_FALSE(bridge->finish_batch());

  // Each of these holds a little over 8 KiB: seven fit in 64 KiB, and while they are being
  // delivered they still count.
  const std::string big(kLogTextBytes, 'y');
  for (int i = 0; i < 10; ++i) diag::warn("kiv_workflow::checkpoint", "big", {{"file", big}});
  taken = bridge->wait_batch();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 7u);
  for (int i = 0; i < 3; ++i) diag::warn("kiv_workflow::checkpoint", "big", {{"file", big}});
  const auto report = bridge->finish_batch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text(), std::string(kEventsDropped) + " count=6");
  EXPECT_FALSE(bridge->finish_batch());
  for (int i = 0; i < 7; ++i) diag::warn("kiv_workflow::checkpoint", "big", {{"file", big}});
  taken = bridge->wait_batch();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 7u);  // the room is back
}

// A delivery thread wakes for each event. At the program's end, catch_up waits until what is
// queued (and what comes meanwhile) is delivered and has the drops said at once; its limit, not
// the delivery, ends a wait that finds the delivery stalled; closed, the delivery ends and events
// are dropped unsaid.
TEST_F(LogBridgeTest, TheDeliveryCatchesUpAtTheEndAndEndsWhenClosed) {
  std::atomic<int> delivered{0};
  std::atomic<bool> stall{false};
  std::jthread delivery([&](std::stop_token stop) {
    const std::stop_callback end(stop, [&] { bridge_->close(); });  // a test that fails early
    while (auto taken = bridge_->wait_batch()) {
      while (stall.load()) std::this_thread::sleep_for(1ms);
      delivered += static_cast<int>(taken->size());
      while (bridge_->finish_batch()) delivered += 1;
    }
  });
  EXPECT_TRUE(bridge_->wait_idle(0ms));
  for (int i = 0; i < 5; ++i) {
    diag::warn("kiv_runtime", "one");
    ASSERT_TRUE(bridge_->wait_idle(60s));
  }
  EXPECT_EQ(delivered.load(), 5);
  stall = true;
  diag::warn("kiv_runtime", "held back");
  EXPECT_FALSE(bridge_->catch_up(20ms));  // the limit, not the delivery, ends the wait
  for (int i = 0; i < 10; ++i) diag::warn("kiv_runtime", "queued at the end");  // 2 dropped
  stall = false;
  EXPECT_TRUE(bridge_->catch_up(60s));  // the drops said at once, not after the quiet time
  EXPECT_EQ(delivered.load(), 6 + 8 + 1);  // the held one, the queue, the drop warning
  diag::warn("kiv_runtime", "after the catch-up, still delivered");
  EXPECT_TRUE(bridge_->wait_idle(60s));
  EXPECT_EQ(delivered.load(), 16);
  bridge_->close();
  delivery.join();
  EXPECT_TRUE(bridge_->closed());
  diag::warn("kiv_runtime", "after the end");
  EXPECT_FALSE(bridge_->wait_batch());
}

// A delivery side waits with a limit: the limit passed, it is answered an empty batch.
TEST_F(LogBridgeTest, AWaitWithALimitIsAnsweredEmptyWhenItPasses) {
  const auto start = std::chrono::steady_clock::now();
  const auto taken = bridge_->wait_batch(start + 30ms);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_idle(0ms));
}

// The first event of a process asks for a delivery side, once, on the thread that made it (one
// dropped as well: its drop must be said); a child of fork() asks again at its own first event,
// never at the fork itself, and is a generation of its own.
TEST(LogBridgeStart, TheFirstEventOfEachProcessAsksForADeliverySide) {
  LogBridge::Limits limits;
  limits.records = 1;
  auto bridge = std::make_shared<LogBridge>(limits);
  std::atomic<int> asked{0};
  std::thread::id asker;
  bridge->set_starter([&] {
    ++asked;
    asker = std::this_thread::get_id();
  });
  diag::ScopedCollector scope(bridge);
  bridge->set_levels(Level::info, {});
  EXPECT_FALSE(bridge->delivery_asked());
  diag::debug("kiv_runtime", "below every level: nothing asked");
  EXPECT_EQ(asked.load(), 0);
  std::jthread([] { diag::warn("kiv_runtime", "first"); }).join();
  diag::warn("kiv_runtime", "dropped: the queue holds one");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_NE(asker, std::this_thread::get_id());
  EXPECT_TRUE(bridge->delivery_asked());

  const std::uint64_t parent = bridge->generation();
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child writes to the parent how often the starter was called and whether the child
    // asked: after the fork, then after its first two events; and whether it is a generation of
    // its own.
    const auto state = [&] { return std::string{static_cast<char>('0' + asked.load()), bridge->delivery_asked() ? 'y' : 'n'}; };
    std::string report = state();
    diag::warn("kiv_runtime", "the child's first");
    diag::warn("kiv_runtime", "the child's second");
    report += state() + (bridge->generation() != parent ? "g" : "-");
    (void)!write(pipe_ends[1], report.data(), report.size());
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(pipe_ends[1]);
  char report[5] = {};
  ASSERT_EQ(read(pipe_ends[0], report, sizeof report), 5);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(report, 5), "1n2yg");
  EXPECT_EQ(bridge->generation(), parent);
  EXPECT_EQ(asked.load(), 1);
}

// A child forked from a thread other than the program's first ends when its last thread does,
// with no exit hook: the end of the thread that forked it wakes the delivery side waiting there
// (an empty batch), and forker_ended() says so from then on.
TEST(LogBridgeFork, TheEndOfTheThreadThatForkedTheChildWakesItsDeliverySide) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops a forked copy of a process with threads as soon as the copy starts one";
#endif
  auto bridge = std::make_shared<LogBridge>();
  diag::ScopedCollector scope(bridge);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  pid_t pid = -1;
  std::jthread forking([&] {
    pid = fork();
    if (pid != 0) return;
    // The child: this thread starts the child's delivery side, then ends.
    std::thread([&] {
      const auto taken = bridge->wait_batch();
      const char answer = taken && taken->empty() && bridge->forker_ended() ? 'e' : 'b';
      (void)!write(pipe_ends[1], &answer, 1);
      _exit(0);
    }).detach();
    if (bridge->forker_ended()) (void)!write(pipe_ends[1], "f", 1);
  });
  forking.join();
  ASSERT_GT(pid, 0);
  close(pipe_ends[1]);
  EXPECT_FALSE(bridge->forker_ended());  // the parent's own threads are not watched
  // A child whose delivery side is never woken writes nothing: the wait has a limit.
  pollfd ready{pipe_ends[0], POLLIN, 0};
  char answer = 'x';
  if (poll(&ready, 1, 60'000) == 1 && read(pipe_ends[0], &answer, 1) != 1) answer = 'r';
  close(pipe_ends[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(answer, 'e');
}

}  // namespace log_bridge_test
}  // namespace kiv::ffi_common
