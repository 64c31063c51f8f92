#pragma once
// The interpreter lock as the module's own code sees it.
//
// Every thread keeps a count of how many times it holds the interpreter lock
// through this layer (the entry frame, a callback into Python). A Python
// reference released while that count is 0 is not touched: it is queued on a
// process-wide list and released by the next thread that takes the lock through
// this layer (an entry, the blocking bridge when it takes the lock back, or a
// callback). Only decrements are ever deferred.
//
// PyRef is the owning reference every C++ object uses to keep a Python object
// alive; it may be destroyed on any thread. It is the only owner of references in
// this layer: a new reference from the C API is taken with steal(), a borrowed one
// is kept with borrow(), and release() hands the reference on to the interpreter
// (an entry's result) or to a call that steals it (PyList_SetItem).
#include <chrono>
#include <cstdint>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

// Once the interpreter finalizes, a thread other than the finalizing one that asks for the
// interpreter lock is ended by the interpreter there (pthread_exit, which unwinds its stack).
// That unwinding cannot pass the module's frames (destructors and other noexcept functions,
// coroutine frames): the thread is parked instead, for good, as the process is about to end.
[[noreturn]] void park_ended_thread() noexcept;

// Runs `step`, a C API call that may take the interpreter lock; a thread the interpreter ends
// there is parked (park_ended_thread). The forced unwinding carries no exception object: the
// handler's reference is bound to null, which the undefined-behaviour checks would report.
template <typename Step>
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))
#endif
decltype(auto) unless_thread_ended(Step&& step) {
#if defined(__GLIBCXX__)
  try {
    return step();
  } catch (abi::__forced_unwind&) {
    park_ended_thread();
  }
#else
  return step();
#endif
}

// How many times the calling thread holds the interpreter lock through this layer.
int gil_depth() noexcept;

// Marks the calling thread as holding the interpreter lock for its lifetime, and
// applies deferred releases on entry. Use where the lock is already held.
class GilHeld {
 public:
  GilHeld() noexcept;
  ~GilHeld();
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;
};

// Takes the interpreter lock on any thread (PyGILState_Ensure), for a callback. A thread
// that holds nothing through this layer first passes the module's admission gate, which
// keeps the module's own threads from queueing on the interpreter lock together (gil.cpp);
// the tool lane, which holds the lock for many calls, takes it without the gate (Ungated).
class GilAcquire {
 public:
  struct Ungated {};
  GilAcquire() noexcept;
  explicit GilAcquire(Ungated) noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  bool gated_;
  // Taken by resuming the thread's kept state (given back with PyEval_SaveThread), else by
  // PyGILState_Ensure with `state_`.
  bool resumed_;
  PyGILState_STATE state_;
};

// The ident of the interpreter's main thread (threading.main_thread()), or 0 when it cannot
// be read. Requires the lock; read once (two first readers read the same value).
unsigned long main_thread_ident();

// Whether a thread of the module is on its way to the interpreter lock (in GilAcquire, at the
// gate or waiting for the lock itself, or taking it back at the end of a GilRelease): a thread
// that holds the lock for a long stretch of short calls lets it go when this is true.
bool lock_wanted() noexcept;

// How many times the module's threads have gone for the interpreter lock (GilAcquire, the end of
// a GilRelease) since the process started: a thread of low priority that sees it move steps aside.
std::uint64_t lock_seeks() noexcept;

// Releases the interpreter lock for its lifetime; takes it back and applies the
// deferred releases on destruction (also when unwinding).
//
// Gated: for a thread of the module that runs Python between its waits (the log delivery), the
// lock is taken back through the module's admission gate, as GilAcquire takes it, and the gate is
// kept until the thread lets the lock go again (the next Gated release, or let_gate_go): so that
// it and the module's other threads hand the lock over at the gate, not each asleep on the lock.
class GilRelease {
 public:
  struct Gated {};
  GilRelease() noexcept;
  explicit GilRelease(Gated) noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
  bool gated_ = false;
};

// Lets go of the gate a Gated release took back, if the calling thread holds it.
void let_gate_go() noexcept;

// Lets the Python calls that threads of the module are making end, for at most `limit`, with
// the interpreter lock released; run by the exit hook once interpreter_exiting() is set (a
// thread that asks for the lock from then on is parked instead), so that the interpreter does
// not finalize under a call (a run interrupted by the exit, a tool still running). Returns
// whether none is left. Requires the lock.
bool drain_python_calls(std::chrono::milliseconds limit) noexcept;

// Keeps this layer's counts and its list of deferred releases right in a child made by fork()
// (the child has only the forking thread): the member `python_releases` of kiv-base's fork.hpp.
// Once per process; at import, before any thread of the module exists.
void watch_fork();

// Releases one reference now when the lock is held through this layer, else later.
void release_reference(PyObject* object) noexcept;

// Applies the releases queued while no lock was held. Requires the lock.
void flush_deferred_releases() noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes ownership of a new reference (may be null).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference; requires the interpreter lock.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // A new reference to None; requires the interpreter lock.
  static PyRef none() noexcept { return borrow(Py_None); }

  // A second owning reference; requires the interpreter lock.
  PyRef clone() const noexcept { return borrow(object_); }
  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept {
    if (object_ != nullptr) release_reference(std::exchange(object_, nullptr));
  }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kiv::ffi_python
