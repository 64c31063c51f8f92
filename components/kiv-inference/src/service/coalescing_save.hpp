// CoalescingSave: a save that many callers ask for and that runs off their path. Every `request`
// marks the data dirty; at most one save runs at a time, on the blocking pool of the calling
// worker's runtime, and requests that arrive while it runs fold into one more save after it.
// The save reads the data when it runs, so the last save always sees every change requested
// before it started. Off a runtime's worker (or when the pool is shut down) the save runs in
// place. `flush` waits until no save is running or pending; the destructor flushes.
//
// With a minimum spacing, a save on the pool starts no sooner than that long after the previous
// one started (a request after a quiet spell saves at once): a steady stream of requests then
// costs one save per spacing instead of one after another, and a request meanwhile only marks
// the data dirty. `flush` does not wait for the spacing: the pending save starts at once.
//
// The save function must handle its own failures; it runs on one thread at a time.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace kiv::inference {

class CoalescingSave {
 public:
  explicit CoalescingSave(std::function<void()> save,
                          std::chrono::steady_clock::duration spacing = std::chrono::steady_clock::duration::zero());
  ~CoalescingSave();
  CoalescingSave(const CoalescingSave&) = delete;
  CoalescingSave& operator=(const CoalescingSave&) = delete;

  void request();
  void flush();

 private:
  struct State {
    std::function<void()> save;
    std::chrono::steady_clock::duration spacing{};
    std::mutex mu;
    std::condition_variable idle;
    std::condition_variable hurried;
    bool running = false;  // a save is queued, waiting for its turn or running
    bool pending = false;  // asked for while one was running
    bool hurry = false;    // a flush waits: no more spacing
    std::optional<std::chrono::steady_clock::time_point> last_start;
  };
  // Saves until nothing is pending; `spaced` keeps the minimum spacing (only on the pool).
  static void drain(const std::shared_ptr<State>& state, bool spaced);
  // The running save's state, until the save is on the pool.
  struct Handover {
    std::shared_ptr<State> state;
    Handover(std::shared_ptr<State> s) : state(std::move(s)) {}
    Handover(Handover&& other) noexcept : state(std::move(other.state)) {}
    Handover(const Handover&) = delete;
    ~Handover();
  };
  static boost::asio::awaitable<void> save_on_pool(Handover handover);

  std::shared_ptr<State> state_;
};

}  // namespace kiv::inference
