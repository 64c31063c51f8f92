// browser_run and browser_close: the runtime object's browser slot, handed to the bridge, which
// launches, runs and shuts down with the interpreter lock released; Ctrl-C abandons the run at its
// next wait and leaves the session in the slot. Browsers still running when the interpreter exits
// are ended by an exit hook, registered with the first run.
#include <string>
#include <utility>

#include "bodies.hpp"
#include "kiv/ffi_common/browser.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "runtime_object.hpp"

namespace kiv::ffi_python {
namespace {

PyObject* close_browsers_at_exit(PyObject*, PyObject*) {
  {
    GilRelease released;
    try {
      global_runtime().block_on(ffi_common::close_live_browsers());
    } catch (...) {
      // The process is ending; a browser that could not be asked goes with its process group.
    }
  }
  return PyRef::none().release();
}

PyMethodDef g_close_browsers_hook = {"_kiv_runtime_close_browsers", &close_browsers_at_exit, METH_NOARGS, nullptr};

// Once per process; requires the interpreter lock.
void watch_browsers_at_exit() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(PyCFunction_New(&g_close_browsers_hook, nullptr));
  PyRef done = atexit && hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  if (!done) {
    PyErr_Clear();
    return;
  }
  registered = true;
}

}  // namespace

namespace body {

Output browser_run(Self self, Text<"script_json"> script_json, OptionalU32<"width"> width, OptionalU32<"height"> height,
                   OptionalBool<"headed"> headed, OptionalTexts<"extra_args"> extra_args) {
  RuntimeState& rt = runtime_state(self.object);
  watch_browsers_at_exit();
  browser::LaunchRequest request{*width, *height, headed->value_or(false),
                                 extra_args->value_or(std::vector<std::string>{})};
  std::shared_ptr<ffi_common::BrowserSlot> slot = rt.browser_slot;
  BlockingBridge waiter;
  return unwrap(ffi_common::browser_run_json(waiter, *slot, *script_json, std::move(request)));
}

Output browser_close(Self self) {
  std::shared_ptr<ffi_common::BrowserSlot> slot = runtime_state(self.object).browser_slot;
  BlockingBridge waiter;
  ffi_common::browser_close(waiter, *slot);
  return None{};
}

}  // namespace body
}  // namespace kiv::ffi_python
