#include "log_records.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"

namespace kiv::ffi_python::logs {

namespace diag = base::diag;

LogPython& log_python() {
  static base::NoDestroy<LogPython> python;
  return *python;
}

namespace {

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

// The logger of `target` and its name (the cache keeps them for the process).
const LogPython::Logger& logger_entry(LogPython& py, const std::string& target) {
  if (auto it = py.loggers.find(target); it != py.loggers.end()) return it->second;
  const std::string name = ffi_common::logger_name(target);
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!text) throw LogPythonError{};
  PyRef logger = PyRef::steal(PyObject_CallFunctionObjArgs(py.get_logger.get(), text.get(), nullptr));
  if (!logger) throw LogPythonError{};
  return py.loggers.emplace(target, LogPython::Logger{std::move(logger), std::move(text)}).first->second;
}

PyObject* logger_for(LogPython& py, const std::string& target) { return logger_entry(py, target).logger.get(); }

// A field's name as an attribute name (the cache keeps it for the process).
PyObject* key_for(LogPython& py, const std::string& key) {
  if (auto it = py.keys.find(key); it != py.keys.end()) return it->second.get();
  PyObject* text = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "backslashreplace");
  if (text == nullptr) throw LogPythonError{};
  PyUnicode_InternInPlace(&text);  // may hand back another reference in place of this one
  return py.keys.emplace(key, PyRef::steal(text)).first->second.get();
}

// Makes the names and values every record needs. Throws LogPythonError with the exception
// pending; what was made is kept.
void make_words(LogPython::Words& words) {
  const auto word = [](PyRef& slot, const char* text) {
    if (!slot && !(slot = PyRef::steal(PyUnicode_InternFromString(text)))) throw LogPythonError{};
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
  if (!words.zero && !(words.zero = PyRef::steal(PyLong_FromLong(0)))) throw LogPythonError{};
  if (!words.no_args && !(words.no_args = PyRef::steal(PyTuple_New(0)))) throw LogPythonError{};
}

// ---- the levels ----------------------------------------------------------------------------------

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
  const long disable = long_attr(held, py.manager.get(), "disable");
  PyObject* logger_dict = held.keep(PyObject_GetAttrString(py.manager.get(), "loggerDict"));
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
    const int is_logger = PyObject_IsInstance(logger, py.logger_class.get());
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

}  // namespace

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

namespace {

// Python's logging tells nobody when a level changes; it clears its own cache of levels then
// (setLevel, basicConfig, dictConfig, fileConfig and logging.disable all go through the manager's
// _clear_cache). The manager's _clear_cache is therefore this function, bound to the manager's
// own: it clears the cache, then reads the levels again.
PyObject* on_log_levels_changed(PyObject* original, PyObject*) {
  GilHeld lock_held;
  PyObject* done = PyObject_CallNoArgs(original);
  if (done == nullptr) return nullptr;
  LogPython& py = log_python();
  if (py.set_up) refresh_or_forget(py, *py.bridge);
  return done;
}

PyMethodDef g_levels_changed_def = {"_clear_cache", &on_log_levels_changed, METH_NOARGS, nullptr};

// Watches the level changes of `manager`. A manager without _clear_cache gives no word of them:
// the levels stay unknown, and each event is asked of its logger. Throws LogPythonError.
void watch_level_changes(Held& held, PyObject* manager) {
  PyObject* original = PyObject_GetAttrString(manager, "_clear_cache");
  if (original == nullptr) {
    PyErr_Clear();
    return;
  }
  held.keep(original);
  PyObject* wrapper = held.keep(PyCFunction_New(&g_levels_changed_def, original));
  if (PyObject_SetAttrString(manager, "_clear_cache", wrapper) < 0) throw LogPythonError{};
}

// ---- one record ----------------------------------------------------------------------------------

double float_attr(Held& held, PyObject* object, PyObject* name) {
  const double value = PyFloat_AsDouble(held.keep(PyObject_GetAttr(object, name)));
  if (value == -1.0 && PyErr_Occurred() != nullptr) throw LogPythonError{};
  return value;
}

void set_attr(PyObject* record, PyObject* name, PyObject* value) {
  if (PyObject_SetAttr(record, name, value) < 0) throw LogPythonError{};
}

}  // namespace

void read_logging(LogPython& py, LogBridge& bridge, Held& held, PyObject* logging) {
  PyObject* logger_class = held.keep(PyObject_GetAttrString(logging, "Logger"));
  PyObject* manager = held.keep(PyObject_GetAttrString(logger_class, "manager"));
  PyObject* get_logger = held.keep(PyObject_GetAttrString(logging, "getLogger"));
  make_words(py.words);
  py.bridge = &bridge;
  py.logger_class = PyRef::borrow(logger_class);
  py.manager = PyRef::borrow(manager);
  py.get_logger = PyRef::borrow(get_logger);
  logger_for(py, std::string(ffi_common::kModuleTarget));  // the parent of the others exists
  watch_level_changes(held, manager);
}

// Hands one record to its logger, with `held` (empty, and empty again after) for the references
// it takes. A Python error on the way (a filter that raises, a record factory that fails) is
// reported as unraisable, and the next record goes on.
void deliver_record(LogPython& py, LogBridge& bridge, const LogRecord& record, Held& held) {
  PyObject* logger = nullptr;
  const LogPython::Words& w = py.words;
  try {
    const LogPython::Logger& entry = logger_entry(py, record.target);
    logger = entry.logger.get();
    if (!bridge.knows(record.target)) {
      bridge.set_target_level(record.target,
                              threshold_of(held, logger, long_attr(held, py.manager.get(), "disable")));
    }
    PyObject* level = held.keep(PyLong_FromLong(ffi_common::python_level(record.level)));
    const int wanted =
        PyObject_IsTrue(held.keep(PyObject_CallMethodObjArgs(logger, w.is_enabled_for.get(), level, nullptr)));
    if (wanted < 0) throw LogPythonError{};
    // A record whose text the module wrote to standard error itself is for handlers only: with
    // none up the logger's tree, logging's last resort would write it there a second time.
    const int handled = wanted == 1 && record.marks.on_standard_error
                            ? PyObject_IsTrue(held.keep(PyObject_CallMethod(logger, "hasHandlers", nullptr)))
                            : wanted;
    if (handled < 0) throw LogPythonError{};
    if (handled == 1) {
      PyObject* text = log_text(held, record.text());
      PyObject* made = held.keep(PyObject_CallMethodObjArgs(
          logger, w.make_record.get(), entry.name.get(), level, w.unknown_file.get(), w.zero.get(), text,
          w.no_args.get(), Py_None, w.unknown_function.get(), nullptr));

      // When the event happened, not when it was delivered.
      const double at = std::chrono::duration<double>(record.at.time_since_epoch()).count();
      const double made_at = float_attr(held, made, w.created.get());
      const double made_relative = float_attr(held, made, w.relative_created.get());
      set_attr(made, w.created.get(), held.keep(PyFloat_FromDouble(at)));
      set_attr(made, w.msecs.get(), held.keep(PyFloat_FromDouble(std::floor((at - std::floor(at)) * 1000.0))));
      set_attr(made, w.relative_created.get(), held.keep(PyFloat_FromDouble(made_relative + (at - made_at) * 1000.0)));
      if (record.level == diag::Level::trace) set_attr(made, w.levelname.get(), w.trace.get());

      // The fields as attributes, under names the record does not hold already.
      PyObject* own = held.keep(PyObject_GetAttr(made, w.dict.get()));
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
      held.keep(PyObject_CallMethodObjArgs(logger, w.handle.get(), made, nullptr));
    }
  } catch (const LogPythonError&) {
    PyErr_WriteUnraisable(logger);
    PyErr_Clear();
  } catch (const std::exception&) {
    PyErr_Clear();  // out of memory: the record is lost
  }
  held.drop();
}

// Before logging is imported: a warning or an error written to standard error, its text and a
// line break, as logging's last resort writes a record when no handler is configured (and none can
// be, without logging); one whose text the module wrote there itself is not written again.
// Standard error that is None or cannot be written is left alone, as the last resort leaves it.
void write_as_last_resort(const LogRecord& record) {
  if (ffi_common::python_level(record.level) < ffi_common::python_level(diag::Level::warn)) return;
  if (record.marks.on_standard_error) return;
  PyRef stream = PyRef::borrow(PySys_GetObject("stderr"));
  if (!stream || stream.get() == Py_None) return;
  if (!python_step([&](Held& held) {
        PyObject* line = log_text(held, record.text() + "\n");
        held.keep(PyObject_CallMethod(stream.get(), "write", "O", line));
        held.keep(PyObject_CallMethod(stream.get(), "flush", nullptr));
      })) {
    PyErr_Clear();
  }
}

}  // namespace kiv::ffi_python::logs
