#pragma once
// The system's diagnostic events in Python's standard logging.
//
// At import the module installs kiv-ffi-common's LogBridge as the process's diagnostics collector
// and starts one delivery thread of its own, which hands the queued records to the logger of each
// event's target (`logger_name`: kiv_registry::supervisor -> kiv_runtime.registry.supervisor),
// taking the interpreter lock for each batch. The thread is none of RUNTIME's workers and runs no
// engine work, so a handler may call any function of the module, one that waits or logs included.
//
// A record is made by the logger (`makeRecord`, so a record factory applies) and handled by it
// (`handle`: its filters and handlers, else Python's last resort, which writes warnings and errors
// to standard error when nothing is configured). Its message is the event's text: the message,
// then each field as key=value (LogRecord::text). Each field is also an attribute of the record,
// under its own name, or "kiv_<name>" where the record has that attribute already (name, msg,
// args, module, thread, process, ...) or it is "message" or "asctime". `created` is when the event
// was emitted; a trace event has the level 5, its levelname "TRACE".
//
// The levels are read from Python's logging whenever it clears its own cache of them (setLevel,
// basicConfig, dictConfig, fileConfig and logging.disable all go through Manager._clear_cache,
// which the module wraps) into the bridge, whose floor then turns away what no logger wants at the
// cost of one comparison. When logging is not imported at the module's import, the levels are
// unknown until the first event: every event is queued, and the delivery thread imports logging
// before it delivers the first batch.
//
// At exit, a hook run before logging's own shutdown lets the delivery thread deliver what is
// queued, for at most a second with the interpreter lock released; what is still queued after that
// is dropped, and once the interpreter exits the thread takes the lock no more.
namespace kiv::ffi_python {

// Installs the collector and starts the delivery thread, once per process. Requires the lock.
void start_log_forwarding();

}  // namespace kiv::ffi_python
