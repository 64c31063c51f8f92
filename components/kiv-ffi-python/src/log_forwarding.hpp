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
// The delivery thread is a daemon thread of Python's `threading` ("kiv_runtime log delivery").
// At exit, a hook run before logging's own shutdown (and after the threads that are not daemons
// have been joined) lets it deliver what is queued, and what comes meanwhile, for at most a second
// all together, with the interpreter lock released; it then drops the rest and ends. A record
// being handled when that second is over is handled to its end (logging's shutdown takes each
// handler's lock, so a handler that never returns holds the exit as it would in any program);
// events that come after the delivery has ended are dropped.
//
// No frame of the delivery owns a Python reference through a destructor, and none is noexcept: a
// record still being handled once the interpreter finalizes ends its thread where it takes the
// interpreter lock back (the interpreter's way with its daemon threads), and the unwinding
// releases nothing.
//
// After os.fork() the child starts a delivery thread of its own (os.register_at_fork); its bridge
// holds none of the parent's records (diag's fork handlers). Before threading's shutdown in the
// child (which a multiprocessing worker's end runs, though no exit hook) what is queued is
// delivered for at most a second.
namespace kiv::ffi_python {

// Installs the collector and starts the delivery thread, once per process. Requires the lock.
void start_log_forwarding();

}  // namespace kiv::ffi_python
