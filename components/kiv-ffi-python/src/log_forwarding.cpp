#include "log_forwarding.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/ffi_common/log_bridge.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {
namespace {

namespace diag = base::diag;
using ffi_common::LogBridge;
using ffi_common::LogRecord;

// How long the exit lets the delivery thread deliver what is queued, all records together.
constexpr std::chrono::milliseconds kExitDeliveryLimit{1000};

// A Python call failed; its exception is pending.
struct LogPythonError {};

// The new references one step of the delivery (or of a level read) takes, released together by
// `drop`, which the step calls with the interpreter lock held. The destructor releases nothing:
// once the interpreter finalizes, a thread that was running Python (a handler that slept through
// the exit) is ended by the interpreter where it takes the lock back, and its stack unwinds without
// the lock; what the step held is then left to the process's end. So no frame of the delivery
// owns a reference through a destructor, and none is noexcept (an unwinding that met one would
// end the process).
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Keeps a new reference; a null one means the call failed (its exception pending).
  PyObject* keep(PyObject* object) {
    if (object == nullptr) throw LogPythonError{};
    try {
      objects_.push_back(object);
    } catch (...) {
      Py_DECREF(object);
      throw;
    }
    return object;
  }
  void drop() {
    while (!objects_.empty()) {
      PyObject* object = objects_.back();
      objects_.pop_back();
      Py_DECREF(object);
    }
  }

 private:
  std::vector<PyObject*> objects_;
};

// What the delivery side holds of Python's logging. Guarded by the interpreter lock; never
// released (the references are the process's).
struct LogPython {
  bool set_up = false;
  bool set_up_failed = false;  // said once
  PyObject* logger_class = nullptr;  // logging.Logger
  PyObject* manager = nullptr;       // logging.Logger.manager, which keeps the levels
  PyObject* get_logger = nullptr;    // logging.getLogger
  std::unordered_map<std::string, PyObject*> loggers;  // by target
  // Reads of the levels begun: a read lets the lock go while Python runs (getEffectiveLevel), so
  // two may overlap, and only the one begun last publishes what it read.
  std::uint64_t reads = 0;
};

LogPython& log_python() {
  static base::NoDestroy<LogPython> python;
  return *python;
}

std::shared_ptr<LogBridge>& log_bridge() {
  static base::NoDestroy<std::shared_ptr<LogBridge>> bridge(std::make_shared<LogBridge>());
  return *bridge;
}

PyObject* log_text(Held& held, std::string_view text) {
  return held.keep(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

long as_long(PyObject* value) {
  const long n = PyLong_AsLong(value);
  if (n == -1 && PyErr_Occurred() != nullptr) throw LogPythonError{};
  return n;
}

long long_attr(Held& held, PyObject* object, const char* name) {
  return as_long(held.keep(PyObject_GetAttrString(object, name)));
}

// The logger of `target` (borrowed from the cache, which keeps it for the process).
PyObject* logger_for(LogPython& py, const std::string& target) {
  if (auto it = py.loggers.find(target); it != py.loggers.end()) return it->second;
  const std::string name = ffi_common::logger_name(target);
  PyObject* logger =
      PyObject_CallFunction(py.get_logger, "s#", name.data(), static_cast<Py_ssize_t>(name.size()));
  if (logger == nullptr) throw LogPythonError{};
  try {
    return py.loggers.emplace(target, logger).first->second;
  } catch (...) {
    Py_DECREF(logger);
    throw;
  }
}

// The lowest level `logger` lets through: what isEnabledFor answers, but for the logger's own
// `disabled` flag, which `handle` checks and which may change without a word to the manager.
LogBridge::Threshold threshold_of(Held& held, PyObject* logger, long disable) {
  const long effective = as_long(held.keep(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr)));
  for (diag::Level level : {diag::Level::trace, diag::Level::debug, diag::Level::info, diag::Level::warn,
                            diag::Level::error}) {
    const int number = ffi_common::python_level(level);
    if (number >= effective && number > disable) return level;
  }
  return std::nullopt;
}

LogBridge::Threshold lower(LogBridge::Threshold a, LogBridge::Threshold b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Reads every level the bridge keeps: the floor over all the module's loggers that exist
// ("kiv_runtime" among them: a logger not made yet has the level of its nearest parent that is),
// and the level of each target met so far.
void refresh_levels(LogPython& py, LogBridge& bridge, Held& held) {
  const std::uint64_t read = ++py.reads;
  const long disable = long_attr(held, py.manager, "disable");
  PyObject* logger_dict = held.keep(PyObject_GetAttrString(py.manager, "loggerDict"));
  PyObject* items = held.keep(PyMapping_Items(logger_dict));
  LogBridge::Threshold floor = std::nullopt;
  const Py_ssize_t n = PyList_Size(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items, i);  // borrowed
    PyObject* name = pair != nullptr ? PyTuple_GetItem(pair, 0) : nullptr;
    PyObject* logger = pair != nullptr ? PyTuple_GetItem(pair, 1) : nullptr;
    if (name == nullptr || logger == nullptr) throw LogPythonError{};
    if (!PyUnicode_Check(name)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) throw LogPythonError{};
    const std::string_view view(text, static_cast<std::size_t>(size));
    const std::string_view root = ffi_common::kRootLoggerName;
    if (!(view == root || (view.starts_with(root) && view.size() > root.size() && view[root.size()] == '.'))) continue;
    const int is_logger = PyObject_IsInstance(logger, py.logger_class);
    if (is_logger < 0) throw LogPythonError{};
    if (is_logger == 1) floor = lower(floor, threshold_of(held, logger, disable));  // else a placeholder
  }
  std::vector<std::pair<std::string, LogBridge::Threshold>> targets;
  for (std::string& target : bridge.known_targets()) {
    LogBridge::Threshold threshold = threshold_of(held, logger_for(py, target), disable);
    targets.emplace_back(std::move(target), threshold);
  }
  if (read == py.reads) bridge.set_levels(floor, std::move(targets));
}

// Reads the levels again; when that fails they are unknown (every event queued and asked of its
// logger) until the next change. Leaves no exception set.
void refresh_or_forget(LogPython& py, LogBridge& bridge) {
  Held held;
  try {
    refresh_levels(py, bridge, held);
  } catch (const LogPythonError&) {
    PyErr_Clear();
    bridge.forget_levels();
  } catch (const std::exception&) {
    PyErr_Clear();
    bridge.forget_levels();
  }
  held.drop();
}

// Python's logging clears its own cache of levels whenever one changes; the wrapper does that,
// then reads the levels again. Its `self` is the manager's own bound method.
PyObject* on_log_levels_changed(PyObject* original, PyObject*) {
  GilHeld lock_held;
  PyObject* done = PyObject_CallNoArgs(original);
  if (done == nullptr) return nullptr;
  LogPython& py = log_python();
  if (py.set_up) refresh_or_forget(py, *log_bridge());
  return done;
}

PyMethodDef g_levels_changed_def = {"_clear_cache", &on_log_levels_changed, METH_NOARGS, nullptr};

// At exit, before logging's own shutdown: the delivery thread delivers what is queued (and what
// comes meanwhile) for at most kExitDeliveryLimit, all records together, then ends; the hook waits
// for that with the interpreter lock released.
PyObject* on_exit(PyObject*, PyObject*) {
  GilHeld lock_held;
  const auto deadline = std::chrono::steady_clock::now() + kExitDeliveryLimit;
  LogBridge& bridge = *log_bridge();
  bridge.stop(deadline);
  {
    GilRelease released;
    bridge.wait_ended(deadline);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_kiv_runtime_log_exit", &on_exit, METH_NOARGS, nullptr};

// Calls `module.name(*args_tuple, **kwargs)` for a registration. Requires the lock; throws
// LogPythonError with the exception pending.
void call_module_function(Held& held, const char* module, const char* name, PyObject* args, PyObject* kwargs) {
  PyObject* imported = held.keep(PyImport_ImportModule(module));
  PyObject* function = held.keep(PyObject_GetAttrString(imported, name));
  held.keep(PyObject_Call(function, args, kwargs));
}

// Runs `step` with a Held of its own, released after it. Answers whether it went through; when it
// did not, its exception is pending.
template <typename Step>
bool python_step(Step&& step) {
  Held held;
  bool done = false;
  try {
    step(held);
    done = true;
  } catch (const LogPythonError&) {
  } catch (const std::exception&) {
    PyErr_NoMemory();
  }
  held.drop();
  return done;
}

// Registers `def` with `module.name` as its only argument: atexit.register, threading._register_atexit.
bool register_hook(const char* module, const char* name, PyMethodDef* def) {
  return python_step([&](Held& held) {
    PyObject* hook = held.keep(PyCFunction_New(def, nullptr));
    call_module_function(held, module, name, held.keep(PyTuple_Pack(1, hook)), nullptr);
  });
}

// Imports logging, wraps its level-cache clearing and reads the levels. Leaves no exception set;
// a failure is said once, and the events are then not delivered.
void set_up_python_side(LogPython& py, LogBridge& bridge, bool at_import) {
  Held held;
  try {
    PyObject* logging = held.keep(PyImport_ImportModule("logging"));
    py.logger_class = held.keep(PyObject_GetAttrString(logging, "Logger"));
    py.manager = held.keep(PyObject_GetAttrString(py.logger_class, "manager"));
    py.get_logger = held.keep(PyObject_GetAttrString(logging, "getLogger"));
    logger_for(py, std::string(ffi_common::kModuleTarget));  // the parent of the others exists
    PyObject* original = PyObject_GetAttrString(py.manager, "_clear_cache");
    if (original != nullptr) {
      held.keep(original);
      PyObject* wrapper = held.keep(PyCFunction_New(&g_levels_changed_def, original));
      if (PyObject_SetAttrString(py.manager, "_clear_cache", wrapper) < 0) throw LogPythonError{};
    } else {
      // No word of level changes: the levels stay unknown, and each event is asked of its logger.
      PyErr_Clear();
    }
    // Exit hooks run in the reverse order of their registration: registered again when logging
    // is first imported after the module, the exit hook comes before logging's own shutdown.
    if (!at_import && !register_hook("atexit", "register", &g_exit_def)) throw LogPythonError{};
    // The process keeps these three.
    Py_INCREF(py.logger_class);
    Py_INCREF(py.manager);
    Py_INCREF(py.get_logger);
    py.set_up = true;
    held.drop();
    if (original != nullptr) refresh_or_forget(py, bridge);
    return;
  } catch (const LogPythonError&) {
  } catch (const std::exception&) {
  }
  if (!py.set_up_failed && PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(nullptr);
  PyErr_Clear();
  py.set_up_failed = true;
  py.logger_class = py.manager = py.get_logger = nullptr;  // released with the rest
  held.drop();
}

PyObject* float_attr_value(Held& held, PyObject* object, const char* name, double& out) {
  PyObject* value = held.keep(PyObject_GetAttrString(object, name));
  out = PyFloat_AsDouble(value);
  if (out == -1.0 && PyErr_Occurred() != nullptr) throw LogPythonError{};
  return value;
}

void set_attr(PyObject* record, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(record, name, value) < 0) throw LogPythonError{};
}

// Hands one record to its logger. A Python error on the way (a filter that raises, a record
// factory that fails) is reported as unraisable, and the next record goes on.
void deliver_record(LogPython& py, LogBridge& bridge, const LogRecord& record) {
  Held held;
  PyObject* logger = nullptr;
  try {
    logger = logger_for(py, record.target);
    if (!bridge.knows(record.target)) {
      bridge.set_target_level(record.target, threshold_of(held, logger, long_attr(held, py.manager, "disable")));
    }
    const int level = ffi_common::python_level(record.level);
    const int wanted = PyObject_IsTrue(held.keep(PyObject_CallMethod(logger, "isEnabledFor", "i", level)));
    if (wanted < 0) throw LogPythonError{};
    if (wanted == 1) {
      const std::string name = ffi_common::logger_name(record.target);
      PyObject* text = log_text(held, record.text());
      PyObject* args = held.keep(Py_BuildValue("(s#isiO()Os)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                               level, "(unknown file)", 0, text, Py_None, "(unknown function)"));
      PyObject* make_record = held.keep(PyObject_GetAttrString(logger, "makeRecord"));
      PyObject* made = held.keep(PyObject_Call(make_record, args, nullptr));

      // When the event happened, not when it was delivered.
      const double at = std::chrono::duration<double>(record.at.time_since_epoch()).count();
      double made_at = 0;
      double made_relative = 0;
      float_attr_value(held, made, "created", made_at);
      float_attr_value(held, made, "relativeCreated", made_relative);
      set_attr(made, "created", held.keep(PyFloat_FromDouble(at)));
      set_attr(made, "msecs", held.keep(PyFloat_FromDouble(std::floor((at - std::floor(at)) * 1000.0))));
      set_attr(made, "relativeCreated", held.keep(PyFloat_FromDouble(made_relative + (at - made_at) * 1000.0)));
      if (record.level == diag::Level::trace) set_attr(made, "levelname", held.keep(PyUnicode_FromString("TRACE")));

      // The fields as attributes, under names the record does not hold already.
      PyObject* own = held.keep(PyObject_GetAttrString(made, "__dict__"));
      std::vector<std::string> names;
      names.reserve(record.fields.size());
      for (const base::diag::OwnedField& field : record.fields) {
        const int taken = PySequence_Contains(own, log_text(held, field.key));
        if (taken < 0) throw LogPythonError{};
        const bool reserved = taken == 1 || field.key == "message" || field.key == "asctime";
        names.push_back(reserved ? "kiv_" + field.key : field.key);
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        const base::diag::OwnedValue& value = record.fields[i].value;
        PyObject* object = nullptr;
        if (const auto* string = std::get_if<std::string>(&value)) {
          object = log_text(held, *string);
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
          object = held.keep(PyLong_FromLongLong(*number));
        } else if (const auto* count = std::get_if<std::uint64_t>(&value)) {
          object = held.keep(PyLong_FromUnsignedLongLong(*count));
        } else if (const auto* real = std::get_if<double>(&value)) {
          object = held.keep(PyFloat_FromDouble(*real));
        } else {
          object = held.keep(PyBool_FromLong(std::get<bool>(value) ? 1 : 0));
        }
        if (PyObject_SetAttr(made, log_text(held, names[i]), object) < 0) throw LogPythonError{};
      }
      held.keep(PyObject_CallMethod(logger, "handle", "O", made));
    }
  } catch (const LogPythonError&) {
    PyErr_WriteUnraisable(logger);
    PyErr_Clear();
  } catch (const std::exception&) {
    PyErr_Clear();  // out of memory: the record is lost
  }
  held.drop();
}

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

void step_aside_if_slow(std::uint64_t& seeks_seen, std::chrono::nanoseconds took) {
  if (lock_seeks() == seeks_seen) return;
  if (took >= kSlowRecord) {
    GilRelease released;
    const auto limit = std::chrono::steady_clock::now() + kStepAsideLimit;
    std::uint64_t seen = lock_seeks();
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(kStepAsideQuiet);
      const std::uint64_t now_seen = lock_seeks();
      if (now_seen == seen) break;
      seen = now_seen;
    }
  }
  seeks_seen = lock_seeks();  // the delivery's own return to the lock counted
}

// The delivery thread: a daemon thread of Python's threading running this function, one batch at
// a time with the interpreter lock taken, which it lets go while it waits for the next.
PyObject* run_delivery(PyObject*, PyObject*) {
  GilHeld lock_held;
  std::shared_ptr<LogBridge> bridge = log_bridge();
  LogPython& py = log_python();
  for (;;) {
    std::optional<std::vector<LogRecord>> batch;
    {
      GilRelease released;
      batch = bridge->wait_batch();
    }
    if (!batch) break;
    if (!py.set_up && !py.set_up_failed) set_up_python_side(py, *bridge, false);
    bool ended = false;
    std::uint64_t seeks_seen = lock_seeks();
    for (const LogRecord& record : *batch) {
      if (bridge->past_deadline()) {
        ended = true;
        break;
      }
      const std::chrono::nanoseconds began = thread_cpu_time();
      if (py.set_up) deliver_record(py, *bridge, record);
      step_aside_if_slow(seeks_seen, thread_cpu_time() - began);
    }
    if (ended) {
      bridge->close();  // the exit's time is up: what is left is dropped
      break;
    }
    while (auto report = bridge->finish_batch()) {
      if (py.set_up) deliver_record(py, *bridge, *report);
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef g_run_delivery_def = {"_kiv_runtime_log_delivery", &run_delivery, METH_NOARGS, nullptr};

// In a child made by os.fork(), before threading joins its threads: what is queued is delivered
// for at most kExitDeliveryLimit (a multiprocessing worker's end runs threading's shutdown but no
// exit hook). The delivery goes on after it.
PyObject* on_child_threading_shutdown(PyObject*, PyObject*) {
  GilHeld lock_held;
  {
    GilRelease released;
    log_bridge()->wait_idle(kExitDeliveryLimit);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_child_shutdown_def = {"_kiv_runtime_log_child_flush", &on_child_threading_shutdown, METH_NOARGS,
                                    nullptr};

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

// In a child made by os.fork() (the fork handlers have emptied its bridge): a delivery thread of
// the child's own, and once per line of descent the flush before threading's shutdown.
PyObject* on_fork_child(PyObject*, PyObject*) {
  GilHeld lock_held;
  static bool flush_registered = false;  // guarded by the interpreter lock; a child's children inherit it
  bool ok = start_delivery_thread();
  if (ok && !flush_registered) {
    ok = register_hook("threading", "_register_atexit", &g_child_shutdown_def);
    flush_registered = ok;
  }
  if (!ok) {
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    log_bridge()->close();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_fork_child_def = {"_kiv_runtime_log_after_fork", &on_fork_child, METH_NOARGS, nullptr};

bool register_fork_hook() {
  return python_step([](Held& held) {
    PyObject* restart = held.keep(PyCFunction_New(&g_fork_child_def, nullptr));
    call_module_function(held, "os", "register_at_fork", held.keep(PyTuple_New(0)),
                         held.keep(Py_BuildValue("{s:O}", "after_in_child", restart)));
  });
}

}  // namespace

void start_log_forwarding() {
  static bool started = false;  // guarded by the interpreter lock
  if (started) return;
  started = true;
  std::shared_ptr<LogBridge> bridge = log_bridge();
  if (!register_hook("atexit", "register", &g_exit_def) || !register_fork_hook() || !start_delivery_thread()) {
    // Without its thread or its exit the delivery cannot be made safe: the events are not
    // delivered, and the reason is said once.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    return;
  }
  // A program that imported logging already has its levels read now; else the first event does it.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules != nullptr && PyDict_GetItemString(modules, "logging") != nullptr) {
    set_up_python_side(log_python(), *bridge, true);
  }
  diag::set_collector(bridge);
}

}  // namespace kiv::ffi_python
