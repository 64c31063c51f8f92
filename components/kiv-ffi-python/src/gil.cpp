#include "kiv/ffi_python/gil.hpp"

#include "handler_slots.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/base/fork.hpp"
#include "kiv/base/no_destroy.hpp"

namespace kiv::ffi_python {
namespace {

thread_local int t_depth = 0;
// Whether the calling thread is counted in g_acquired (it holds the lock through an outermost
// GilAcquire).
thread_local bool t_counted = false;

std::atomic<unsigned long> g_main_thread{0};

// Threads of the module on their way to the interpreter lock (GilAcquire, GilRelease).
std::atomic<int> g_lock_seekers{0};
// How many times a thread of the module has gone for the interpreter lock, ever.
std::atomic<std::uint64_t> g_lock_seeks{0};

// Threads of the module holding the interpreter lock through an outermost GilAcquire: making
// Python calls, or between them (drain_python_calls waits for them).
std::atomic<int> g_acquired{0};

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Created on the first deferred release and kept for the life of the process (never destroyed:
// threads release references while the process exits).
std::atomic<Deferred*> g_deferred{nullptr};

Deferred& deferred() {
  Deferred* d = g_deferred.load(std::memory_order_acquire);
  if (d != nullptr) return *d;
  static base::NoDestroy<Deferred> instance;
  g_deferred.store(&*instance, std::memory_order_release);
  return *instance;
}

}  // namespace

int gil_depth() noexcept { return t_depth; }

void park_ended_thread() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

GilHeld::GilHeld() noexcept {
  ++t_depth;
  flush_deferred_releases();
}
GilHeld::~GilHeld() { --t_depth; }

namespace {

// A thread that calls into Python again and again (an async worker running tool calls) keeps
// its interpreter thread state between calls instead of creating and destroying one per call:
// the first acquisition leaves the state's use count at one and hands the lock back. Later
// acquisitions resume that state (PyEval_RestoreThread) rather than look it up through
// PyGILState_Ensure: once the interpreter has finalized, the lookup finds no interpreter and
// crashes, whereas resuming a state ends the thread there (parked, unless_thread_ended), as it
// does while the interpreter finalizes.
thread_local PyThreadState* t_kept_state = nullptr;

struct Taken {
  bool resumed;
  PyGILState_STATE state;
};

// Takes the lock on a thread that may hold it through this layer already (an entry calling
// back, t_depth > 0), or that holds nothing.
Taken take_with_kept_state() noexcept {
  return unless_thread_ended([]() -> Taken {
    if (t_depth > 0) return {false, PyGILState_Ensure()};
    // A thread that asks once the program is exiting starts no Python call: it is parked (the
    // exit hook lets the calls in flight end, and the interpreter then finalizes; a thread that
    // first asks then gets no new state, since its lookup could come after the interpreter is
    // gone).
    const unsigned long main = g_main_thread.load(std::memory_order_acquire);
    if (interpreter_exiting() && main != 0 && PyThread_get_thread_ident() != main) park_ended_thread();
    if (t_kept_state == nullptr) {
      PyGILState_Ensure();
      t_kept_state = PyEval_SaveThread();
    }
    PyEval_RestoreThread(t_kept_state);
    return {true, PyGILState_UNLOCKED};
  });
}

// Admission of the module's own threads to the interpreter lock.
//
// The interpreter lock puts every thread that finds it taken to sleep on a condition variable,
// and a thread that waits there for the switch interval asks the holder to drop the lock and
// wait for the hand-over. When several of our threads make short calls (tool calls of runs on
// several workers), each call then costs a sleep and a wake-up while the lock mostly stands
// idle. The gate keeps that queue short: one of our threads at a time goes for the lock; the
// next spins on the gate for a few microseconds, which is how long a short call holds the lock.
// The gate never blocks: a thread that has spun for its limit, finds enough spinners already,
// or sees the gate held for longer than a short call (a tool that sleeps or waits on I/O
// releases the interpreter lock but keeps the gate) goes for the interpreter lock directly.
struct Gate {
  std::atomic<bool> held{false};
  std::atomic<int> spinners{0};
  // When the current holder took the gate (steady clock, ns).
  std::atomic<std::int64_t> since{0};
};

Gate g_gate;
thread_local bool t_gate_held = false;

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void pause_once() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool try_take_gate() noexcept {
  if (g_gate.held.load(std::memory_order_relaxed) || g_gate.held.exchange(true, std::memory_order_acquire)) {
    return false;
  }
  g_gate.since.store(steady_ns(), std::memory_order_relaxed);
  return true;
}

// How long a thread spins for the gate, and how many spin at once.
constexpr std::int64_t kSpinNs = 20'000;
constexpr int kMaxSpinners = 4;

// Whether the calling thread took the gate (false when it holds it already).
bool enter_gate() noexcept {
  if (t_gate_held) return false;
  if (try_take_gate()) {
    t_gate_held = true;
    return true;
  }
  if (g_gate.spinners.fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners) {
    g_gate.spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  const std::int64_t start = steady_ns();
  for (unsigned i = 1;; ++i) {
    if (try_take_gate()) {
      t_gate_held = true;
      break;
    }
    if ((i & 31) == 0) {
      const std::int64_t now = steady_ns();
      if (now - start > kSpinNs || now - g_gate.since.load(std::memory_order_relaxed) > 2 * kSpinNs) break;
    }
    pause_once();
  }
  g_gate.spinners.fetch_sub(1, std::memory_order_relaxed);
  return t_gate_held;
}

void leave_gate() noexcept {
  t_gate_held = false;
  g_gate.held.store(false, std::memory_order_release);
}

Taken seek_lock(bool gated, bool& took_gate) noexcept {
  g_lock_seekers.fetch_add(1, std::memory_order_relaxed);
  g_lock_seeks.fetch_add(1, std::memory_order_relaxed);
  took_gate = gated && enter_gate();
  Taken taken = take_with_kept_state();
  g_lock_seekers.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

}  // namespace

bool lock_wanted() noexcept { return g_lock_seekers.load(std::memory_order_relaxed) > 0; }

std::uint64_t lock_seeks() noexcept { return g_lock_seeks.load(std::memory_order_relaxed); }

// Only a thread that holds nothing through this layer queues at the gate, and is counted as
// seeking the lock.
GilAcquire::GilAcquire() noexcept : gated_(false) {
  const bool outermost = t_depth == 0;
  Taken taken = outermost ? seek_lock(true, gated_) : take_with_kept_state();
  if (outermost) {
    g_acquired.fetch_add(1, std::memory_order_relaxed);
    t_counted = true;
  }
  resumed_ = taken.resumed;
  state_ = taken.state;
  ++t_depth;
  flush_deferred_releases();
}
GilAcquire::GilAcquire(Ungated) noexcept : gated_(false) {
  const bool outermost = t_depth == 0;
  Taken taken = outermost ? seek_lock(false, gated_) : take_with_kept_state();
  if (outermost) {
    g_acquired.fetch_add(1, std::memory_order_relaxed);
    t_counted = true;
  }
  resumed_ = taken.resumed;
  state_ = taken.state;
  ++t_depth;
  flush_deferred_releases();
}
GilAcquire::~GilAcquire() {
  flush_deferred_releases();
  if (--t_depth == 0 && t_counted) {
    t_counted = false;
    g_acquired.fetch_sub(1, std::memory_order_release);
  }
  if (resumed_) {
    PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
  if (gated_) leave_gate();
}

unsigned long main_thread_ident() {
  if (unsigned long known = g_main_thread.load(std::memory_order_acquire); known != 0) return known;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  unsigned long value = ident && PyLong_Check(ident.get()) ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (value == static_cast<unsigned long>(-1) || PyErr_Occurred() != nullptr) value = 0;
  PyErr_Clear();
  if (value != 0) g_main_thread.store(value, std::memory_order_release);
  return value;
}

GilRelease::GilRelease() noexcept : saved_(nullptr), depth_(t_depth) {
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}
GilRelease::GilRelease(Gated) noexcept : saved_(nullptr), depth_(t_depth), gated_(true) {
  let_gate_go();
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}
GilRelease::~GilRelease() {
  t_depth = depth_;
  g_lock_seekers.fetch_add(1, std::memory_order_relaxed);
  g_lock_seeks.fetch_add(1, std::memory_order_relaxed);
  if (gated_) enter_gate();
  unless_thread_ended([this] { PyEval_RestoreThread(saved_); });
  g_lock_seekers.fetch_sub(1, std::memory_order_relaxed);
  flush_deferred_releases();
}

void let_gate_go() noexcept {
  if (t_gate_held) leave_gate();
}

bool drain_python_calls(std::chrono::milliseconds limit) noexcept {
  if (g_acquired.load(std::memory_order_acquire) == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool drained = false;
  {
    GilRelease released;
    while (!(drained = g_acquired.load(std::memory_order_acquire) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return drained;
}

namespace {

// fork(): the deferred releases' list is held across it; the child then has only the forking
// thread, so the counts of threads at the lock and holding it, and the gate, are that thread's,
// and so is the main thread (the interpreter's own, from any thread that forks).
void before_fork() noexcept { deferred().mutex.lock(); }
void after_fork_in_parent() noexcept { deferred().mutex.unlock(); }
void after_fork_in_child() noexcept {
  deferred().mutex.unlock();
  // The forking thread is the child's main thread, as the interpreter makes it.
  if (g_main_thread.load(std::memory_order_relaxed) != 0) {
    g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_release);
  }
  g_acquired.store(t_counted ? 1 : 0, std::memory_order_relaxed);
  g_lock_seekers.store(0, std::memory_order_relaxed);
  g_gate.spinners.store(0, std::memory_order_relaxed);
  g_gate.held.store(t_gate_held, std::memory_order_release);
}

}  // namespace

void watch_fork() {
  static const bool joined = [] {
    deferred();  // made now, before a thread of ours can be inside its making at a fork
    base::join_fork(base::ForkMember::python_releases, {&before_fork, &after_fork_in_parent, &after_fork_in_child});
    return true;
  }();
  (void)joined;
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (t_depth > 0) {
    Py_DECREF(object);
    return;
  }
  Deferred& d = deferred();
  std::lock_guard lock(d.mutex);
  d.objects.push_back(object);
}

void flush_deferred_releases() noexcept {
  Deferred* d = g_deferred.load(std::memory_order_acquire);
  if (d == nullptr) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lock(d->mutex);
    if (d->objects.empty()) return;
    pending.swap(d->objects);
  }
  // Released outside the mutex: a finaliser may run Python code.
  for (PyObject* object : pending) Py_DECREF(object);
}

}  // namespace kiv::ffi_python
