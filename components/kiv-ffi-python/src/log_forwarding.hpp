#pragma once
// The system's diagnostic events in Python's standard logging.
//
// At import the module installs kiv-ffi-common's LogBridge as the process's diagnostics collector.
// One delivery thread of its own, started by the process's first call of the module (or, when an
// engine thread's event comes first, by the main thread at its next step), hands the queued
// records to the logger of each event's target (`logger_name`: kiv_registry::supervisor ->
// kiv_runtime.registry.supervisor), taking the interpreter lock for each batch through the
// module's admission gate (gil.hpp, GilRelease::Gated). The thread is none of RUNTIME's workers
// and runs no engine work, so a handler may call any function of the module, one that waits or
// logs included.
//
// A record is made by the logger (`makeRecord`, so a record factory applies) and handled by it
// (`handle`: its filters and handlers, else Python's last resort, which writes warnings and errors
// to standard error when nothing is configured; an event whose text the module has written to
// standard error itself, the version-skew notice, is handled only by a logger with handlers,
// `hasHandlers`, so that it is never there twice). Its message is the event's text: the message,
// then each field as key=value (LogRecord::text). Each field is also an attribute of the record,
// under its own name, or "kiv_<name>" where the record has that attribute already (name, msg,
// args, module, thread, process, ...) or it is "message" or "asctime". `created` is when the event
// was emitted; a trace event has the level 5, its levelname "TRACE".
//
// The levels are read from Python's logging whenever it clears its own cache of them (setLevel,
// basicConfig, dictConfig, fileConfig and logging.disable all go through Manager._clear_cache,
// which the module wraps) into the bridge, whose floor then turns away what no logger wants at the
// cost of one comparison. Until logging is imported (the module's import, the next call of the
// module after the program's, or the delivery's first batch, whichever comes first) the levels are
// unknown: every event is queued.
//
// The delivery thread is a daemon thread of Python's `threading` ("kiv_runtime log delivery").
// At the program's end it is let catch up, with the interpreter lock released, at threading's
// shutdown, when logging shuts down (its handler list is read through a view of ours, which
// catches up first) and in an exit hook registered at import; a second for all of them. At
// logging's shutdown and in the exit hook, a delivery that has not caught up then is closed: what
// is queued is dropped, and a record being handled is handled to its end (logging's shutdown takes
// each handler's lock, so a handler that never returns holds the exit as it would in any program).
//
// No frame of the delivery owns a Python reference through a destructor, and none is noexcept: a
// record still being handled once the interpreter finalizes ends its thread where it takes the
// interpreter lock back (the interpreter's way with its daemon threads), and the unwinding
// releases nothing.
//
// os.fork() (the module's hooks) waits for the record being handled, so that a child inherits no
// handler in the middle of one. The child's bridge holds none of the parent's records (diag's fork
// handlers); its own delivery thread starts as the parent's did. In a child forked from a thread
// other than the main one, which ends with its last thread and no exit hook, the delivery thread
// ends once that thread has ended and it is the last, with what is queued delivered for at most a
// second; a delivery thread of the parent's left in a child (a handler that forked) stops once the
// handler returns.
namespace kiv::ffi_python {

// Installs the collector, once per process. Requires the lock.
void start_log_forwarding();

// Every call of the module first: logging's side is set up once the program has imported
// logging, and the process's delivery thread is started when it has none (the first call, and
// the first in a child of fork()), so that the call's events are delivered a moment after they
// are made. Requires the lock; leaves no exception set.
void ready_log_delivery();

}  // namespace kiv::ffi_python
