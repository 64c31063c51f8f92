#include "kiv/ffi_python/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kiv::ffi_python {
namespace {

thread_local int t_depth = 0;

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Created on the first deferred release and kept for the life of the process.
std::atomic<Deferred*> g_deferred{nullptr};

Deferred& deferred() {
  Deferred* d = g_deferred.load(std::memory_order_acquire);
  if (d != nullptr) return *d;
  static Deferred instance;
  g_deferred.store(&instance, std::memory_order_release);
  return instance;
}

}  // namespace

int gil_depth() noexcept { return t_depth; }

GilHeld::GilHeld() noexcept {
  ++t_depth;
  flush_deferred_releases();
}
GilHeld::~GilHeld() { --t_depth; }

namespace {

// A thread that calls into Python again and again (an async worker running tool calls) keeps
// its interpreter thread state between calls instead of creating and destroying one per call:
// the first acquisition leaves the state's use count at one and hands the lock back.
thread_local bool t_state_kept = false;

PyGILState_STATE ensure_with_kept_state() {
  // Not on a thread that already holds the lock through this layer (an entry calling back).
  if (!t_state_kept && t_depth == 0) {
    PyGILState_Ensure();
    PyEval_SaveThread();
    t_state_kept = true;
  }
  return PyGILState_Ensure();
}

}  // namespace

GilAcquire::GilAcquire() noexcept : state_(ensure_with_kept_state()) {
  ++t_depth;
  flush_deferred_releases();
}
GilAcquire::~GilAcquire() {
  flush_deferred_releases();
  --t_depth;
  PyGILState_Release(state_);
}

GilRelease::GilRelease() noexcept : saved_(nullptr), depth_(t_depth) {
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}
GilRelease::~GilRelease() {
  t_depth = depth_;
  PyEval_RestoreThread(saved_);
  flush_deferred_releases();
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
