/*
 * Keeps the running voice sessions by id and ends them on request or after a time without
 * activity. spawn_session_task runs a session's task and returns a receiver that fires when the
 * task is over; stop_session waits on that receiver last, after signalling the session and
 * stopping its listener. A sweeper loop, started at most once per registry, finds idle sessions
 * and ends them through the same stop_session.
 */
#include "kiv/voice/session.hpp"

#include <chrono>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/timer.hpp"

namespace kiv::voice {

namespace {

constexpr std::string_view kSessionTarget = "kiv_voice::session";

// Both parameters are taken by value so that they live in the coroutine's own frame after
// spawn_session_task has returned.
boost::asio::awaitable<void> run_to_end(boost::asio::awaitable<void> task,
                                        base::OneshotSender<std::monostate> ended) {
  try {
    co_await std::move(task);
  } catch (...) {
    // How the task ended is no concern of whoever waits for its end.
  }
  // Placed after the catch so that it is sent whether the task returned or threw; stop_session
  // would otherwise miss the end of a failed task.
  ended.send(std::monostate{});
}

}  // namespace

SessionTaskEnd spawn_session_task(base::AsyncRuntime& runtime, boost::asio::awaitable<void> task) {
  auto [sender, receiver] = base::make_oneshot<std::monostate>();
  runtime.spawn(run_to_end(std::move(task), std::move(sender)));
  // The explicit move is needed because a structured binding is not moved implicitly on return.
  return std::move(receiver);
}

bool VoiceSessionRegistry::insert(std::string id, std::shared_ptr<VoiceSession> session) {
  return sessions_.insert(std::move(id), std::move(session));
}

bool VoiceSessionRegistry::contains(std::string_view id) const { return sessions_.contains(id); }

std::vector<std::string> VoiceSessionRegistry::list_sessions() const { return sessions_.keys(); }

boost::asio::awaitable<VoiceStatus> VoiceSessionRegistry::stop_session(std::string id) {
  // The entry is taken out before anything is awaited, so a second stop for the same id finds
  // nothing and gets listener_not_running. The local shared pointer keeps the session alive
  // through the awaits.
  std::optional<std::shared_ptr<VoiceSession>> removed = sessions_.remove(id);
  if (!removed) co_return VoiceError::listener_not_running();
  std::shared_ptr<VoiceSession> session = std::move(*removed);
  {
    auto signal = co_await session->stop_signal.lock();
    if (signal->has_value()) {
      std::optional<base::OneshotSender<std::monostate>> sender = std::move(*signal);
      // A moved-from optional still holds a value, so without the reset a later look would find a
      // spent sender.
      signal->reset();
      sender->send(std::monostate{});  // a receiver already gone is no matter
    }
  }
  if (session->listener) {
    auto listener = co_await session->listener->lock();
    // The outcome is kept in a variable so that the listener's lock is released before the error
    // is judged.
    VoiceStatus stopped = voice_ok();
    if (*listener) {
      auto stop = (*listener)->stop();
      stopped = co_await std::move(stop);
    }
    listener.unlock();
    // A listener that had already stopped is the wanted state and not a failure. Any other error
    // returns here, before the task is awaited.
    if (!stopped && stopped.error().kind != VoiceErrorKind::listener_not_running) co_return stopped.error();
  }
  {
    auto task = co_await session->task.lock();
    if (task->has_value()) {
      SessionTaskEnd end = std::move(**task);
      task->reset();
      co_await end.recv();
    }
  }
  co_return voice_ok();
}

void VoiceSessionRegistry::start_sweeper(const std::shared_ptr<VoiceSessionRegistry>& registry,
                                         base::AsyncRuntime* runtime) {
  // The lock covers both the check and the setting of the flag, so two concurrent callers cannot
  // start two loops.
  std::lock_guard lock(registry->sweeper_mutex_);
  if (registry->sweeper_started_) return;
  // The flag stays unset on this path, so a later call with a runtime can still start the sweeper.
  if (runtime == nullptr) {
    // Asked again at the next start, from the same place: said once.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kSessionTarget, {},
              "voice session sweeper not started: called outside an async runtime, so idle voice sessions "
              "will not be reaped automatically");
    return;
  }
  runtime->spawn(sweep_loop(registry, registry->clock_, registry->sweep_interval_secs));
  registry->sweeper_started_ = true;
}

// The clock is held by reference and used while no strong pointer to the registry exists, so it
// must outlive the loop. The interval is read once at the start; changing it later does not affect
// a running loop.
boost::asio::awaitable<void> VoiceSessionRegistry::sweep_loop(std::weak_ptr<VoiceSessionRegistry> weak,
                                                              const base::Clock& clock,
                                                              std::uint64_t interval_secs) {
  const auto interval = std::chrono::seconds(interval_secs);
  for (;;) {
    co_await base::sleep_for(clock, interval);
    // The strong pointer lasts for one round only. While the loop sleeps it does not keep the
    // registry alive, and once the registry is gone the next wake ends the loop.
    std::shared_ptr<VoiceSessionRegistry> registry = weak.lock();
    if (!registry) co_return;
    co_await registry->sweep();
  }
}

boost::asio::awaitable<void> VoiceSessionRegistry::sweep() {
  const auto since_epoch = clock_.system_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Stays 0 when the clock reads less than the timeout, where the unsigned subtraction would wrap;
  // nothing is then idle. At second 1000 with a timeout of 300 the cutoff is 700, so activity at
  // 699 is reaped and at 700 is not.
  std::uint64_t cutoff = 0;
  if (secs >= 0 && static_cast<std::uint64_t>(secs) >= idle_timeout_secs) {
    cutoff = static_cast<std::uint64_t>(secs) - idle_timeout_secs;
  }
  // Ids are collected first because stop_session removes entries and suspends, neither of which
  // belongs inside the walk over the map.
  std::vector<std::string> idle;
  sessions_.for_each([&](const std::string& id, const std::shared_ptr<VoiceSession>& session) {
    if (session->last_activity->load() < cutoff) idle.push_back(id);
  });
  for (std::string& id : idle) {
    auto stop = stop_session(id);
    VoiceStatus stopped = co_await std::move(stop);
    // A failed stop is only logged, so the remaining idle sessions still get their turn.
    if (stopped) {
      base::diag::info(kSessionTarget, "voice session reaped (idle)", {{"session_id", id}});
    } else {
      const std::string error = stopped.error().display();
      base::diag::info(kSessionTarget, "voice session reap: stop returned error", {{"session_id", id}, {"error", error}});
    }
  }
}

}  // namespace kiv::voice
