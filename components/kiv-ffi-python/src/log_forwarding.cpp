#include "log_forwarding.hpp"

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

#include "handler_slots.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/ffi_common/log_bridge.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {
namespace {

namespace diag = base::diag;
using ffi_common::LogBridge;
using ffi_common::LogRecord;

// How long the exit waits for the delivery of what is queued.
constexpr std::chrono::milliseconds kExitFlushLimit{1000};

// A Python call failed; its exception is pending.
struct LogPythonError {};

PyRef checked(PyObject* object) {
  if (object == nullptr) throw LogPythonError{};
  return PyRef::steal(object);
}

// What the delivery side holds of Python's logging. Guarded by the interpreter lock; never
// destroyed (its references must not be released once the interpreter is gone).
struct LogPython {
  bool set_up = false;
  bool set_up_failed = false;  // said once
  PyRef logger_class;          // logging.Logger
  PyRef manager;               // logging.Logger.manager, which keeps the levels
  PyRef get_logger;            // logging.getLogger
  std::unordered_map<std::string, PyRef> loggers;  // by target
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

PyRef log_text(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

long log_long_attr(PyObject* object, const char* name) {
  PyRef value = checked(PyObject_GetAttrString(object, name));
  const long n = PyLong_AsLong(value.get());
  if (n == -1 && PyErr_Occurred() != nullptr) throw LogPythonError{};
  return n;
}

// The logger of `target` (borrowed from the cache).
PyObject* logger_for(LogPython& py, const std::string& target) {
  if (auto it = py.loggers.find(target); it != py.loggers.end()) return it->second.get();
  const std::string name = ffi_common::logger_name(target);
  PyRef logger = checked(PyObject_CallFunction(py.get_logger.get(), "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
  return py.loggers.emplace(target, std::move(logger)).first->second.get();
}

// The lowest level `logger` lets through: what isEnabledFor answers, but for the logger's own
// `disabled` flag, which `handle` checks and which may change without a word to the manager.
LogBridge::Threshold threshold_of(PyObject* logger, long disable) {
  PyRef effective_level = checked(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr));
  const long effective = PyLong_AsLong(effective_level.get());
  if (effective == -1 && PyErr_Occurred() != nullptr) throw LogPythonError{};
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
void refresh_levels(LogPython& py, LogBridge& bridge) {
  const std::uint64_t read = ++py.reads;
  const long disable = log_long_attr(py.manager.get(), "disable");
  PyRef logger_dict = checked(PyObject_GetAttrString(py.manager.get(), "loggerDict"));
  PyRef items = checked(PyMapping_Items(logger_dict.get()));
  LogBridge::Threshold floor = std::nullopt;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed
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
    const int is_logger = PyObject_IsInstance(logger, py.logger_class.get());
    if (is_logger < 0) throw LogPythonError{};
    if (is_logger == 1) floor = lower(floor, threshold_of(logger, disable));  // else a placeholder
  }
  std::vector<std::pair<std::string, LogBridge::Threshold>> targets;
  for (std::string& target : bridge.known_targets()) {
    LogBridge::Threshold threshold = threshold_of(logger_for(py, target), disable);
    targets.emplace_back(std::move(target), threshold);
  }
  if (read == py.reads) bridge.set_levels(floor, std::move(targets));
}

// Reads the levels again; when that fails they are unknown (every event queued and asked of its
// logger) until the next change. Leaves no exception set.
void refresh_or_forget(LogPython& py, LogBridge& bridge) {
  try {
    refresh_levels(py, bridge);
  } catch (const LogPythonError&) {
    PyErr_Clear();
    bridge.forget_levels();
  }
}

// Python's logging clears its own cache of levels whenever one changes; the wrapper does that,
// then reads the levels again. Its `self` is the manager's own bound method.
PyObject* on_log_levels_changed(PyObject* original, PyObject*) {
  GilHeld held;
  PyRef done = PyRef::steal(PyObject_CallNoArgs(original));
  if (!done) return nullptr;
  try {
    LogPython& py = log_python();
    if (py.set_up) refresh_or_forget(py, *log_bridge());
  } catch (...) {
    log_bridge()->forget_levels();
  }
  return done.release();
}

PyMethodDef g_levels_changed_def = {"_clear_cache", &on_log_levels_changed, METH_NOARGS, nullptr};

// At exit: the delivery thread delivers what is queued, with the interpreter lock released.
PyObject* on_exit_flush(PyObject*, PyObject*) {
  GilHeld held;
  {
    GilRelease released;
    log_bridge()->wait_idle(kExitFlushLimit);
  }
  return PyRef::none().release();
}

PyMethodDef g_exit_flush_def = {"_kiv_runtime_log_flush", &on_exit_flush, METH_NOARGS, nullptr};

// Registered at import, and again when logging is first imported after that, so that one run
// comes before logging's own shutdown (exit hooks run in the reverse order of their registration).
void register_exit_flush() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(PyCFunction_New(&g_exit_flush_def, nullptr));
  PyRef done = atexit && hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  if (!done) PyErr_Clear();
}

// Imports logging, wraps its level-cache clearing and reads the levels. Leaves no exception set;
// a failure is said once, and the events are then not delivered.
void set_up_python_side(LogPython& py, LogBridge& bridge, bool at_import) {
  try {
    PyRef logging = checked(PyImport_ImportModule("logging"));
    py.logger_class = checked(PyObject_GetAttrString(logging.get(), "Logger"));
    py.manager = checked(PyObject_GetAttrString(py.logger_class.get(), "manager"));
    py.get_logger = checked(PyObject_GetAttrString(logging.get(), "getLogger"));
    logger_for(py, std::string(ffi_common::kModuleTarget));  // the parent of the others exists
    PyRef original = PyRef::steal(PyObject_GetAttrString(py.manager.get(), "_clear_cache"));
    if (original) {
      PyRef wrapper = checked(PyCFunction_New(&g_levels_changed_def, original.get()));
      if (PyObject_SetAttrString(py.manager.get(), "_clear_cache", wrapper.get()) < 0) throw LogPythonError{};
    } else {
      // No word of level changes: the levels stay unknown, and each event is asked of its logger.
      PyErr_Clear();
    }
    if (!at_import) register_exit_flush();
    py.set_up = true;
    if (original) refresh_or_forget(py, bridge);
  } catch (const LogPythonError&) {
    if (!py.set_up_failed) PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    py.set_up_failed = true;
  }
}

// Hands one record to its logger. A Python error on the way (a filter that raises, a record
// factory that fails) is reported as unraisable, and the next record goes on.
void deliver_record(LogPython& py, LogBridge& bridge, const LogRecord& record) {
  PyObject* logger = nullptr;
  try {
    logger = logger_for(py, record.target);
    if (!bridge.knows(record.target)) {
      bridge.set_target_level(record.target, threshold_of(logger, log_long_attr(py.manager.get(), "disable")));
    }
    const int level = ffi_common::python_level(record.level);
    PyRef enabled = checked(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
    const int wanted = PyObject_IsTrue(enabled.get());
    if (wanted < 0) throw LogPythonError{};
    if (wanted == 0) return;

    const std::string name = ffi_common::logger_name(record.target);
    PyRef args = checked(Py_BuildValue("(s#isiN()Os)", name.data(), static_cast<Py_ssize_t>(name.size()), level,
                                       "(unknown file)", 0, log_text(record.text()).release(), Py_None,
                                       "(unknown function)"));
    PyRef make_record = checked(PyObject_GetAttrString(logger, "makeRecord"));
    PyRef made = checked(PyObject_Call(make_record.get(), args.get(), nullptr));

    // When the event happened, not when it was delivered.
    const double at = std::chrono::duration<double>(record.at.time_since_epoch()).count();
    PyRef created = checked(PyObject_GetAttrString(made.get(), "created"));
    PyRef relative = checked(PyObject_GetAttrString(made.get(), "relativeCreated"));
    const double made_at = PyFloat_AsDouble(created.get());
    const double made_relative = PyFloat_AsDouble(relative.get());
    if (PyErr_Occurred() != nullptr) throw LogPythonError{};
    const auto set = [&](const char* attr, PyRef value) {
      if (!value || PyObject_SetAttrString(made.get(), attr, value.get()) < 0) throw LogPythonError{};
    };
    set("created", PyRef::steal(PyFloat_FromDouble(at)));
    set("msecs", PyRef::steal(PyFloat_FromDouble(std::floor((at - std::floor(at)) * 1000.0))));
    set("relativeCreated", PyRef::steal(PyFloat_FromDouble(made_relative + (at - made_at) * 1000.0)));
    if (record.level == diag::Level::trace) set("levelname", PyRef::steal(PyUnicode_FromString("TRACE")));

    // The fields as attributes, under names the record does not hold already.
    PyRef own = checked(PyObject_GetAttrString(made.get(), "__dict__"));
    std::vector<std::string> names;
    names.reserve(record.fields.size());
    for (const base::diag::OwnedField& field : record.fields) {
      PyRef key = log_text(field.key);
      const int taken = PySequence_Contains(own.get(), key.get());
      if (taken < 0) throw LogPythonError{};
      const bool reserved = taken == 1 || field.key == "message" || field.key == "asctime";
      names.push_back(reserved ? "kiv_" + field.key : field.key);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const base::diag::OwnedValue& value = record.fields[i].value;
      PyRef object;
      if (const auto* text = std::get_if<std::string>(&value)) {
        object = log_text(*text);
      } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        object = PyRef::steal(PyLong_FromLongLong(*number));
      } else if (const auto* count = std::get_if<std::uint64_t>(&value)) {
        object = PyRef::steal(PyLong_FromUnsignedLongLong(*count));
      } else if (const auto* real = std::get_if<double>(&value)) {
        object = PyRef::steal(PyFloat_FromDouble(*real));
      } else {
        object = PyRef::steal(PyBool_FromLong(std::get<bool>(value) ? 1 : 0));
      }
      PyRef key = log_text(names[i]);
      if (!object || PyObject_SetAttr(made.get(), key.get(), object.get()) < 0) throw LogPythonError{};
    }
    checked(PyObject_CallMethod(logger, "handle", "O", made.get()));
  } catch (const LogPythonError&) {
    PyErr_WriteUnraisable(logger);
    PyErr_Clear();
  } catch (const std::exception&) {
    PyErr_Clear();  // out of memory: the record is lost
  }
}

// The delivery thread: one batch at a time under the interpreter lock, which it lets go between
// batches; once the interpreter exits, what comes is dropped.
void deliver_batches(std::shared_ptr<LogBridge> bridge) {
  for (;;) {
    std::vector<LogRecord> batch = bridge->wait_batch();
    if (bridge->closed()) return;
    if (interpreter_exiting()) {
      while (bridge->finish_batch()) {
      }
      continue;
    }
    GilAcquire gil;
    LogPython& py = log_python();
    if (!py.set_up && !py.set_up_failed) set_up_python_side(py, *bridge, false);
    for (const LogRecord& record : batch) {
      if (py.set_up) deliver_record(py, *bridge, record);
    }
    while (auto report = bridge->finish_batch()) {
      if (py.set_up) deliver_record(py, *bridge, *report);
    }
  }
}

}  // namespace

void start_log_forwarding() {
  static bool started = false;  // guarded by the interpreter lock
  if (started) return;
  started = true;
  std::shared_ptr<LogBridge> bridge = log_bridge();
  register_exit_flush();
  // A program that imported logging already has its levels read now; else the first event does it.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules != nullptr && PyDict_GetItemString(modules, "logging") != nullptr) {
    set_up_python_side(log_python(), *bridge, true);
  }
  diag::set_collector(bridge);
  std::thread([bridge] { deliver_batches(bridge); }).detach();
}

}  // namespace kiv::ffi_python
