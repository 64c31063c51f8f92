#pragma once
// The Python side of the log delivery's records (log_forwarding.cpp holds the delivery's life):
// what the delivery keeps of Python's logging, the loggers' levels read into the bridge, and one
// record handed to its logger, or written to standard error as logging's last resort would write it
// before the program has imported logging. Everything here requires the interpreter lock.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/ffi_common/log_bridge.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python::logs {

using ffi_common::LogBridge;
using ffi_common::LogRecord;

// A Python call failed; its exception is pending.
struct LogPythonError {};

// The new references one step of the delivery (or of a level read) takes, released together by
// `drop`, which the step calls with the interpreter lock held. The destructor releases nothing:
// once the interpreter finalizes, a thread that was running Python (a handler that slept through
// the exit) is ended by the interpreter where it takes the lock back, and its stack unwinds without
// the lock; what the step held is then left to the process's end. So no frame of the delivery
// releases a reference while it unwinds, and none is noexcept (an unwinding that met one would
// end the process).
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (PyRef& ref : refs_) (void)ref.release();
  }

  // Keeps a new reference; a null one means the call failed (its exception pending).
  PyObject* keep(PyObject* object) {
    if (object == nullptr) throw LogPythonError{};
    refs_.push_back(PyRef::steal(object));
    return object;
  }
  void drop() noexcept { refs_.clear(); }

 private:
  std::vector<PyRef> refs_;
};

// What the delivery holds of Python's logging, the process's references for its life. Guarded by
// the interpreter lock.
struct LogPython {
  LogBridge* bridge = nullptr;  // the process's, which the levels go to
  bool set_up = false;
  bool set_up_failed = false;  // said once
  PyRef logging_name;          // "logging", made at import
  PyRef logger_class;          // logging.Logger
  PyRef manager;               // logging.Logger.manager, which keeps the levels
  PyRef get_logger;            // logging.getLogger
  // By target: its logger and the logger's name.
  struct Logger {
    PyRef logger;
    PyRef name;
  };
  std::unordered_map<std::string, Logger> loggers;
  // Field names as attribute names, made once each (a record's own names under "kiv_<name>").
  std::unordered_map<std::string, PyRef> keys;
  // The names and values every record needs, made once.
  struct Words {
    PyRef is_enabled_for;
    PyRef make_record;
    PyRef handle;
    PyRef created;
    PyRef msecs;
    PyRef relative_created;
    PyRef levelname;
    PyRef dict;
    PyRef trace;
    PyRef unknown_file;
    PyRef unknown_function;
    PyRef zero;
    PyRef no_args;
  } words;
  // Reads of the levels begun: a read lets the lock go while Python runs (getEffectiveLevel), so
  // two may overlap, and only the one begun last publishes what it read.
  std::uint64_t reads = 0;
};

// The process's (never destroyed); made by the module's import.
LogPython& log_python();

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

// Reads what the delivery keeps of the program's `logging` into `py` and watches its level
// changes (the manager's _clear_cache, private: docs/architecture.md). Throws LogPythonError.
void read_logging(LogPython& py, LogBridge& bridge, Held& held, PyObject* logging);

// Reads the levels again; when that fails they are unknown (every event queued and asked of its
// logger) until the next change. Leaves no exception set.
void refresh_or_forget(LogPython& py, LogBridge& bridge);

// Hands one record to its logger, with `held` (empty, and empty again after) for the references
// it takes. A Python error on the way is reported as unraisable, and the next record goes on.
void deliver_record(LogPython& py, LogBridge& bridge, const LogRecord& record, Held& held);

// Before logging is imported: a warning or an error written to standard error as logging's last
// resort writes a record when no handler is configured.
void write_as_last_resort(const LogRecord& record);

}  // namespace kiv::ffi_python::logs
