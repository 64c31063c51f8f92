#include "log_forwarding.hpp"

#include "handler_slots.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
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

// How long the end of a program waits for the delivery to catch up, all its waits together (and
// how long the last thread of a child forked from a thread delivers what is left).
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
  // By target: its logger and the logger's name.
  struct Logger {
    PyObject* logger = nullptr;
    PyObject* name = nullptr;
  };
  std::unordered_map<std::string, Logger> loggers;
  // Field names as attribute names, made once each (a record's own names under "kiv_<name>").
  std::unordered_map<std::string, PyObject*> keys;
  // The names and values every record needs, made once.
  struct Words {
    PyObject* is_enabled_for = nullptr;
    PyObject* make_record = nullptr;
    PyObject* handle = nullptr;
    PyObject* created = nullptr;
    PyObject* msecs = nullptr;
    PyObject* relative_created = nullptr;
    PyObject* levelname = nullptr;
    PyObject* dict = nullptr;
    PyObject* trace = nullptr;
    PyObject* unknown_file = nullptr;
    PyObject* unknown_function = nullptr;
    PyObject* zero = nullptr;
    PyObject* no_args = nullptr;
  } words;
  PyObject* handler_list = nullptr;  // logging's own list of handlers, which its shutdown reads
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

// The logger of `target` and its name (borrowed from the cache, which keeps them for the process).
const LogPython::Logger& logger_entry(LogPython& py, const std::string& target) {
  if (auto it = py.loggers.find(target); it != py.loggers.end()) return it->second;
  const std::string name = ffi_common::logger_name(target);
  PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (text == nullptr) throw LogPythonError{};
  PyObject* logger = PyObject_CallFunctionObjArgs(py.get_logger, text, nullptr);
  if (logger == nullptr) {
    Py_DECREF(text);
    throw LogPythonError{};
  }
  try {
    return py.loggers.emplace(target, LogPython::Logger{logger, text}).first->second;
  } catch (...) {
    Py_DECREF(logger);
    Py_DECREF(text);
    throw;
  }
}

PyObject* logger_for(LogPython& py, const std::string& target) { return logger_entry(py, target).logger; }

// A field's name as an attribute name (borrowed from the cache, which keeps it for the process).
PyObject* key_for(LogPython& py, const std::string& key) {
  if (auto it = py.keys.find(key); it != py.keys.end()) return it->second;
  PyObject* text = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "backslashreplace");
  if (text == nullptr) throw LogPythonError{};
  PyUnicode_InternInPlace(&text);
  try {
    return py.keys.emplace(key, text).first->second;
  } catch (...) {
    Py_DECREF(text);
    throw;
  }
}

// Makes the names and values every record needs. Throws LogPythonError with the exception
// pending; what was made is kept (the process's).
void make_words(LogPython::Words& words) {
  const auto word = [](PyObject*& slot, const char* text) {
    if (slot == nullptr && (slot = PyUnicode_InternFromString(text)) == nullptr) throw LogPythonError{};
  };
  word(words.is_enabled_for, "isEnabledFor");
  word(words.make_record, "makeRecord");
  word(words.handle, "handle");
  word(words.created, "created");
  word(words.msecs, "msecs");
  word(words.relative_created, "relativeCreated");
  word(words.levelname, "levelname");
  word(words.dict, "__dict__");
  word(words.trace, "TRACE");
  word(words.unknown_file, "(unknown file)");
  word(words.unknown_function, "(unknown function)");
  if (words.zero == nullptr && (words.zero = PyLong_FromLong(0)) == nullptr) throw LogPythonError{};
  if (words.no_args == nullptr && (words.no_args = PyTuple_New(0)) == nullptr) throw LogPythonError{};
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

// ---- the end of the program ----------------------------------------------------------------------
//
// When the program ends, the delivery is let catch up (what is queued delivered, the drops said)
// at three moments, each with the interpreter lock released: at threading's shutdown (before the
// threads that are not daemons are joined; a multiprocessing worker's end runs it, and no exit
// hook), when logging shuts down (before it closes a handler: the function logging registers
// with atexit at its import reads its list of handlers through a view of ours first, so that
// this holds wherever it comes among the exit hooks, whatever the import order), and in the
// module's own exit hook (registered at import, so that it comes after the exit hooks registered
// later, the program's own among them). The delivery goes on meanwhile and after: a record an
// exit hook makes before logging shuts down reaches open handlers. The waits take at most
// kExitDeliveryLimit all together; at logging's shutdown and in the exit hook, a delivery that has
// not caught up by then is closed (what is queued dropped, what comes after not delivered).

// Whether the calling thread is a delivery thread: a handler that shuts logging down does not
// wait for its own delivery.
thread_local bool t_delivering = false;

// How long the exit has waited for the delivery, in this process. Guarded by the interpreter lock.
struct ExitWait {
  std::uint64_t generation = 0;
  std::chrono::nanoseconds waited{0};
};

ExitWait& exit_wait() {
  static ExitWait wait;
  return wait;
}

void ensure_delivery();

// Lets the delivery catch up for what is left of the exit's time; with `close_late`, closes it
// when it has not. Requires the lock.
void catch_up_at_exit(bool close_late) {
  if (t_delivering) return;
  LogBridge& bridge = *log_bridge();
  ensure_delivery();  // asked for by an event before any call of the module, not started yet
  ExitWait& wait = exit_wait();
  if (wait.generation != bridge.generation()) wait = {bridge.generation(), {}};
  const std::chrono::nanoseconds left = std::max(kExitDeliveryLimit - wait.waited, std::chrono::nanoseconds{0});
  const auto start = std::chrono::steady_clock::now();
  bool caught_up = false;
  {
    GilRelease released;
    caught_up = bridge.catch_up(left);
  }
  wait.waited += std::chrono::steady_clock::now() - start;
  if (!caught_up && close_late) bridge.close();
}

// The module's exit hook.
PyObject* on_exit(PyObject*, PyObject*) {
  GilHeld lock_held;
  catch_up_at_exit(true);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_kiv_runtime_log_exit", &on_exit, METH_NOARGS, nullptr};

void set_up_python_side(LogPython& py, LogBridge& bridge);

// Sets up logging's side once the program has imported logging, so that its shutdown, whenever
// the program or the exit calls it, catches the delivery up first. Requires the lock.
void set_up_if_imported() {
  LogPython& py = log_python();
  if (py.set_up || py.set_up_failed) return;
  static PyObject* const name = PyUnicode_InternFromString("logging");  // kept by the process
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  const int imported = name != nullptr && modules != nullptr ? PyDict_Contains(modules, name) : 0;
  if (imported < 0) PyErr_Clear();
  if (imported == 1) set_up_python_side(py, *log_bridge());
}

// Threading's shutdown: logging set up if the program imported it since the last call of the
// module, then the delivery catches up.
PyObject* on_threading_shutdown(PyObject*, PyObject*) {
  GilHeld lock_held;
  set_up_if_imported();
  catch_up_at_exit(false);
  Py_RETURN_NONE;
}

PyMethodDef g_threading_shutdown_def = {"_kiv_runtime_log_flush", &on_threading_shutdown, METH_NOARGS, nullptr};

// The view of logging's list of handlers that its shutdown reads: the delivery catches up, then
// the list answers as itself.
PyObject* handler_list_item(PyObject*, PyObject* key) {
  GilHeld lock_held;
  catch_up_at_exit(true);
  return PyObject_GetItem(log_python().handler_list, key);
}

PyObject* handler_list_iter(PyObject*) {
  GilHeld lock_held;
  catch_up_at_exit(true);
  return PyObject_GetIter(log_python().handler_list);
}

Py_ssize_t handler_list_length(PyObject*) {
  GilHeld lock_held;
  return PyObject_Length(log_python().handler_list);
}

PyType_Slot g_handler_list_slots[] = {
    {Py_tp_doc, const_cast<char*>("logging's handlers, read by its shutdown once kiv_runtime's records are delivered")},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_mp_subscript, reinterpret_cast<void*>(&handler_list_item)},
    {Py_mp_length, reinterpret_cast<void*>(&handler_list_length)},
    {Py_tp_iter, reinterpret_cast<void*>(&handler_list_iter)},
    {0, nullptr},
};

PyType_Spec g_handler_list_spec = {"kiv_runtime._LogShutdownHandlers", 0, 0, Py_TPFLAGS_DEFAULT, g_handler_list_slots};

// logging.shutdown(handlerList=_handlerList) at exit reads our view of the list instead. Left as it
// is when its signature is another (the exit hook then catches up alone). Throws LogPythonError
// with the exception pending.
void watch_logging_shutdown(LogPython& py, Held& held, PyObject* logging) {
  PyObject* shutdown = held.keep(PyObject_GetAttrString(logging, "shutdown"));
  PyObject* defaults = held.keep(PyObject_GetAttrString(shutdown, "__defaults__"));
  if (!PyTuple_Check(defaults) || PyTuple_Size(defaults) != 1) return;
  PyObject* list = PyTuple_GetItem(defaults, 0);  // borrowed
  if (list == nullptr) throw LogPythonError{};
  if (!PyList_Check(list)) return;
  PyObject* type = held.keep(PyType_FromSpec(&g_handler_list_spec));
  PyObject* view = held.keep(PyObject_CallNoArgs(type));
  if (PyObject_SetAttrString(shutdown, "__defaults__", held.keep(PyTuple_Pack(1, view))) < 0) throw LogPythonError{};
  Py_INCREF(list);
  py.handler_list = list;  // the process keeps it
}

// Imports logging, wraps its level-cache clearing, lets its shutdown catch the delivery up first,
// and reads the levels. Leaves no exception set; a failure is said once, and the events are then
// not delivered.
void set_up_python_side(LogPython& py, LogBridge& bridge) {
  Held held;
  try {
    PyObject* logging = held.keep(PyImport_ImportModule("logging"));
    py.logger_class = held.keep(PyObject_GetAttrString(logging, "Logger"));
    py.manager = held.keep(PyObject_GetAttrString(py.logger_class, "manager"));
    py.get_logger = held.keep(PyObject_GetAttrString(logging, "getLogger"));
    make_words(py.words);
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
    watch_logging_shutdown(py, held, logging);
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

double float_attr(Held& held, PyObject* object, PyObject* name) {
  const double value = PyFloat_AsDouble(held.keep(PyObject_GetAttr(object, name)));
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw LogPythonError{};
  return value;
}

void set_attr(PyObject* record, PyObject* name, PyObject* value) {
  if (PyObject_SetAttr(record, name, value) < 0) throw LogPythonError{};
}

// Hands one record to its logger, with `held` (empty, and empty again after) for the references
// it takes. A Python error on the way (a filter that raises, a record factory that fails) is
// reported as unraisable, and the next record goes on.
void deliver_record(LogPython& py, LogBridge& bridge, const LogRecord& record, Held& held) {
  PyObject* logger = nullptr;
  const LogPython::Words& w = py.words;
  try {
    const LogPython::Logger& entry = logger_entry(py, record.target);
    logger = entry.logger;
    if (!bridge.knows(record.target)) {
      bridge.set_target_level(record.target, threshold_of(held, logger, long_attr(held, py.manager, "disable")));
    }
    PyObject* level = held.keep(PyLong_FromLong(ffi_common::python_level(record.level)));
    const int wanted = PyObject_IsTrue(held.keep(PyObject_CallMethodObjArgs(logger, w.is_enabled_for, level, nullptr)));
    if (wanted < 0) throw LogPythonError{};
    // A record whose text the module wrote to standard error itself is for handlers only: with
    // none up the logger's tree, logging's last resort would write it there a second time.
    const int handled = wanted == 1 && record.marks.on_standard_error
                            ? PyObject_IsTrue(held.keep(PyObject_CallMethod(logger, "hasHandlers", nullptr)))
                            : wanted;
    if (handled < 0) throw LogPythonError{};
    if (handled == 1) {
      PyObject* text = log_text(held, record.text());
      PyObject* made = held.keep(PyObject_CallMethodObjArgs(logger, w.make_record, entry.name, level, w.unknown_file,
                                                            w.zero, text, w.no_args, Py_None, w.unknown_function,
                                                            nullptr));

      // When the event happened, not when it was delivered.
      const double at = std::chrono::duration<double>(record.at.time_since_epoch()).count();
      const double made_at = float_attr(held, made, w.created);
      const double made_relative = float_attr(held, made, w.relative_created);
      set_attr(made, w.created, held.keep(PyFloat_FromDouble(at)));
      set_attr(made, w.msecs, held.keep(PyFloat_FromDouble(std::floor((at - std::floor(at)) * 1000.0))));
      set_attr(made, w.relative_created, held.keep(PyFloat_FromDouble(made_relative + (at - made_at) * 1000.0)));
      if (record.level == diag::Level::trace) set_attr(made, w.levelname, w.trace);

      // The fields as attributes, under names the record does not hold already.
      PyObject* own = held.keep(PyObject_GetAttr(made, w.dict));
      const bool own_is_dict = PyDict_Check(own);
      PyObject* names[16];
      std::vector<PyObject*> more;
      PyObject** name = names;
      if (record.fields.size() > std::size(names)) {
        more.resize(record.fields.size());
        name = more.data();
      }
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const std::string& key = record.fields[i].key;
        PyObject* plain = key_for(py, key);
        const int taken = own_is_dict ? PyDict_Contains(own, plain) : PySequence_Contains(own, plain);
        if (taken < 0) throw LogPythonError{};
        name[i] = taken == 1 || key == "message" || key == "asctime" ? key_for(py, "kiv_" + key) : plain;
      }
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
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
        set_attr(made, name[i], object);
      }
      held.keep(PyObject_CallMethodObjArgs(logger, w.handle, made, nullptr));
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

// fork() made by another thread waits for the record in hand: a handler in the middle of a record
// (its file's buffer locked while it writes, with the interpreter lock let go) would leave the
// child a handler it can never write through again. os.fork() (and a subprocess with a
// preexec_fn) runs the hooks below; the delivery takes no record while a fork waits, and a fork
// waits for at most kForkWait (a handler that stays in its record longer is forked as it is). A
// handler's own fork, on the delivery thread, waits for nothing. The delivery's set-up of logging
// is waited for in the same way, for at most kSetUpForkWait: it imports logging when the program
// has not, and a child forked in the middle of that import would find logging's module lock taken
// for ever (an import, unlike a handler, always ends).
constexpr std::chrono::milliseconds kForkWait{100};
constexpr std::chrono::milliseconds kSetUpForkWait{5000};

struct ForkGate {
  std::mutex mutex;
  std::condition_variable changed;
  int forking = 0;         // forks waiting or under way
  bool in_record = false;  // the delivery is handing a record to its logger, or setting up
  std::chrono::milliseconds in_hand_wait{kForkWait};  // how long a fork waits for what is in hand
};

ForkGate& fork_gate() {
  static base::NoDestroy<ForkGate> gate;
  return *gate;
}

// The delivery, before each record (and its set-up): waits while a fork is under way, with the
// interpreter lock let go (the gate's mutex is never held while that lock is taken back); a fork
// that comes meanwhile waits for at most `wait` for it.
void enter_record(std::chrono::milliseconds wait = kForkWait) {
  ForkGate& gate = fork_gate();
  std::unique_lock lock(gate.mutex);
  while (gate.forking > 0) {
    lock.unlock();
    {
      GilRelease released(GilRelease::Gated{});
      std::unique_lock waiting(gate.mutex);
      gate.changed.wait(waiting, [&] { return gate.forking == 0; });
    }
    lock.lock();
  }
  gate.in_record = true;
  gate.in_hand_wait = wait;
}

void leave_record() {
  ForkGate& gate = fork_gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.in_record = false;
  }
  gate.changed.notify_all();
}

PyObject* before_fork(PyObject*, PyObject*) {
  GilHeld lock_held;
  if (t_delivering) Py_RETURN_NONE;
  ForkGate& gate = fork_gate();
  {
    std::lock_guard lock(gate.mutex);
    ++gate.forking;
    if (!gate.in_record) Py_RETURN_NONE;
  }
  {
    GilRelease released;
    std::unique_lock waiting(gate.mutex);
    gate.changed.wait_for(waiting, gate.in_hand_wait, [&] { return !gate.in_record; });
  }
  Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  GilHeld lock_held;
  if (t_delivering) Py_RETURN_NONE;
  ForkGate& gate = fork_gate();
  {
    std::lock_guard lock(gate.mutex);
    --gate.forking;
  }
  gate.changed.notify_all();
  Py_RETURN_NONE;
}

// In the child only the forking thread is left, and no fork is under way.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  ForkGate& gate = fork_gate();
  const bool in_record = t_delivering && gate.in_record;  // a handler forked: its record goes on
  new (&gate.mutex) std::mutex();
  new (&gate.changed) std::condition_variable();
  gate.forking = 0;
  gate.in_record = in_record;
  Py_RETURN_NONE;
}

// Hands one record to its logger between the forks of other threads.
void hand_over(LogPython& py, LogBridge& bridge, const LogRecord& record, Held& held) {
  if (!py.set_up) return;
  enter_record();
  deliver_record(py, bridge, record, held);
  leave_record();
}

PyMethodDef g_before_fork_def = {"_kiv_runtime_log_before_fork", &before_fork, METH_NOARGS, nullptr};
PyMethodDef g_after_fork_in_parent_def = {"_kiv_runtime_log_after_fork_in_parent", &after_fork_in_parent, METH_NOARGS,
                                          nullptr};
PyMethodDef g_after_fork_in_child_def = {"_kiv_runtime_log_after_fork_in_child", &after_fork_in_child, METH_NOARGS,
                                         nullptr};

bool register_fork_hooks() {
  return python_step([](Held& held) {
    PyObject* kwargs = held.keep(Py_BuildValue("{s:N,s:N,s:N}", "before", PyCFunction_New(&g_before_fork_def, nullptr),
                                               "after_in_parent", PyCFunction_New(&g_after_fork_in_parent_def, nullptr),
                                               "after_in_child", PyCFunction_New(&g_after_fork_in_child_def, nullptr)));
    call_module_function(held, "os", "register_at_fork", held.keep(PyTuple_New(0)), kwargs);
  });
}

// How often a delivery thread in a child forked from a thread that has ended looks again whether
// it is the last thread of the child.
constexpr std::chrono::milliseconds kAlonePoll{20};

// Whether the calling thread is the only one of `threading` left. Requires the lock.
bool alone() {
  bool only = false;
  if (!python_step([&](Held& held) {
        PyObject* threading = held.keep(PyImport_ImportModule("threading"));
        only = as_long(held.keep(PyObject_CallMethod(threading, "active_count", nullptr))) <= 1;
      })) {
    PyErr_Clear();
  }
  return only;
}

// The delivery thread: a daemon thread of Python's threading running this function, one batch at
// a time with the interpreter lock taken, which it lets go while it waits for the next. It ends
// once the delivery is closed; in a child of a handler that forked, once that handler returns (the
// records it holds are the parent's); in a child forked from a thread that has ended, once it is
// the last thread there and has delivered what is left (for at most kExitDeliveryLimit), so that
// the child ends as it would without it.
PyObject* run_delivery(PyObject*, PyObject*) {
  GilHeld lock_held;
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
    if (!py.set_up && !py.set_up_failed) {
      enter_record(kSetUpForkWait);
      set_up_python_side(py, *bridge);
      leave_record();
    }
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
      if (!last_until && alone()) {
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
  const bool last_of_a_forked_child = bridge->forker_ended() && last_until.has_value();
  t_delivering = false;
  let_gate_go();
  if (last_of_a_forked_child) {
    // Every Python thread of this child of a thread has ended, so plain Python's child would end
    // now, as its last thread did (the process's last thread ends it as exit(0) would). The
    // module's own threads (the runtime's workers, the spawner), made again in the child by its
    // calls, would keep it alive: it ends here in the same way.
    std::exit(0);
  }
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

// The generation (LogBridge::generation) whose delivery thread is started. Guarded by the lock.
std::uint64_t g_started_generation = ~std::uint64_t{0};

// Starts this process's delivery thread when it has none. Requires the lock. Without its thread
// the delivery cannot be made safe: the events are not delivered, and the reason is said once.
void start_delivery_here() {
  LogBridge& bridge = *log_bridge();
  const std::uint64_t generation = bridge.generation();
  if (g_started_generation == generation || bridge.closed()) return;
  g_started_generation = generation;
  bridge.delivery_started();
  if (!start_delivery_thread()) {
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    bridge.close();
  }
}

// The same once this process's first event asked for one.
void ensure_delivery() {
  if (log_bridge()->delivery_asked()) start_delivery_here();
}

// The bridge's starter, on the thread that made the process's first event before any call of the
// module did (one of the engine's threads): the main thread starts the delivery thread at its next
// step (a pending call), or the exit hooks do. No thread of ours takes the interpreter lock for it
// with a thread state of its own: in a child forked from a thread whose Python threads have all
// ended, the interpreter cannot make one (it gives its first thread state again, and aborts).
int start_pending(void*) {
  GilHeld held;
  ensure_delivery();
  return 0;
}

void start_from_emitter() {
  if (interpreter_exiting()) return;
  // When the pending calls are full, the next call of the module or the exit starts the delivery.
  (void)Py_AddPendingCall(&start_pending, nullptr);
}

}  // namespace

void ready_log_delivery() {
  set_up_if_imported();
  if (g_started_generation != log_bridge()->generation() && !interpreter_exiting()) start_delivery_here();
}

void start_log_forwarding() {
  static bool started = false;  // guarded by the interpreter lock
  if (started) return;
  started = true;
  std::shared_ptr<LogBridge> bridge = log_bridge();
  bridge->set_starter(&start_from_emitter);
  if (!register_hook("atexit", "register", &g_exit_def) ||
      !register_hook("threading", "_register_atexit", &g_threading_shutdown_def) || !register_fork_hooks()) {
    // Without its exit the delivery cannot be made safe: the events are not delivered, and the
    // reason is said once.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Clear();
    return;
  }
  // A program that imported logging already has its levels read now; else the next call of the
  // module after its import, or the first batch, does it.
  set_up_if_imported();
  diag::set_collector(bridge);
}

}  // namespace kiv::ffi_python
