#pragma once
// The agent supervisor family: the ten agents_* functions of Python (list, health, upsert,
// install, remove, start, stop, restart, wait, tail_log).
//
// Routing, decided afresh on every call: the call is served in this process by the process-wide
// supervisor when it exists or can be made now; when another process owns the supervisor's lock
// file, the same operation goes to the daemon as one "agents.<verb>" request on the module's own
// daemon client (never a KivRuntime's), and its result text is passed through unchecked; any
// other failure to make the supervisor is the call's failure, and nothing is sent. "agents.list"
// and "agents.health" that fail on the daemon answer from the legacy list file instead.
//
// Argument checks made before routing (a refused argument sends nothing): the targets, time-out
// and poll interval of a wait; an upsert's text must be JSON (its string "interpreter" is resolved
// on this process's PATH into "command", on both roads); an install's text must read as an
// AgentManifest. Checks made in process only: the stop signal ("term" or "kill"), the spec, the
// agent id, an install's publisher signature and host requirements.
//
// Installation in process: a manifest with a publisher section must carry a valid signature
// (else its ManifestError text, nothing written); the host requirements are checked; a manifest
// the supervisor can run is projected onto a spec, always given a fresh token (a token shipped in
// a bundle is known to everyone who has the bundle), stored, and started when `auto_start`; any
// other manifest is only written as given under the agents directory. The answer is
// {"report": {"missingOptional": [{"namespace", "feature"}...]}, "agent": view or null}, with
// the view's members in declared order as the listings write it.
//
// Every failure is a runtime error with its text unchanged. All work runs through the waiter,
// under its cancellation token: a stopped wait (Ctrl-C in Python) abandons an in-process wait and
// a daemon request alike.
//
// Process-wide state: the supervisor slot (filled by the first successful construction, never
// emptied; until then every call tries again, first calls one at a time so that none meets this
// process's own lock) and the daemon client (made on first use from the environment). Both are
// kept until the process ends. Thread-safe.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/json/value.hpp"
#include "kiv/registry/supervisor.hpp"

namespace kiv::ffi_common {

using SupervisorOrError = base::Expected<registry::Supervisor, registry::SupervisorError>;

// The process-wide supervisor (see above); its construction runs on the blocking pool.
boost::asio::awaitable<SupervisorOrError> shared_supervisor();

// The module's daemon client: one handle on the process-wide client.
daemon_client::DaemonClient shared_daemon_client();

// Where the functions find their supervisor and their daemon client. The process's own is
// shared_supervisor / shared_daemon_client; tests give their own.
struct AgentsHost {
  std::function<boost::asio::awaitable<SupervisorOrError>()> supervisor;
  std::function<daemon_client::DaemonClient()> daemon;
};
const AgentsHost& process_agents_host();

// One request of the agents family on the host's client: the result as compact JSON text, or the
// client's text as a runtime error.
boost::asio::awaitable<BridgeResult> call_agents_method(AgentsHost host, std::string method,
                                                        kiv::json::Value params,
                                                        std::optional<base::CancellationToken> cancel);

// Each text as a run state name ("invalid agent status `{}`: {}" for the first that is none).
Result<std::vector<registry::AgentRunState>> parse_agent_status_list(const std::vector<std::string>& texts);

// The targets of a wait: absent, blank or an empty array mean ["running"]; else a JSON array of
// strings ("invalid targets JSON (expected a string array): {}"), each a state name.
Result<std::vector<registry::AgentRunState>> parse_targets_json(std::optional<std::string_view> text);

BridgeResult agents_list_json(Waiter& waiter, const AgentsHost& host = process_agents_host());
BridgeResult agents_health_json(Waiter& waiter, const AgentsHost& host = process_agents_host());
BridgeResult agents_start_json(Waiter& waiter, std::string_view id, const AgentsHost& host = process_agents_host());
BridgeResult agents_stop_json(Waiter& waiter, std::string_view id, std::optional<std::string_view> signal,
                              const AgentsHost& host = process_agents_host());
BridgeResult agents_restart_json(Waiter& waiter, std::string_view id,
                                 const AgentsHost& host = process_agents_host());
BridgeResult agents_remove_json(Waiter& waiter, std::string_view id, const AgentsHost& host = process_agents_host());
BridgeResult agents_upsert_json(Waiter& waiter, std::string_view spec_json,
                                const AgentsHost& host = process_agents_host());
BridgeResult agents_install_json(Waiter& waiter, std::string_view manifest_json,
                                 const AgentsHost& host = process_agents_host());
// Time-out in seconds (30 when absent, at least 0, NaN as 0) and poll interval in milliseconds
// (200 when absent, at least 10, NaN as 10); either too large for a duration is refused.
BridgeResult agents_wait_json(Waiter& waiter, std::string_view id, std::optional<std::string_view> targets_json,
                              std::optional<double> timeout_secs, std::optional<double> poll_ms,
                              const AgentsHost& host = process_agents_host());
BridgeResult agents_tail_log_json(Waiter& waiter, std::string_view id, std::optional<std::uint32_t> n,
                                  std::optional<std::string_view> stream, std::optional<std::uint32_t> offset,
                                  const AgentsHost& host = process_agents_host());

}  // namespace kiv::ffi_common
