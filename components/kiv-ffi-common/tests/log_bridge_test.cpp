// The collector that carries the system's events to Python's logging, without Python: names,
// texts, the level cache and the bounded queue with its drop count.
#include "kiv/ffi_common/log_bridge.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_capture.hpp"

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
      {std::string("50%off"), "50%off"},
      {std::string("caf\xc3\xa9"), "caf\xc3\xa9"},
      {std::int64_t{-3}, "-3"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {0.1, "0.1"},
      {2.0, "2"},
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
  std::shared_ptr<LogBridge> bridge_ = std::make_shared<LogBridge>(8);
  diag::ScopedCollector scope_{bridge_};
};

TEST_F(LogBridgeTest, EventsAreCopiedWithTheirFieldsAndTime) {
  const auto before = std::chrono::system_clock::now();
  {
    std::string error = "gone";
    diag::error("kiv_registry::supervisor", "spawn failed",
                {{"agent", "n"}, {"error", error}, {"attempt", 2}, {"bytes", 10u}, {"ratio", 0.5}, {"retry", true}});
  }
  const auto batch = bridge_->wait_batch();
  ASSERT_EQ(batch.size(), 1u);
  const LogRecord& r = batch[0];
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
  EXPECT_FALSE(bridge_->finish_batch());
}

// Until the levels are known every event is queued; once they are, the floor turns away what no
// logger wants before the bridge is asked, a known target's own level decides the rest, and a
// target met for the first time is queued for the delivery side to ask its logger.
TEST_F(LogBridgeTest, TheLevelsDecideWhatIsQueued) {
  diag::trace("kiv_engine::executor", "unknown levels: queued");
  EXPECT_EQ(messages(bridge_->wait_batch()), std::vector<std::string>{"unknown levels: queued"});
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
  EXPECT_EQ(messages(bridge_->wait_batch()),
            (std::vector<std::string>{"kept", "a target met for the first time"}));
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
  const auto batch = bridge_->wait_batch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].target, "kiv_engine::executor");
  EXPECT_EQ(batch[0].text(), "action completed status=succeeded");
}

// A flood past the queue's room drops and counts; the count is said once, after the batch in
// which no new drop came, and counts only the drops a logger would have shown.
TEST_F(LogBridgeTest, AFloodsDropsAreCountedAndSaidOnce) {
  bridge_->set_levels(Level::info, {});
  for (int i = 0; i < 20; ++i) diag::warn("kiv_registry::supervisor", "flood");
  EXPECT_EQ(bridge_->wait_batch().size(), 8u);
  for (int i = 0; i < 12; ++i) diag::error("kiv_registry::supervisor", "still flooding");
  EXPECT_FALSE(bridge_->finish_batch());  // drops came since the last batch: the flood goes on
  EXPECT_FALSE(bridge_->wait_idle(0ms));
  EXPECT_EQ(bridge_->wait_batch().size(), 8u);
  const auto report = bridge_->finish_batch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->level, Level::warn);
  EXPECT_EQ(report->target, kModuleTarget);
  EXPECT_EQ(report->text(), std::string(kEventsDropped) + " count=16");
  EXPECT_FALSE(bridge_->wait_idle(0ms));  // the warning is being delivered
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_idle(0ms));

  // Dropped while the levels were unknown, at a level no logger turned out to want: no warning.
  bridge_->forget_levels();
  for (int i = 0; i < 20; ++i) diag::debug("kiv_engine::executor", "unknown levels");
  EXPECT_EQ(bridge_->wait_batch().size(), 8u);
  bridge_->set_levels(Level::warn, {});
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_batch().empty());  // woken for the drops alone
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_idle(0ms));
}

// The emitting threads never wait for the delivery side: with it stalled, a flood from many
// threads ends at once, keeps the queue's room and counts the rest.
TEST_F(LogBridgeTest, EmittersNeverWaitForTheDeliverySide) {
  bridge_->set_levels(Level::info, {});
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([] {
      for (int i = 0; i < 250; ++i) diag::warn("kiv_registry::supervisor", "flood", {{"i", i}});
    });
  }
  for (std::thread& t : emitters) t.join();
  EXPECT_EQ(bridge_->wait_batch().size(), 8u);
  EXPECT_FALSE(bridge_->finish_batch());
  EXPECT_TRUE(bridge_->wait_batch().empty());
  const auto report = bridge_->finish_batch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text(), std::string(kEventsDropped) + " count=992");
}

// A delivery thread wakes for each event, and an exit waits for it to be idle, for a bounded time.
TEST_F(LogBridgeTest, TheDeliveryThreadWakesForEventsAndIdlesAfterThem) {
  std::atomic<int> delivered{0};
  std::atomic<bool> stall{false};
  std::thread delivery([&] {
    for (;;) {
      const auto batch = bridge_->wait_batch();
      if (bridge_->closed()) return;
      while (stall.load()) std::this_thread::sleep_for(1ms);
      delivered += static_cast<int>(batch.size());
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
  EXPECT_FALSE(bridge_->wait_idle(20ms));  // the limit, not the delivery, ends the wait
  stall = false;
  EXPECT_TRUE(bridge_->wait_idle(60s));
  EXPECT_EQ(delivered.load(), 6);
  bridge_->close();
  delivery.join();
  diag::warn("kiv_runtime", "after the close");
  EXPECT_TRUE(bridge_->wait_batch().empty());
}

}  // namespace log_bridge_test
}  // namespace kiv::ffi_common
