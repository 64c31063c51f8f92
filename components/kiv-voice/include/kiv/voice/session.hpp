#pragma once
// Voice sessions: the registry of live sessions keyed by session id, with an idle sweeper.
//
// A session (VoiceSession) holds its audio source's listener, the time of its last activity
// (whole seconds since the Unix epoch, written by whoever drives the session, read atomically
// here), the end of its background task and its one-shot stop signal, each behind its own async
// lock. They are taken in the order stop signal, listener, task, never two at once.
//
// stop_session(id) takes the session out of the map first (of racing stoppers exactly one gets
// it; the others, and an unknown id, get ListenerNotRunning), fires the stop signal, stops the
// listener (ListenerNotRunning from it counts as success; another error is returned at once and
// the task is not waited for) and waits for the task to end. A failed stop does not put the
// session back.
//
// The sweeper (start_sweeper, at most one per registry) sleeps on the registry's clock for
// sweep_interval_secs between sweeps, the first one a whole interval after the start; it holds
// only a weak handle and ends at the first wake-up after the registry is gone. A sweep stops
// every session whose last activity is strictly below now − idle_timeout_secs (0 when the clock
// reads earlier), one at a time, reporting each at info level (target kiv_voice::session):
// "voice session reaped (idle)" {session_id}, or "voice session reap: stop returned error"
// {session_id, error}. Outside an async runtime no sweeper starts and a warning says so.
//
// Nothing in this system registers sessions; insert() is how a session's owner (and the tests)
// add one. The map's locks are held only for a lookup, an insertion or a removal. All members are
// safe from any thread; the clock must outlive the registry's sweeper.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/voice/concurrent_map.hpp"
#include "kiv/voice/error.hpp"

namespace kiv::voice {

// The audio source of a session.
class VoiceListener {
 public:
  virtual ~VoiceListener() = default;
  // Stops capturing; ListenerNotRunning when it was not running.
  virtual boost::asio::awaitable<VoiceStatus> stop() = 0;
};

// Completes when a session's background task has ended, however it ended.
using SessionTaskEnd = base::OneshotReceiver<std::monostate>;

struct VoiceSession {
  // What the registering side says of the session (for example its source kind).
  std::string source;
  std::shared_ptr<base::Locked<std::unique_ptr<VoiceListener>>> listener;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  base::Locked<std::optional<SessionTaskEnd>> task;
  base::Locked<std::optional<base::OneshotSender<std::monostate>>> stop_signal;
};

// Starts `task` on `runtime` and answers the end a session keeps in its `task` slot.
SessionTaskEnd spawn_session_task(base::AsyncRuntime& runtime, boost::asio::awaitable<void> task);

class VoiceSessionRegistry {
 public:
  explicit VoiceSessionRegistry(const base::Clock& clock = base::real_clock()) : clock_(clock) {}
  VoiceSessionRegistry(const VoiceSessionRegistry&) = delete;
  VoiceSessionRegistry& operator=(const VoiceSessionRegistry&) = delete;

  const std::uint64_t idle_timeout_secs = 300;
  const std::uint64_t sweep_interval_secs = 60;

  // Adds a session under `id` unless one is registered there; whether it was added.
  bool insert(std::string id, std::shared_ptr<VoiceSession> session);
  bool contains(std::string_view id) const;
  // Copies of all session ids, in the map's order.
  std::vector<std::string> list_sessions() const;
  boost::asio::awaitable<VoiceStatus> stop_session(std::string id);

  // Starts the sweeper of `registry` on `runtime` (by default the runtime of the calling worker
  // thread), unless it has one; with no runtime, only the warning.
  static void start_sweeper(const std::shared_ptr<VoiceSessionRegistry>& registry,
                            base::AsyncRuntime* runtime = base::AsyncRuntime::current());

 private:
  static boost::asio::awaitable<void> sweep_loop(std::weak_ptr<VoiceSessionRegistry> weak, const base::Clock& clock,
                                                 std::uint64_t interval_secs);
  boost::asio::awaitable<void> sweep();

  const base::Clock& clock_;
  ConcurrentMap<std::shared_ptr<VoiceSession>> sessions_;
  std::mutex sweeper_mutex_;
  bool sweeper_started_ = false;
};

}  // namespace kiv::voice
