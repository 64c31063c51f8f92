#include "tool_lane.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "handler_slots.hpp"

namespace kiv::ffi_python {
namespace {

using Answer = kiv::base::Expected<std::string, CallFailure>;

std::int64_t lane_clock_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void lane_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a run's thread spins for its answer before it sleeps. How long the lane lingers for
// more calls, first holding the interpreter lock, then without it, before it sleeps. How long
// the lane may show no progress before it counts as stuck (a queued call is then withdrawn,
// a new one skips the lane). How long the lane holds the lock at most before it lets it go
// once (so that a thread that asked the interpreter for it gets it).
constexpr std::int64_t kCallerSpinNs = 50'000;
constexpr std::int64_t kCallerYieldNs = 5'000;
constexpr std::int64_t kLingerHeldNs = 10'000;
constexpr std::int64_t kLingerFreeNs = 200'000;
constexpr std::int64_t kStuckNs = 1'000'000;
constexpr std::int64_t kLongestHoldNs = 2'000'000;
// How long the lane, having let the lock go for threads of the module that wanted it, waits
// for them to take it.
constexpr std::int64_t kHandOverNs = 200'000;

// Where a run's thread sleeps while the lane makes its call. Never freed, and handed on to
// another thread when its own ends: the lane may still wake it just after the answer is set.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable woken;
  std::atomic<bool> asleep{false};
};

struct SleeperPool {
  std::mutex mutex;
  std::vector<Sleeper*> free;
};

SleeperPool& sleeper_pool() {
  static auto* pool = new SleeperPool;
  return *pool;
}

struct SleeperLease {
  Sleeper* sleeper = nullptr;
  SleeperLease() = default;
  SleeperLease(const SleeperLease&) = delete;
  SleeperLease& operator=(const SleeperLease&) = delete;
  ~SleeperLease() {
    if (sleeper == nullptr) return;
    SleeperPool& pool = sleeper_pool();
    std::lock_guard lock(pool.mutex);
    pool.free.push_back(sleeper);
  }
};

thread_local SleeperLease t_sleeper;

Sleeper& own_sleeper() {
  if (t_sleeper.sleeper == nullptr) {
    SleeperPool& pool = sleeper_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.free.empty()) {
      t_sleeper.sleeper = new Sleeper;
    } else {
      t_sleeper.sleeper = pool.free.back();
      pool.free.pop_back();
    }
  }
  return *t_sleeper.sleeper;
}

enum : int { kQueued, kRunning, kAnswered };

// One call queued by a run's thread, on that thread's stack. The lane takes it under the queue's
// lock (a call is withdrawn under the same lock, only while still queued) and touches it no
// more once the answer is set.
struct LaneCall {
  const PyRef* callable;
  std::string_view first;
  std::string_view second;
  Sleeper* sleeper;
  std::optional<Answer> answer;
  std::exception_ptr error;
  std::atomic<int> state{kQueued};
  // The queue's links, guarded by its lock.
  LaneCall* next = nullptr;
  LaneCall* previous = nullptr;
};

// A lock held for a few instructions at a time by many threads: a thread that finds it taken
// spins (a mutex would put it to sleep, and its holder's wake-up would cost more than the wait),
// and gives its processor away now and then in case the holder waits for one.
class QueueLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      for (unsigned i = 1; taken_.load(std::memory_order_relaxed); ++i) {
        if ((i & 1023) == 0) std::this_thread::yield();
        lane_pause();
      }
    }
  }
  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

struct Lane {
  // What the run threads and the lane write for every call, each on a cache line of its own.
  // The calls in order, guarded by `queue_lock`, and how many there are (read without it).
  alignas(64) QueueLock queue_lock;
  LaneCall* head = nullptr;
  LaneCall* tail = nullptr;
  std::atomic<int> queued{0};
  // Whether the lane is making a call, and when it took the last one (steady clock, ns).
  alignas(64) std::atomic<bool> in_call{false};
  std::atomic<std::int64_t> beat{0};
  // The lane thread sleeps on `work` when nothing is queued; `idle` says so.
  alignas(64) std::atomic<bool> idle{false};
  std::mutex sleep_mutex;
  std::condition_variable work;
  // Whether the lane thread runs; `start` is guarded by `sleep_mutex`.
  std::atomic<bool> started{false};
  enum class Start { not_yet, running, failed } start = Start::not_yet;

  // The next three require `queue_lock`.
  void push(LaneCall* call) noexcept {
    call->previous = tail;
    call->next = nullptr;
    (tail != nullptr ? tail->next : head) = call;
    tail = call;
    queued.fetch_add(1, std::memory_order_seq_cst);
  }
  void remove(LaneCall* call) noexcept {
    (call->previous != nullptr ? call->previous->next : head) = call->next;
    (call->next != nullptr ? call->next->previous : tail) = call->previous;
    queued.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Never destroyed: its thread runs until the process ends.
Lane& the_lane() {
  static auto* lane = new Lane;
  return *lane;
}

std::atomic<int> g_active_runs{0};
thread_local bool t_may_use_lane = false;

// The next queued call, marked as being made; `now` is when it was taken.
LaneCall* next_call(Lane& lane, std::int64_t& now) {
  if (lane.queued.load(std::memory_order_acquire) == 0) return nullptr;
  LaneCall* call = nullptr;
  {
    std::lock_guard lock(lane.queue_lock);
    call = lane.head;
    if (call == nullptr) return nullptr;
    lane.remove(call);
    call->state.store(kRunning, std::memory_order_relaxed);
  }
  now = lane_clock_ns();
  lane.beat.store(now, std::memory_order_relaxed);
  lane.in_call.store(true, std::memory_order_relaxed);
  return call;
}

void answer_call(Lane& lane, LaneCall* call) {
  Sleeper* sleeper = call->sleeper;
  lane.in_call.store(false, std::memory_order_relaxed);
  call->state.store(kAnswered, std::memory_order_seq_cst);
  // `call` may be gone from here on. A thread that went to sleep before it could see the answer
  // set is asleep by the time the lock is had; one that sets `asleep` later sees the answer.
  if (sleeper->asleep.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(sleeper->mutex);
    sleeper->woken.notify_one();
  }
}

// Spins until a call is queued (true) or `ns` pass (false); holding the interpreter lock, it
// also stops when a thread of the module wants the lock.
bool lane_linger(Lane& lane, std::int64_t ns, bool holding_lock) {
  const std::int64_t start = lane_clock_ns();
  for (unsigned i = 1;; ++i) {
    if (lane.queued.load(std::memory_order_acquire) > 0) return true;
    if ((i & 63) == 0) {
      if (holding_lock && lock_wanted()) return false;
      if (lane_clock_ns() - start > ns) return false;
    }
    lane_pause();
  }
}

// Lets the interpreter lock go once, and while threads of the module are on their way to it,
// a little longer, so that they get it before the lane takes it back.
void let_others_in() {
  GilRelease released;
  const std::int64_t start = lane_clock_ns();
  while (lock_wanted() && lane_clock_ns() - start < kHandOverNs) std::this_thread::yield();
}

// Makes the queued calls back to back under one hold of the interpreter lock.
void serve_queue(Lane& lane) {
  GilAcquire locked{GilAcquire::Ungated{}};
  std::int64_t held_since = lane_clock_ns();
  for (;;) {
    // Once the program exits, no new call is made here (the exit hook is waiting for the calls
    // in flight): a call left queued is withdrawn by its thread, which is parked.
    if (interpreter_exiting()) return;
    std::int64_t now = 0;
    LaneCall* call = next_call(lane, now);
    if (call == nullptr) {
      if (lock_wanted() || !lane_linger(lane, kLingerHeldNs, true)) return;
      continue;
    }
    try {
      call->answer.emplace(call_text_function_held(*call->callable, call->first, call->second));
    } catch (const std::exception&) {
      call->error = std::current_exception();
    }
    answer_call(lane, call);
    if (lock_wanted() || now - held_since > kLongestHoldNs) {
      let_others_in();
      held_since = lane_clock_ns();
    }
  }
}

void lane_main() {
  // A blocking entry called from a tool is refused here as on a run's own thread.
  const ToolCallMark mark;
  Lane& lane = the_lane();
  for (;;) {
    {
      // A thread that queues a call after `idle` is set sees it set and wakes the lane.
      std::unique_lock lock(lane.sleep_mutex);
      lane.idle.store(true, std::memory_order_seq_cst);
      while (lane.queued.load(std::memory_order_seq_cst) == 0) lane.work.wait(lock);
      lane.idle.store(false, std::memory_order_relaxed);
    }
    lane.beat.store(lane_clock_ns(), std::memory_order_relaxed);
    serve_queue(lane);
    lane_linger(lane, kLingerFreeNs, false);
  }
}

// Queues `call`, starting the lane thread on first use; false when it cannot be started.
bool enqueue_call(Lane& lane, LaneCall& call) {
  if (!lane.started.load(std::memory_order_acquire)) {
    std::lock_guard lock(lane.sleep_mutex);
    if (lane.start == Lane::Start::not_yet) {
      try {
        std::thread(lane_main).detach();
        lane.start = Lane::Start::running;
      } catch (const std::exception&) {
        lane.start = Lane::Start::failed;
      }
    }
    if (lane.start == Lane::Start::failed) return false;
    lane.started.store(true, std::memory_order_release);
  }
  {
    std::lock_guard lock(lane.queue_lock);
    lane.push(&call);
  }
  if (lane.idle.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(lane.sleep_mutex);
    lane.work.notify_one();
  }
  return true;
}

// Takes `call` back while it is still queued.
bool withdraw_call(Lane& lane, LaneCall& call) {
  std::lock_guard lock(lane.queue_lock);
  if (call.state.load(std::memory_order_relaxed) != kQueued) return false;
  lane.remove(&call);
  return true;
}

Answer take_answer(LaneCall& call) {
  if (call.error) std::rethrow_exception(call.error);
  return std::move(*call.answer);
}

// The answer to `call`, or nothing once it has been withdrawn from a stuck lane.
std::optional<Answer> await_answer(Lane& lane, LaneCall& call) {
  const std::int64_t queued_at = lane_clock_ns();
  for (unsigned i = 1;; ++i) {
    if (call.state.load(std::memory_order_acquire) == kAnswered) return take_answer(call);
    if ((i & 63) == 0) {
      const std::int64_t waited = lane_clock_ns() - queued_at;
      if (waited > kCallerSpinNs) break;
      // Past a few calls' time, the lane thread may be waiting for a processor: give it one.
      if (waited > kCallerYieldNs) std::this_thread::yield();
    }
    lane_pause();
  }
  Sleeper& sleeper = *call.sleeper;
  for (;;) {
    const int state = call.state.load(std::memory_order_acquire);
    if (state == kAnswered) return take_answer(call);
    std::int64_t deadline = 0;
    if (state == kQueued) {
      const std::int64_t last = std::max(lane.beat.load(std::memory_order_relaxed), queued_at);
      if (lane_clock_ns() - last > kStuckNs) {
        if (withdraw_call(lane, call)) return std::nullopt;
        continue;
      }
      deadline = last + kStuckNs;
    }
    std::unique_lock lock(sleeper.mutex);
    sleeper.asleep.store(true, std::memory_order_seq_cst);
    auto answered = [&call] { return call.state.load(std::memory_order_seq_cst) == kAnswered; };
    if (deadline == 0) {
      // Being made: the lane wakes this thread when the call returns.
      sleeper.woken.wait(lock, answered);
    } else {
      sleeper.woken.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(deadline - lane_clock_ns(), 1'000)),
                             answered);
    }
    sleeper.asleep.store(false, std::memory_order_relaxed);
  }
}

}  // namespace

LaneRun::LaneRun() : previous_(t_may_use_lane) {
  const unsigned long main = main_thread_ident();
  t_may_use_lane = main != 0 && PyThread_get_thread_ident() != main;
  g_active_runs.fetch_add(1, std::memory_order_relaxed);
}

LaneRun::~LaneRun() {
  g_active_runs.fetch_sub(1, std::memory_order_relaxed);
  t_may_use_lane = previous_;
}

namespace {

Answer call_through_lane(const PyRef& callable, std::string_view first, std::string_view second) {
  Lane& lane = the_lane();
  // While calls are few (the lane sleeps, and no other thread of the module is on its way to
  // the interpreter lock), the lock is taken here; a lane stuck in one call (a tool that
  // blocks) is passed by.
  const bool lane_awake = lane.started.load(std::memory_order_relaxed) && !lane.idle.load(std::memory_order_relaxed);
  if ((!lane_awake && !lock_wanted()) ||
      (lane.in_call.load(std::memory_order_relaxed) &&
       lane_clock_ns() - lane.beat.load(std::memory_order_relaxed) > kStuckNs)) {
    return call_text_function(callable, first, second);
  }
  LaneCall call{&callable, first, second, &own_sleeper(), std::nullopt, nullptr};
  if (enqueue_call(lane, call)) {
    if (std::optional<Answer> answered = await_answer(lane, call)) return std::move(*answered);
  }
  return call_text_function(callable, first, second);
}

}  // namespace

Answer call_tool_function(const PyRef& callable, std::string_view first, std::string_view second) {
  if (!t_may_use_lane || g_active_runs.load(std::memory_order_relaxed) < 2) {
    return call_text_function(callable, first, second);
  }
  return call_through_lane(callable, first, second);
}

Answer call_overlapping_function(const PyRef& callable, std::string_view first, std::string_view second,
                                 bool others_in_flight) {
  const unsigned long main = main_thread_ident();
  if (!others_in_flight || main == 0 || PyThread_get_thread_ident() == main) {
    return call_text_function(callable, first, second);
  }
  return call_through_lane(callable, first, second);
}

}  // namespace kiv::ffi_python
