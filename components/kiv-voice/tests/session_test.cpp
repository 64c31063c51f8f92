// The voice-session registry: stops, racing stoppers, the idle sweep and its one sweeper.
#include "kiv/voice/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::voice {
namespace session_test {

using kiv::testing::eventually;
using kiv::testing::run;

// A listener that counts its stops and answers a chosen result.
class ScriptedListener final : public VoiceListener {
 public:
  // The counter is shared because the session owns the listener and may destroy it before the test
  // reads the count.
  explicit ScriptedListener(std::shared_ptr<std::atomic<int>> stops, VoiceStatus answer = voice_ok())
      : stops_(std::move(stops)), answer_(std::move(answer)) {}
  boost::asio::awaitable<VoiceStatus> stop() override {
    stops_->fetch_add(1);
    co_return answer_;
  }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
  VoiceStatus answer_;
};

// Builds sessions whose listeners all count into one shared counter, so a test sees the total
// number of stops across its sessions.
struct Fixture {
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<VoiceSession> session(VoiceStatus answer = voice_ok(), std::uint64_t last_activity = 0) const {
    auto s = std::make_shared<VoiceSession>();
    s->source = "pcm_push";
    s->listener = std::make_shared<base::Locked<std::unique_ptr<VoiceListener>>>(
        std::make_unique<ScriptedListener>(stops, std::move(answer)));
    // Unix seconds. The default of 0 makes a session look idle since the epoch, which matters only
    // to tests that run the sweeper.
    s->last_activity->store(last_activity);
    return s;
  }
};

// Puts the manual clock into the unit of last_activity, so expected cutoffs can be worked out in
// whole seconds.
std::uint64_t unix_seconds(const base::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
}

TEST(VoiceSessions, StopFiresTheSignalStopsTheListenerAndWaitsForTheTask) {
  VoiceSessionRegistry registry;
  Fixture f;
  auto s = f.session();
  auto [signal, signalled] = base::make_oneshot<std::monostate>();
  // Nothing else holds the session yet, so try_lock cannot fail here and value() has a lock to
  // return.
  s->stop_signal.try_lock().value()->emplace(std::move(signal));
  // The session's task runs until its stop signal fires.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The receiver and the flag are passed by value, which copies them into the coroutine frame.
  // Captures would stay in the lambda object, which the running coroutine does not keep alive.
  auto body = [](base::OneshotReceiver<std::monostate> stop, std::shared_ptr<std::atomic<bool>> ended)
      -> boost::asio::awaitable<void> {
    co_await stop.recv();
    ended->store(true);
  };
  s->task.try_lock().value()->emplace(spawn_session_task(kiv::testing::test_runtime(), body(std::move(signalled), ended)));
  ASSERT_TRUE(registry.insert("s1", s));
  // A second insert under a taken id is refused and leaves the first session in place. The stop
  // count of 1 below belongs to that first session.
  EXPECT_FALSE(registry.insert("s1", f.session()));
  EXPECT_TRUE(registry.contains("s1"));
  EXPECT_EQ(registry.list_sessions(), std::vector<std::string>{"s1"});

  VoiceStatus stopped = run(registry.stop_session("s1"));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ended->load());  // awaited before the stop returned
  EXPECT_EQ(f.stops->load(), 1);
  EXPECT_FALSE(registry.contains("s1"));
  EXPECT_TRUE(registry.list_sessions().empty());

  // Stopping removed the id, so a repeated stop gets an error and not a second success.
  VoiceStatus again = run(registry.stop_session("s1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "voice listener not running");
}

TEST(VoiceSessions, ListenerAnswers) {
  struct Case {
    VoiceStatus answer;
    bool ok;
    std::string error;
  } cases[] = {
      {voice_ok(), true, ""},
      {VoiceError::listener_not_running(), true, ""},
      {VoiceError{VoiceErrorKind::audio_capture, "device gone"}, false, "audio capture error: device gone"},
  };
  for (const Case& c : cases) {
    VoiceSessionRegistry registry;
    Fixture f;
    auto s = f.session(c.answer);
    // A task that never ends: a failed stop must not wait for it.
    auto [keep, never] = base::make_oneshot<std::monostate>();
    if (!c.ok) s->task.try_lock().value()->emplace(std::move(never));
    registry.insert("s", s);
    VoiceStatus stopped = run(registry.stop_session("s"));
    EXPECT_EQ(stopped.ok(), c.ok) << c.error;
    if (!c.ok) {
      EXPECT_EQ(stopped.error().display(), c.error);
    }
    EXPECT_FALSE(registry.contains("s"));  // removed on every path
  }
}

// Four stops of the same id are started before any result is collected. One must take the session;
// the others must find it gone.
TEST(VoiceSessions, RacingStoppersOneWins) {
  VoiceSessionRegistry registry;
  Fixture f;
  for (int round = 0; round < 50; ++round) {
    const std::string id = "race-" + std::to_string(round);
    registry.insert(id, f.session());
    std::vector<std::future<VoiceStatus>> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.push_back(kiv::testing::start(registry.stop_session(id)));
    int won = 0;
    for (auto& s : stoppers) {
      VoiceStatus r = s.get();
      if (r) {
        ++won;
      } else {
        EXPECT_EQ(r.error().kind, VoiceErrorKind::listener_not_running);
      }
    }
    EXPECT_EQ(won, 1) << id;
  }
  // One stop for each of the 50 rounds: the losers must not have reached the listener.
  EXPECT_EQ(f.stops->load(), 50);
}

// Gives the sweeper tests a clock that moves by hand and a collector for the events it logs.
// scoped is built from capture, so it has to be declared after it.
class Sweeper : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<base::diag::CaptureCollector> capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped{capture};

  // Moves past the next sweep and waits for the sweeper to sleep again.
  void sweep_once() {
    // The sweeper must be asleep before time moves, or it would set its wake-up from the later
    // time and miss this step. A failed ASSERT here ends only this helper, not the calling test.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
  }
};

TEST_F(Sweeper, ReapsSessionsIdleStrictlyLongerThanTheTimeout) {
  auto registry = std::make_shared<VoiceSessionRegistry>(clock);
  Fixture f;
  VoiceSessionRegistry::start_sweeper(registry, &kiv::testing::test_runtime());
  VoiceSessionRegistry::start_sweeper(registry, &kiv::testing::test_runtime());  // no second sweeper
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
  // Leaves time for a second sweeper to show up before the sleepers are counted.
  kiv::testing::settle();
  EXPECT_EQ(clock.sleeper_count(), 1u);

  // At the sweep, now is 60 s later: the cutoff is now + 60 − 300.
  const std::uint64_t sweep_at = unix_seconds(clock) + 60;
  // Activity exactly at the cutoff is kept, and one second earlier is reaped, so the comparison
  // has to be strict.
  registry->insert("kept", f.session(voice_ok(), sweep_at - 300));
  registry->insert("reaped", f.session(voice_ok(), sweep_at - 301));
  registry->insert("failing", f.session(VoiceError{VoiceErrorKind::audio_device, "stuck"}, 0));
  registry->insert("fresh", f.session(voice_ok(), sweep_at));
  sweep_once();
  // Four sessions went in and two remain: the one whose listener fails to stop is removed as well
  // and does not come back at the next sweep.
  ASSERT_TRUE(eventually([&] { return registry->list_sessions().size() == 2; }));
  auto left = registry->list_sessions();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh", "kept"}));

  // One event for the clean reap and one for the failed stop. The counted total shows that the
  // kept sessions log nothing.
  ASSERT_TRUE(eventually([&] { return capture->events_of("kiv_voice::session").size() == 2; }));
  auto reaped = capture->find_event("voice session reaped (idle)");
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->field_text("session_id"), "reaped");
  auto failed = capture->find_event("voice session reap: stop returned error");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field_text("session_id"), "failing");
  EXPECT_EQ(failed->field_text("error"), "audio device error: stuck");

  // Dropping the registry ends the sweeper at its next wake-up.
  registry.reset();
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(eventually([&] { return clock.sleeper_count() == 0; }));
  kiv::testing::settle();
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(Sweeper, ClockBeforeTheEpochReapsNothingAndNoRuntimeNoSweeper) {
  // Now is -3600 s, so the cutoff at the sweep would be -3600 + 60 - 300 = -3840. Forced into an
  // unsigned number it would be huge, and every session would seem idle.
  clock.set_system_now(base::Clock::SystemTime{} - std::chrono::hours(1));
  auto registry = std::make_shared<VoiceSessionRegistry>(clock);
  Fixture f;
  registry->insert("old", f.session(voice_ok(), 0));
  // Without a runtime the call logs a single warning and starts nothing. The next start_sweeper
  // must still work, so this attempt may not mark the sweeper as running.
  VoiceSessionRegistry::start_sweeper(registry, nullptr);
  EXPECT_TRUE(capture->events_of("kiv_voice::session").size() == 1);
  EXPECT_EQ(capture->events_of("kiv_voice::session")[0].level, base::diag::Level::warn);
  kiv::testing::settle();
  EXPECT_EQ(clock.sleeper_count(), 0u);

  VoiceSessionRegistry::start_sweeper(registry, &kiv::testing::test_runtime());
  // Its second wait also shows that the sweeper went back to sleep after a sweep with such a
  // clock.
  sweep_once();
  kiv::testing::settle();
  EXPECT_TRUE(registry->contains("old"));
  EXPECT_EQ(f.stops->load(), 0);
  registry.reset();
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(eventually([&] { return clock.sleeper_count() == 0; }));
  kiv::testing::settle();  // the sweeper has returned before the clock goes
}

}  // namespace
}  // namespace kiv::voice
