#include "log_forwarding.hpp"

#include "handler_slots.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/base/diag.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/ffi_common/log_bridge.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "log_records.hpp"

// The life of the delivery in a process, in the order of this file:
//
// 1. Installed at import (the entry points, last): the bridge collects the events, and the exit
//    hooks are registered.
// 2. Set up once the program has imported logging, wherever the module first sees it: at import,
//    at the start of a call of the module, or at the delivery's next batch. The set-up watches
//    logging's level changes, registers the exit hook again after logging's own and the fork
//    hooks, and reads the levels. The module never imports logging itself: an import that a thread
//    of ours made while another forked would leave the child a logging half imported (its first
//    use there waiting for ever), or register logging's fork hooks in the middle of that fork.
//    Until then no handler can be configured, and the levels are logging's defaults: the records
//    of warnings and errors are written to standard error as logging's last resort writes them.
// 3. Delivering: the delivery thread, started by the first call of the module or the first
//    event, hands each record to its logger. A fork by another thread waits for the record in
//    hand (a handler in the middle of a write would leave the child a stream it can never write
//    to again), at most once for each record.
// 4. Catching up at the exit of the interpreter: from threading's shutdown on, the exit hooks and
//    every call of the module that returns let the delivery catch up before they go on, a second
//    for all of them; the last exit hook closes a delivery still behind then. A program's own
//    logging.shutdown() is no exit: the delivery goes on, to the handlers as they are.
// 5. Gone in a child of fork(): the bridge holds none of the parent's records (diag's fork
//    member) and the child starts a delivery thread of its own at its first call or event. A
//    child forked from a thread other than the main one has no exit of the interpreter: it ends
//    when the last of its program's threads has, its last records delivered first.
namespace kiv::ffi_python {
namespace {

namespace diag = base::diag;
using ffi_common::LogBridge;
using ffi_common::LogRecord;
using logs::Held;
using logs::LogPython;
using logs::LogPythonError;
using logs::log_python;
using logs::python_step;
using logs::deliver_record;
using logs::read_logging;
using logs::refresh_or_forget;
using logs::write_as_last_resort;

// How long the exit waits for the delivery to catch up, all its waits together (and how long the
// last thread of a child forked from a thread delivers what is left).
constexpr std::chrono::milliseconds kExitDeliveryLimit{1000};
// How often the delivery of a child forked from a thread looks whether a thread of the program is
// left, once the thread that forked it has ended (the end of a child, below).
constexpr std::chrono::milliseconds kAlonePoll{20};

std::shared_ptr<LogBridge>& log_bridge() {
  static base::NoDestroy<std::shared_ptr<LogBridge>> bridge(std::make_shared<LogBridge>());
  return *bridge;
}

// Whether the calling thread is a delivery thread: a handler neither waits for its own delivery
// (at the exit) nor for its own record (at a fork it makes).
thread_local bool t_delivering = false;

// Calls `module.name(*args, **kwargs)` for a registration. Requires the lock; throws
// LogPythonError with the exception pending.
void call_module_function(Held& held, const char* module, const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* imported = held.keep(PyImport_ImportModule(module));
  PyObject* function = held.keep(PyObject_GetAttrString(imported, name));
  held.keep(PyObject_Call(function, args, kwargs));
}

// Registers `def` with `module.name` as its only argument: atexit.register, threading._register_atexit.
// Requires the lock; throws LogPythonError with the exception pending.
void register_hook(Held& held, const char* module, const char* name, PyMethodDef* def) {
  PyObject* hook = held.keep(PyCFunction_New(def, nullptr));
  call_module_function(held, module, name, held.keep(PyTuple_Pack(1, hook)), nullptr);
}

// Below: the exit hook and the fork hooks that the set-up registers, the delivery thread that the
// start starts, and whether a thread of a child's program is left, which the delivery asks.
extern PyMethodDef g_exit_def;
void register_fork_hooks(Held& held);
bool program_threads_left();
bool start_delivery_thread();

// ---- the set-up ----------------------------------------------------------------------------------

// Sets up the Python side with the program's `logging`, once per process (a child keeps its
// parent's): its level changes watched, the levels read, and, when logging was imported after the
// module (`again`), the exit hook and the fork hooks registered again, after logging's own. Makes
// no import. Requires the lock; leaves no exception set. A failure is said once, and the events
// are then not delivered.
void set_up_python_side(LogPython& py, LogBridge& bridge, PyObject* logging, bool again) {
  const bool done = python_step([&](Held& held) {
    read_logging(py, bridge, held, logging);
    if (again) {
      register_hook(held, "atexit", "register", &g_exit_def);
      register_fork_hooks(held);
    }
  });
  if (!done) {
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    py.set_up_failed = true;
    py.logger_class = PyRef();
    py.manager = PyRef();
    py.get_logger = PyRef();
    bridge.close();
    return;
  }
  py.set_up = true;
  refresh_or_forget(py, bridge);
}

// Sets up the Python side once the program has imported logging. A logging that another thread
// is importing is waited for; the calling thread never imports it (nor is it in the middle of
// importing it: a call of the module, the delivery thread, an exit hook). Requires the lock.
void set_up_if_imported(bool at_import) {
  LogPython& py = log_python();
  if (py.set_up || py.set_up_failed) return;
  PyRef logging = PyRef::steal(PyImport_GetModule(py.logging_name.get()));
  if (!logging) {
    PyErr_Clear();  // not imported, or its import failed in another thread
    return;
  }
  set_up_python_side(py, *log_bridge(), logging.get(), !at_import);
}

// ---- the delivery's start ------------------------------------------------------------------------

// The generation (LogBridge::generation) whose delivery thread is started. Guarded by the lock.
constinit std::uint64_t g_started_generation = ~std::uint64_t{0};

// Starts this process's delivery thread when it has none. Requires the lock. Without its thread
// the delivery cannot be made safe: the events are not delivered, and the reason is said once.
// Nothing is started once the module's exit hook has let the Python calls of its threads end (a
// thread asking for the lock then is parked).
void start_delivery_here() {
  LogBridge& bridge = *log_bridge();
  const std::uint64_t generation = bridge.generation();
  if (g_started_generation == generation || bridge.closed() || interpreter_exiting()) return;
  g_started_generation = generation;
  bridge.delivery_started();
  if (!start_delivery_thread()) {
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    bridge.close();
  }
}

// The bridge's starter, on the thread that made the process's first event before any call of the
// module did (one of the engine's threads): the main thread starts the delivery at its next step
// (a pending call, which sets nothing up: it may come in the middle of the main thread's own
// import of logging), or the exit does. No thread of ours takes the interpreter lock
// for it with a thread state of its own: in a child forked from a thread whose Python threads have
// all ended, the interpreter cannot make one (it gives its first thread state again, and aborts).
int start_pending(void*) {
  GilHeld held;
  if (log_bridge()->delivery_asked()) start_delivery_here();
  return 0;
}

void start_from_emitter() {
  if (interpreter_exiting()) return;
  // When the pending calls are full, the next call of the module or the exit starts the delivery.
  (void)Py_AddPendingCall(&start_pending, nullptr);
}

// ---- a slow handler steps aside --------------------------------------------------------------------
//
// A slow handler waits for the module's other work. A record whose handling took more than
// kSlowRecord of the delivery thread's processor time (time computing with the lock held; a
// handler waiting on I/O lets the lock go), while a thread of the module went for the
// interpreter lock (a run's tool call, a call coming back from its wait), makes the delivery let
// the lock go until no thread of the module has gone for it for kStepAsideQuiet, for at most
// kStepAsideLimit at a time. So such a handler holds the module's runs up by about one record,
// and goes on by itself at least once every kStepAsideLimit; a quick one shares the lock as any
// thread does, and keeps up with more.
constexpr std::chrono::microseconds kSlowRecord{500};
constexpr std::chrono::milliseconds kStepAsideQuiet{1};
constexpr std::chrono::milliseconds kStepAsideLimit{100};

// The calling thread's processor time.
std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The step-aside over one batch. The thread's processor clock is a system call, so it is read
// once a batch and after a record that took kSlowRecord of the wall clock (a record that took
// less of it took less processor time too): the processor time since the last reading, less the
// wall time of the records before this one since then (they took at most that), is what this
// record took at least.
class StepAside {
 public:
  StepAside() : seeks_seen_(lock_seeks()), cpu_mark_(thread_cpu_time()), wall_mark_(Clock::now()) {}

  void before_record() noexcept { began_ = Clock::now(); }

  void after_record() {
    if (lock_seeks() == seeks_seen_) return;
    const Clock::time_point ended = Clock::now();
    if (ended - began_ >= kSlowRecord) {
      const std::chrono::nanoseconds cpu = thread_cpu_time();
      const std::chrono::nanoseconds took = (cpu - cpu_mark_) - (began_ - wall_mark_);
      cpu_mark_ = cpu;
      wall_mark_ = ended;
      if (took >= kSlowRecord) {
        step_aside();
        wall_mark_ = Clock::now();
      }
    }
    seeks_seen_ = lock_seeks();  // the delivery's own return to the lock counted
  }

 private:
  using Clock = std::chrono::steady_clock;

  static void step_aside() {
    GilRelease released(GilRelease::Gated{});
    const auto limit = Clock::now() + kStepAsideLimit;
    std::uint64_t seen = lock_seeks();
    while (Clock::now() < limit) {
      std::this_thread::sleep_for(kStepAsideQuiet);
      const std::uint64_t now_seen = lock_seeks();
      if (now_seen == seen) break;
      seen = now_seen;
    }
  }

  std::uint64_t seeks_seen_;
  std::chrono::nanoseconds cpu_mark_;
  Clock::time_point wall_mark_;
  Clock::time_point began_{};
};

// ---- a fork and the record in hand -----------------------------------------------------------------
//
// os.fork() by another thread (and a subprocess with a preexec_fn) waits for the record being
// handed to its logger: a handler in the middle of a write holds its stream's buffer while it
// lets the interpreter lock go, and a child forked then could never write to that stream again.
// The delivery takes no record while such a fork is under way; the fork waits for the record in
// hand for at most kForkWait, and only once for each record (a handler that stays in one longer
// is forked as it is, and the forks after it do not wait for it again). A handler's own fork, on
// the delivery thread, waits for nothing. The wait lets the interpreter lock go, which only a
// hook of Python's own fork can do: os.register_at_fork's `before`, registered at import and
// again at the set-up when logging was imported after the module, so that it runs before logging
// takes its lock for the fork (a record in hand may need that lock); the second run of a fork
// finds no record in hand.
//
// The forks under way and the record in hand are each marked with the process they were written
// in (kiv-base's fork generation): a child takes its parent's marks for none, so it needs no
// handler of its own at the fork, and the gate holds no lock across it.
constexpr std::chrono::milliseconds kForkWait{100};
constexpr std::chrono::microseconds kForkPoll{100};

class ForkGate {
 public:
  // The delivery, before a record: waits, with the lock let go, while forks are under way.
  void enter_record() {
    while (ours(forks_.load(std::memory_order_acquire))) {
      GilRelease released(GilRelease::Gated{});
      std::this_thread::sleep_for(kForkPoll);
    }
    in_hand_.store(mark() | ++records_, std::memory_order_release);
  }
  void leave_record() noexcept { in_hand_.store(0, std::memory_order_release); }

  // A fork of another thread, in its `before` (the lock held): a fork under way from now on, and
  // the record in hand handed over first.
  void before_fork() {
    if (t_delivering) return;
    const std::uint64_t seen = forks_.load(std::memory_order_relaxed);
    forks_.store(ours(seen) ? seen + 1 : mark() | 1, std::memory_order_release);
    ++t_counted;
    const std::uint64_t record = in_hand_.load(std::memory_order_acquire);
    if (!ours(record) || record == given_up_) return;
    bool handed = false;
    {
      GilRelease released;
      const auto limit = std::chrono::steady_clock::now() + kForkWait;
      while (!(handed = in_hand_.load(std::memory_order_acquire) != record) &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(kForkPoll);
      }
    }
    if (!handed) given_up_ = record;
  }
  // The same fork, in its `after_in_parent` (the lock held). Only what this thread's `before`
  // counted is taken back (hooks registered while a fork was under way ran no `before` for it).
  void after_fork_in_parent() noexcept {
    if (t_counted == 0) return;
    --t_counted;
    const std::uint64_t seen = forks_.load(std::memory_order_relaxed);
    if (ours(seen)) forks_.store(seen - 1, std::memory_order_release);
  }

 private:
  static constexpr int kMarkShift = 40;

  static std::uint64_t mark() noexcept { return (base::fork_generation() + 1) << kMarkShift; }
  // Whether `word` was written in this process and holds something (a count, a record).
  static bool ours(std::uint64_t word) noexcept {
    return (word >> kMarkShift) == (base::fork_generation() + 1) && (word & ((std::uint64_t{1} << kMarkShift) - 1)) != 0;
  }

  // How many forks this thread has counted in, whose `after_in_parent` has not run yet.
  static thread_local int t_counted;

  // Forks under way; the record in hand (its number among this process's records); the record a
  // fork stopped waiting for. The last two are written with the interpreter lock held.
  std::atomic<std::uint64_t> forks_{0};
  std::atomic<std::uint64_t> in_hand_{0};
  std::uint64_t given_up_ = 0;
  std::uint64_t records_ = 0;
};

thread_local int ForkGate::t_counted = 0;

constinit ForkGate g_fork_gate;

PyObject* before_fork(PyObject*, PyObject*) {
  GilHeld lock_held;
  g_fork_gate.before_fork();
  Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  GilHeld lock_held;
  g_fork_gate.after_fork_in_parent();
  Py_RETURN_NONE;
}

PyMethodDef g_before_fork_def = {"_kiv_runtime_log_before_fork", &before_fork, METH_NOARGS, nullptr};
PyMethodDef g_after_fork_in_parent_def = {"_kiv_runtime_log_after_fork_in_parent", &after_fork_in_parent,
                                          METH_NOARGS, nullptr};

// Registers the fork hooks. Requires the lock; throws LogPythonError.
void register_fork_hooks(Held& held) {
  PyObject* hooks = held.keep(Py_BuildValue("{s:N,s:N}", "before", PyCFunction_New(&g_before_fork_def, nullptr),
                                            "after_in_parent", PyCFunction_New(&g_after_fork_in_parent_def, nullptr)));
  call_module_function(held, "os", "register_at_fork", held.keep(PyTuple_New(0)), hooks);
}

// Hands one record to its logger between the forks of other threads.
void hand_over(LogPython& py, LogBridge& bridge, const LogRecord& record, Held& held) {
  if (py.set_up_failed) return;
  g_fork_gate.enter_record();
  if (py.set_up) {
    deliver_record(py, bridge, record, held);
  } else {
    write_as_last_resort(record);
  }
  g_fork_gate.leave_record();
}

// ---- the delivery thread -------------------------------------------------------------------------


// The delivery thread: a daemon thread of Python's threading running this function, one batch at
// a time with the interpreter lock taken, which it lets go while it waits for the next. It ends
// once the delivery is closed; in a child of a handler that forked, once that handler returns (the
// records it holds are the parent's); in a child forked from a thread, once no thread of the
// program is left there and it has delivered what is left (for at most kExitDeliveryLimit), ending
// the child as its last thread would.
PyObject* run_delivery(PyObject*, PyObject*) {
  GilHeld lock_held;
  base::name_this_thread("log");
  t_delivering = true;
  std::shared_ptr<LogBridge> bridge = log_bridge();
  const std::uint64_t generation = bridge->generation();
  LogPython& py = log_python();
  std::optional<std::chrono::steady_clock::time_point> last_until;  // the child's last records
  Held held;  // the references of one record at a time
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> until;
    if (!last_until && bridge->forker_ended()) until = std::chrono::steady_clock::now() + kAlonePoll;
    std::optional<std::vector<LogRecord>> batch;
    {
      GilRelease released(GilRelease::Gated{});
      batch = bridge->wait_batch(until);
    }
    if (!batch) break;
    set_up_if_imported(false);
    StepAside step;
    for (const LogRecord& record : *batch) {
      if (bridge->closed() || bridge->generation() != generation) break;
      step.before_record();
      hand_over(py, *bridge, record, held);
      step.after_record();
    }
    if (bridge->generation() != generation) break;  // a handler forked, and this is the child
    while (auto report = bridge->finish_batch()) {
      if (!bridge->closed()) hand_over(py, *bridge, *report, held);
    }
    if (bridge->forker_ended()) {
      if (!last_until && !program_threads_left()) {
        last_until = std::chrono::steady_clock::now() + kExitDeliveryLimit;
        bridge->catch_up(std::chrono::nanoseconds{0});  // the drops said at once
      }
      if (last_until && (bridge->wait_idle(std::chrono::nanoseconds{0}) ||
                         std::chrono::steady_clock::now() >= *last_until)) {
        bridge->close();
        break;
      }
    }
  }
  t_delivering = false;
  let_gate_go();
  if (last_until) std::exit(0);  // the last thread of the child's program has ended
  Py_RETURN_NONE;
}

PyMethodDef g_run_delivery_def = {"_kiv_runtime_log_delivery", &run_delivery, METH_NOARGS, nullptr};

// Starts the delivery thread. Requires the lock; answers false with the exception pending.
bool start_delivery_thread() {
  return python_step([](Held& held) {
    PyObject* target = held.keep(PyCFunction_New(&g_run_delivery_def, nullptr));
    PyObject* kwargs = held.keep(
        Py_BuildValue("{s:O,s:s,s:O}", "target", target, "name", "kiv_runtime log delivery", "daemon", Py_True));
    PyObject* threading = held.keep(PyImport_ImportModule("threading"));
    PyObject* thread_class = held.keep(PyObject_GetAttrString(threading, "Thread"));
    PyObject* thread = held.keep(PyObject_Call(thread_class, held.keep(PyTuple_New(0)), kwargs));
    held.keep(PyObject_CallMethod(thread, "start", nullptr));
  });
}

// ---- the end of the program --------------------------------------------------------------------
//
// The exit begins with threading's shutdown (after the main thread's last line, before the
// threads that are not daemons are joined; a multiprocessing worker's end runs it, and no atexit
// function): from then on the delivery is let catch up, with the interpreter lock released, there,
// in the module's exit hook (registered at import, so that it comes after the atexit functions
// registered later and after the module's own wait for the Python calls of its threads, and again
// at the set-up when logging was imported after the module, so that it comes before logging's own
// shutdown, which closes the handlers) and
// at the end of every call of the module, so that the records of a call that an atexit function
// makes reach the handlers before logging closes them, as they would without a delivery thread.
// The delivery goes on meanwhile and after. The waits take at most kExitDeliveryLimit all
// together; in the exit hook, a delivery that has not caught up by then is closed (what is queued
// dropped, what comes after not delivered).

// Whether the exit has begun, and how long it has waited for the delivery, in this process.
// Guarded by the interpreter lock.
struct ExitWait {
  std::uint64_t generation = 0;
  bool begun = false;
  std::chrono::nanoseconds waited{0};
};

constinit ExitWait g_exit_wait;

// Lets the delivery catch up for what is left of the exit's time; with `close_late`, closes it
// when it has not. An exit hook (`hook`) first sets up logging if the program imported it since
// and starts a delivery that an event asked for before any call of the module. Requires the lock;
// makes no Python call but for those.
void catch_up_at_exit(bool hook, bool close_late) {
  LogBridge& bridge = *log_bridge();
  if (g_exit_wait.generation != bridge.generation()) g_exit_wait = {bridge.generation(), false, {}};
  g_exit_wait.begun = true;
  if (t_delivering) return;
  if (hook) {
    set_up_if_imported(false);
    if (bridge.delivery_asked()) start_delivery_here();
  }
  if (g_started_generation != bridge.generation()) return;  // nothing of this process to deliver
  const std::chrono::nanoseconds left =
      std::max(kExitDeliveryLimit - g_exit_wait.waited, std::chrono::nanoseconds{0});
  const auto start = std::chrono::steady_clock::now();
  bool caught_up = false;
  {
    GilRelease released;
    caught_up = bridge.catch_up(left);
  }
  g_exit_wait.waited += std::chrono::steady_clock::now() - start;
  if (!caught_up && close_late) bridge.close();
}

// The module's exit hook.
PyObject* on_exit(PyObject*, PyObject*) {
  GilHeld lock_held;
  catch_up_at_exit(true, true);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_kiv_runtime_log_exit", &on_exit, METH_NOARGS, nullptr};

// Threading's shutdown: the exit begins.
PyObject* on_threading_shutdown(PyObject*, PyObject*) {
  GilHeld lock_held;
  catch_up_at_exit(true, false);
  Py_RETURN_NONE;
}

PyMethodDef g_threading_shutdown_def = {"_kiv_runtime_log_flush", &on_threading_shutdown, METH_NOARGS, nullptr};

// ---- the end of a child forked from a thread -----------------------------------------------------
//
// Such a child has no exit of the interpreter: it ends as a process does when its last thread
// ends (exit(0): no atexit function of Python's runs, and what Python's own buffers hold is not
// written). The module's threads there (this delivery thread, the runtime's workers that the
// child's calls made) would keep it alive: so once the thread that forked it has ended, the
// delivery looks every kAlonePoll whether a thread of the program is left, whatever started it:
// one that runs Python (threading, _thread, C code that took the interpreter lock: each has a
// frame in sys._current_frames(), this thread among them, where the module's own threads have
// none between their calls into Python), or one that the program's C code started (kiv-base's
// thread names tell them from the module's own).
// Whether a thread of the program is alive besides the delivery thread. Requires the lock. A
// count that cannot be read counts the program as running.
bool program_threads_left() {
  Py_ssize_t running_python = 2;
  if (!python_step([&](Held& held) {
        PyObject* frames = PySys_GetObject("_current_frames");  // borrowed
        if (frames == nullptr) throw LogPythonError{};
        running_python = PyObject_Length(held.keep(PyObject_CallNoArgs(frames)));
        if (running_python < 0) throw LogPythonError{};
      })) {
    PyErr_Clear();
    return true;
  }
  return running_python > 1 || base::program_threads_alive();
}

}  // namespace

void ready_log_delivery() {
  set_up_if_imported(false);
  if (g_started_generation != log_bridge()->generation()) start_delivery_here();
}

void log_call_returning() {
  if (g_exit_wait.begun && g_exit_wait.generation == base::fork_generation()) catch_up_at_exit(false, false);
}

void start_log_forwarding() {
  static bool started = false;  // guarded by the interpreter lock
  if (started) return;
  started = true;
  LogPython& py = log_python();  // made now, before any other thread can be inside its making
  std::shared_ptr<LogBridge> bridge = log_bridge();
  bridge->set_starter(&start_from_emitter);
  py.logging_name = PyRef::steal(PyUnicode_InternFromString("logging"));
  if (!py.logging_name || !python_step([](Held& held) {
        register_hook(held, "atexit", "register", &g_exit_def);
        register_hook(held, "threading", "_register_atexit", &g_threading_shutdown_def);
        register_fork_hooks(held);
      })) {
    // Without its exit the delivery cannot be made safe: the events are not delivered, and the
    // reason is said once.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    return;
  }
  // Until the program imports logging its levels are logging's defaults: warnings and errors.
  bridge->set_levels(diag::Level::warn, {});
  set_up_if_imported(true);
  diag::set_collector(bridge);
}

}  // namespace kiv::ffi_python
