#pragma once
// How an entry waits for the daemon: with the interpreter lock released for the whole wait,
// blocking on RUNTIME, and checking for Python signals about every 100 ms. A signal whose
// handler raises (KeyboardInterrupt for Ctrl-C) cancels the call and the entry ends with that
// exception. A failure of the call is a RuntimeError with the client's text.
//
// Call with the interpreter lock held, never from a RUNTIME worker thread (refused with
// std::logic_error, a panic at the boundary).
#include <string>

#include "kiv/daemon_client/client.hpp"

namespace kiv::ffi_python {

kiv::json::Value wait_for_call(const daemon_client::DaemonClient& client, std::string method,
                               kiv::json::Value params);

// Waits until the notification is written.
void wait_for_notify(const daemon_client::DaemonClient& client, std::string method, kiv::json::Value params);

}  // namespace kiv::ffi_python
