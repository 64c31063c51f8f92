#include "tool_lane.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "handler_slots.hpp"
#include "kiv/base/detail/wait.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/thread_name.hpp"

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
// How long a coroutine whose call was queued behind at most a few others spins for the answer
// before it suspends, and how few.
constexpr std::int64_t kAwaitSpinNs = 50'000;
constexpr int kAwaitSpinQueue = 4;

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

// One per process, as the lane is: a child of fork() leaves its parent's sleepers (whose locks
// the parent's lane may have held at the fork) alone.
SleeperPool& sleeper_pool() {
  static constinit kiv::base::PerProcess<SleeperPool> pool;
  return pool.get([] { return SleeperPool{}; });
}

struct SleeperLease {
  Sleeper* sleeper = nullptr;
  std::uint64_t generation = 0;  // the process it was leased in
  SleeperLease() = default;
  SleeperLease(const SleeperLease&) = delete;
  SleeperLease& operator=(const SleeperLease&) = delete;
  ~SleeperLease() {
    if (sleeper == nullptr || generation != kiv::base::fork_generation()) return;
    SleeperPool& pool = sleeper_pool();
    std::lock_guard lock(pool.mutex);
    pool.free.push_back(sleeper);
  }
};

thread_local SleeperLease t_sleeper;

Sleeper& own_sleeper() {
  if (t_sleeper.sleeper == nullptr || t_sleeper.generation != kiv::base::fork_generation()) {
    t_sleeper.generation = kiv::base::fork_generation();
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

struct AwaitedCall;

// One call queued by a run's thread, on that thread's stack, or for an awaiting coroutine
// (`awaited`, which owns it). The lane takes it under the queue's lock (a call is withdrawn under
// the same lock, only while still queued) and touches it no more once the answer is set.
struct LaneCall {
  const PyRef* callable;
  std::string_view first;
  std::string_view second;
  Sleeper* sleeper;
  std::optional<Answer> answer;
  std::exception_ptr error;
  std::atomic<int> state{kQueued};
  AwaitedCall* awaited = nullptr;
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

// A call of run_on_lane. The queue holds it through `queued`, which whoever takes it out (the
// lane, or the watchdog that rescues it) moves out; the awaiting coroutine waits on it with
// kiv-base's suspend protocol (`mu`, prepare_wait, withdraw_wait).
struct AwaitedCall {
  AwaitedCall(std::shared_ptr<LaneJob> j, kiv::base::AsyncRuntime* r) : job(std::move(j)), runtime(r) {
    call.awaited = this;
  }
  AwaitedCall(const AwaitedCall&) = delete;
  AwaitedCall& operator=(const AwaitedCall&) = delete;

  std::shared_ptr<LaneJob> job;
  // The runtime of the awaiting coroutine, whose blocking pool makes the job when it is rescued.
  kiv::base::AsyncRuntime* runtime;
  LaneCall call{};
  std::shared_ptr<AwaitedCall> queued;

  // Set once the job has been made, for a coroutine that looks before it waits.
  std::atomic<bool> made{false};
  std::mutex mu;
  bool done = false;
  std::shared_ptr<kiv::base::detail::Waiter> waiter;

  bool prepare_wait(const std::shared_ptr<kiv::base::detail::Waiter>& w) {
    if (done) return true;
    waiter = w;
    return false;
  }
  void withdraw_wait(kiv::base::detail::Waiter&) { waiter.reset(); }

  // Marks the job made and resumes the coroutine that waits for it, if any.
  void finish() {
    std::shared_ptr<kiv::base::detail::Waiter> woken;
    made.store(true, std::memory_order_release);
    std::lock_guard lock(mu);
    done = true;
    woken.swap(waiter);
    if (woken) woken->wake();
  }
};

struct Lane {
  // What the run threads and the lane write for every call, each on a cache line of its own.
  // The calls in order, guarded by `queue_lock`, and how many there are (read without it).
  alignas(64) QueueLock queue_lock;
  LaneCall* head = nullptr;
  LaneCall* tail = nullptr;
  std::atomic<int> queued{0};
  // How many of the queued calls are awaited ones (changed under `queue_lock`).
  std::atomic<int> awaited{0};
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
  // The watchdog that rescues awaited calls from a stuck lane sleeps on `watch` while the lane
  // sleeps; `watch_idle` says so (guarded by `sleep_mutex`). Its thread, like the lane's, is
  // started once (`watchdog`, guarded by `sleep_mutex`).
  bool watch_idle = false;
  std::condition_variable watch;
  Start watchdog = Start::not_yet;
  // The execute runs active on calling threads (LaneRun).
  std::atomic<int> active_runs{0};

  // The next three require `queue_lock`.
  void push(LaneCall* call) noexcept {
    call->previous = tail;
    call->next = nullptr;
    (tail != nullptr ? tail->next : head) = call;
    tail = call;
    if (call->awaited != nullptr) awaited.fetch_add(1, std::memory_order_seq_cst);
    queued.fetch_add(1, std::memory_order_seq_cst);
  }
  void remove(LaneCall* call) noexcept {
    (call->previous != nullptr ? call->previous->next : head) = call->next;
    (call->next != nullptr ? call->next->previous : tail) = call->previous;
    if (call->awaited != nullptr) awaited.fetch_sub(1, std::memory_order_relaxed);
    queued.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Never destroyed: its thread runs until the process ends. One per process: a child of fork()
// starts a lane of its own with nothing queued.
Lane& the_lane() {
  static constinit kiv::base::PerProcess<Lane> lane;
  return lane.get([] { return Lane{}; });
}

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
  lane.in_call.store(true, std::memory_order_release);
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
    if (AwaitedCall* awaited = call->awaited) {
      // Taken out of the queue: its hold is the lane's now.
      const std::shared_ptr<AwaitedCall> held = std::move(awaited->queued);
      awaited->job->run(true);
      lane.in_call.store(false, std::memory_order_relaxed);
      awaited->finish();
    } else {
      try {
        call->answer.emplace(call_text_function_held(*call->callable, call->first, call->second));
      } catch (const std::exception&) {
        call->error = std::current_exception();
      }
      answer_call(lane, call);
    }
    if (lock_wanted() || now - held_since > kLongestHoldNs) {
      let_others_in();
      held_since = lane_clock_ns();
    }
  }
}

void lane_main() {
  base::name_this_thread("tool-lane");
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
      // The watchdog watches while the lane is awake.
      if (lane.watch_idle) lane.watch.notify_one();
    }
    lane.beat.store(lane_clock_ns(), std::memory_order_relaxed);
    serve_queue(lane);
    lane_linger(lane, kLingerFreeNs, false);
  }
}

void watchdog_main();

// Starts `main` once, as `start` records. Requires `sleep_mutex`.
bool start_once(Lane::Start& start, void (*main)()) {
  if (start == Lane::Start::not_yet) {
    try {
      std::thread(main).detach();
      start = Lane::Start::running;
    } catch (const std::exception&) {
      start = Lane::Start::failed;
    }
  }
  return start == Lane::Start::running;
}

// Queues `call`, starting the lane thread and its watchdog on first use; false when they cannot
// be started.
bool enqueue_call(Lane& lane, LaneCall& call) {
  if (!lane.started.load(std::memory_order_acquire)) {
    std::lock_guard lock(lane.sleep_mutex);
    if (!start_once(lane.start, lane_main) || !start_once(lane.watchdog, watchdog_main)) return false;
    lane.started.store(true, std::memory_order_release);
  }
  {
    std::lock_guard lock(lane.queue_lock);
    lane.push(&call);
  }
  // A lane that goes to sleep after this sees the call queued.
  if (lane.idle.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(lane.sleep_mutex);
    lane.work.notify_one();
  }
  return true;
}

// Whether the lane is stuck in one call.
bool lane_stuck(const Lane& lane) noexcept {
  return lane.in_call.load(std::memory_order_acquire) &&
         lane_clock_ns() - lane.beat.load(std::memory_order_relaxed) > kStuckNs;
}

// Makes a rescued call on the blocking pool of its coroutine's runtime.
boost::asio::awaitable<void> make_on_pool(std::shared_ptr<AwaitedCall> call) {
  auto made = [call] {
    call->job->run(false);
    call->finish();
  };
  co_await call->runtime->run_blocking(std::move(made));
}

void rescue(std::shared_ptr<AwaitedCall> call) {
  kiv::base::AsyncRuntime* runtime = call->runtime;
  try {
    runtime->spawn(make_on_pool(call));
    return;
  } catch (const std::exception&) {
    // No task can be started: the call is made here, which holds up the other rescues only.
  }
  call->job->run(false);
  call->finish();
}

// Takes the awaited calls queued behind a call that the lane has been making for more than
// kStuckNs out of the queue and has them made on the blocking pool. A lane that is merely slow to
// run (it waits for a processor, or for the interpreter lock, which a rescued call would wait
// for too) keeps its calls. Sleeps while no awaited call is queued and the lane sleeps; else
// looks again when the call being made would count as stuck.
void watchdog_main() {
  base::name_this_thread("lane-watch");
  Lane& lane = the_lane();
  std::vector<std::shared_ptr<AwaitedCall>> rescued;
  for (;;) {
    std::int64_t due = 0;
    if (lane.awaited.load(std::memory_order_seq_cst) > 0) {
      const std::int64_t now = lane_clock_ns();
      // The call being made began at `beat` or later.
      const bool in_call = lane.in_call.load(std::memory_order_acquire);
      const std::int64_t beat = lane.beat.load(std::memory_order_relaxed);
      if (!in_call || now - beat <= kStuckNs) {
        due = (in_call ? beat : now) + kStuckNs;
      } else {
        std::lock_guard lock(lane.queue_lock);
        for (LaneCall* call = lane.head; call != nullptr;) {
          LaneCall* next = call->next;
          if (AwaitedCall* awaited = call->awaited) {
            lane.remove(call);
            rescued.push_back(std::move(awaited->queued));
          }
          call = next;
        }
      }
    }
    if (!rescued.empty()) {
      for (std::shared_ptr<AwaitedCall>& call : rescued) rescue(std::move(call));
      rescued.clear();
      continue;
    }
    std::unique_lock lock(lane.sleep_mutex);
    if (due != 0) {
      lane.watch.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(due - lane_clock_ns(), 10'000)));
    } else if (lane.idle.load(std::memory_order_relaxed)) {
      // Until the lane wakes (under `sleep_mutex`), which wakes this thread: an awaited call is
      // only ever queued for a lane that is awake or being woken.
      lane.watch_idle = true;
      while (lane.idle.load(std::memory_order_relaxed)) lane.watch.wait(lock);
      lane.watch_idle = false;
    } else {
      lane.watch.wait_for(lock, std::chrono::nanoseconds(kStuckNs));
    }
  }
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

LaneRun::LaneRun() : previous_(t_may_use_lane), counted_(&the_lane().active_runs) {
  const unsigned long main = main_thread_ident();
  t_may_use_lane = main != 0 && PyThread_get_thread_ident() != main;
  counted_->fetch_add(1, std::memory_order_relaxed);
}

LaneRun::~LaneRun() {
  counted_->fetch_sub(1, std::memory_order_relaxed);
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

boost::asio::awaitable<void> run_on_lane(std::shared_ptr<LaneJob> job) {
  kiv::base::AsyncRuntime* runtime = kiv::base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("run_on_lane awaited off the workers of an async runtime");
  Lane& lane = the_lane();
  if (!lane_stuck(lane)) {
    auto call = std::make_shared<AwaitedCall>(job, runtime);
    call->queued = call;
    if (enqueue_call(lane, call->call)) {
      // An answer due within a few calls' time is waited for here: it then needs no wake-up of
      // another worker to go on.
      if (lane.queued.load(std::memory_order_relaxed) <= kAwaitSpinQueue) {
        const std::int64_t start = lane_clock_ns();
        for (unsigned i = 1; !call->made.load(std::memory_order_acquire); ++i) {
          if ((i & 63) == 0) {
            const std::int64_t waited = lane_clock_ns() - start;
            if (waited > kAwaitSpinNs) break;
            // The lane thread may be waiting for a processor: give it one.
            if (waited > kCallerYieldNs) std::this_thread::yield();
          }
          lane_pause();
        }
      }
      if (call->made.load(std::memory_order_acquire)) co_return;
      co_await kiv::base::detail::suspend(std::move(call), std::make_shared<kiv::base::detail::Waiter>());
      co_return;
    }
    call->queued.reset();
  }
  auto made = [job = std::move(job)] { job->run(false); };
  co_await runtime->run_blocking(std::move(made));
}

Answer call_tool_function(const PyRef& callable, std::string_view first, std::string_view second) {
  if (!t_may_use_lane || the_lane().active_runs.load(std::memory_order_relaxed) < 2) {
    return call_text_function(callable, first, second);
  }
  return call_through_lane(callable, first, second);
}

}  // namespace kiv::ffi_python
