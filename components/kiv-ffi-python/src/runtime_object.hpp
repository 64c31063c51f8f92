#pragma once
// The class KivRuntime: a handle on the local daemon.
//
// An instance owns its DaemonClient (from the environment: KIV_DAEMON_URL, no explicit token),
// a flag telling whether the "tools.execute" bridge is installed on that client, and its browser
// slot (ffi_common::BrowserSlot, empty until browser_run launches a session). Creating
// one never connects and never releases the interpreter lock: it registers the "voice.event"
// and "tools.cancel" notification handlers and the "agent.chat" request handler on the client
// and starts their forwarders (push_dispatch.hpp). The type is built once, on first use, and
// kept for the process: name "KivRuntime" (module builtins), text signature "()", no instance
// dictionary, not subclassable.
//
// An object is a handle on its process's state: used in a child of fork(), it gets a state of
// the child's own on first use there (a client of its own, which connects anew, its push
// handlers and forwarders, an empty browser slot, no tools bridge yet), and the parent's state is
// left alone, never destroyed in the child (its connection, browser and threads are the
// parent's).
#include <atomic>
#include <cstdint>
#include <memory>

#include "kiv/base/fork.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/ffi_common/browser.hpp"
#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

struct RuntimeState {
  explicit RuntimeState(std::uint64_t id_, daemon_client::DaemonClient client_)
      : id(id_), client(std::move(client_)) {}

  const std::uint64_t id;  // unique in the process; names the object's tool routes
  const std::uint64_t generation = base::fork_generation();  // the process it belongs to
  daemon_client::DaemonClient client;
  std::atomic<bool> tools_bridge_installed{false};
  // The object's browser session; dropping the last reference ends its browser.
  std::shared_ptr<ffi_common::BrowserSlot> browser_slot = std::make_shared<ffi_common::BrowserSlot>();
};

// The type object, built on first use; nullptr with a Python error set when that fails.
// Requires the interpreter lock.
PyTypeObject* kiv_runtime_type();

// The state behind `object` in this process (made anew in a child of fork()); a TypeError
// EntryError when it is not a KivRuntime. Requires the interpreter lock.
RuntimeState& runtime_state(PyObject* object);

// Installs the "tools.execute" bridge on the object's client, once per object; starts the tool
// dispatch queue first.
void install_tools_bridge(RuntimeState& state);

}  // namespace kiv::ffi_python
