#pragma once
// The tool lane: one thread that makes the Python tool calls of runs on several threads back to
// back, under one hold of the interpreter lock.
//
// A run whose tool calls come one at a time runs on the thread that called execute, and each
// call takes the interpreter lock for itself. With several such runs at once, every call would
// hand the lock over to another run's sleeping thread: a wake-up and a sleep per call, most of
// the time of a short call. While two or more runs are active, a run off the main thread
// therefore queues its call on the lane instead: the lane thread takes the lock once, makes the
// queued calls one after another, lingers briefly for more, and lets the lock go; the run's
// thread spins briefly and then sleeps until its result is set. A lone run, and every run on the
// main thread (where Ctrl-C raises its KeyboardInterrupt, which must land in that run's own
// tool), make their calls on their own thread as before.
//
// A tool that blocks (a sleep, I/O, a wait on an event) holds the lane: a call still queued is
// withdrawn once the lane has shown no progress for a short while and is made on the run's own
// thread, and a new call skips a lane that is stuck in one call, so no run waits for another
// run's blocking tool. The lane thread runs its calls marked as tool calls: a blocking entry
// (execute) called from a tool is refused there as on the run's own thread.
//
// A call that a coroutine awaits on the runtime's workers (the parallel turns of a pattern)
// needs no thread of its own to wait for it: it is queued as it is (run_on_lane), and the lane
// posts its end back to the coroutine. A call so queued behind one that blocks is rescued by a
// watchdog once the lane has shown no progress for the same short while, and made on the
// blocking pool; one that finds the lane stuck goes to the blocking pool at once.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <atomic>

#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/python_call.hpp"

namespace kiv::ffi_python {

// One execute run on the calling thread, for as long as it lives: counted among the runs
// active in this process (a child of fork() counts only its own), and allowed to use the lane
// unless on the main thread. Requires the interpreter lock.
class LaneRun {
 public:
  LaneRun();
  ~LaneRun();
  LaneRun(const LaneRun&) = delete;
  LaneRun& operator=(const LaneRun&) = delete;

 private:
  bool previous_;
  std::atomic<int>* counted_;  // the count of the process the run began in
};

// callable(first, second) as call_text_function makes it: through the lane when the calling
// thread's run may use it and another run is active, else on the calling thread.
kiv::base::Expected<std::string, CallFailure> call_tool_function(const PyRef& callable, std::string_view first,
                                                                 std::string_view second);

// A call for run_on_lane.
class LaneJob {
 public:
  LaneJob() = default;
  virtual ~LaneJob() = default;
  LaneJob(const LaneJob&) = delete;
  LaneJob& operator=(const LaneJob&) = delete;

  // Makes the call, once: on the lane, which holds the interpreter lock through this layer and
  // counts as inside a tool call (`lock_held`), or on a thread of the blocking pool, which holds
  // neither. Must not throw.
  virtual void run(bool lock_held) noexcept = 0;
};

// Makes `job` on the lane, or on the blocking pool of the calling worker's runtime when the lane
// is stuck in one call or cannot be started, and completes once it has been made. A cancelled
// wait ends at once (operation_aborted); `job` is still made, to its end. Must be awaited on a
// worker of an async runtime.
boost::asio::awaitable<void> run_on_lane(std::shared_ptr<LaneJob> job);

}  // namespace kiv::ffi_python
