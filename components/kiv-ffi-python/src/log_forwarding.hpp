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
// which the module's own function takes the place of on the manager) into the bridge, whose floor
// then turns away what no logger wants at the cost of one comparison. Until the set-up (at import
// when the program has imported logging, else the first call of the module) the levels are
// unknown: every event is queued.
//
// The life of the delivery, from its set-up on a caller's thread to its end at the exit or in a
// child of fork(), is written at the top of log_forwarding.cpp. No frame of the delivery releases
// a Python reference while it unwinds, and none is noexcept: a record still being handled once the
// interpreter finalizes ends its thread where it takes the interpreter lock back (the
// interpreter's way with its daemon threads), and the unwinding releases nothing.
namespace kiv::ffi_python {

// Installs the collector and the exit hooks, once per process. Requires the lock.
void start_log_forwarding();

// Every call of the module first: the delivery is set up on the calling thread and this process's
// delivery thread started when it has none (the first call, and the first in a child of fork()),
// so that the call's events are delivered a moment after they are made. Requires the lock; leaves
// no exception set.
void ready_log_delivery();

// Every call of the module last, its result or exception made: once the interpreter's exit has
// begun, the delivery is let catch up first (within the exit's time), so that the records of the
// call reach the handlers before logging closes them. Requires the lock; makes no Python call and
// keeps the exception set.
void log_call_returning();

}  // namespace kiv::ffi_python
