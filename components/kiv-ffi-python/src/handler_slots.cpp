#include "handler_slots.hpp"

#include <atomic>
#include <chrono>
#include <utility>

namespace kiv::ffi_python {

void HandlerSlot::set(PyRef handler) {
  {
    std::lock_guard lock(mutex_);
    std::swap(handler_, handler);
    present_.store(static_cast<bool>(handler_), std::memory_order_release);
  }
  // `handler` now holds the replaced callable, released here outside the mutex.
}

void HandlerSlot::clear() { set(PyRef()); }

PyRef HandlerSlot::get() const {
  std::lock_guard lock(mutex_);
  return handler_.clone();
}

namespace {

// Never destroyed: a callable left in a slot is not released after the interpreter is gone.
HandlerSlot& slot(int index) {
  static HandlerSlot* slots = new HandlerSlot[5];
  return slots[index];
}

std::atomic<bool> g_exiting{false};

// How long the exit waits for the Python calls of runs still going (a run the exit interrupted,
// a tool that is still running) before the interpreter finalizes regardless.
constexpr std::chrono::milliseconds kExitDrainLimit{1000};

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_release);
  drain_python_calls(kExitDrainLimit);
  return PyRef::none().release();
}

PyMethodDef g_exit_hook = {"_kiv_runtime_exit_hook", &on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

HandlerSlot& tool_handler_slot() { return slot(0); }
HandlerSlot& tool_cancel_handler_slot() { return slot(1); }
HandlerSlot& chat_handler_slot() { return slot(2); }
HandlerSlot& voice_event_handler_slot() { return slot(3); }
HandlerSlot& agent_runner_slot() { return slot(4); }

bool interpreter_exiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

void watch_interpreter_exit() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  main_thread_ident();  // known before the exit: threads that first ask after it are parked
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(PyCFunction_New(&g_exit_hook, nullptr));
  PyRef done = atexit && hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  if (!done) {
    PyErr_Clear();
    return;
  }
  registered = true;
}

}  // namespace kiv::ffi_python
