// The daemon wire protocol's pure rules: handshake verdicts and version notices, reply deadlines
// per method.
//
// Nothing here touches the network or keeps state; every function may be called from any thread.
// `rpc_deadline_for` reads KIV_DAEMON_TIMEOUT / KIV_EXECUTE_TIMEOUT afresh on every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/value.hpp"

namespace kiv::daemon_client {

// This client's version and the wire protocol it speaks.
inline constexpr std::string_view kClientVersion = "0.46.0";
inline constexpr std::uint64_t kWireProtocol = 2;
// Target of the client's diagnostic events.
inline constexpr std::string_view kDiagTarget = "kiv_daemon_client::proxy";

// ---- Handshake ------------------------------------------------------------------------------

// What the handshake reply means for the connection.
struct HandshakeVerdict {
  enum class Kind { accept, accept_with_notice, reject };
  Kind kind = Kind::accept;
  std::string text;  // the notice or the error text
};

// The daemon answered "server.handshake" with `reply`.
HandshakeVerdict check_handshake_reply(const json::Value& reply);
// The daemon answered "server.handshake" with an error object, given as "{code} {message}".
HandshakeVerdict check_handshake_error(std::string_view error);

// The version-skew notice for a daemon of version `server_version`.
std::string version_skew_notice(std::string_view server_version);
// A daemon's version as notices show it: a plain version (at most 64 letters, digits and
// ".-+_") as it is, anything else quoted with its control characters escaped, cut at 64 bytes.
std::string shown_version(std::string_view version);

// "1.2.3" (anything after the first "-" or "+" cut, pieces after the third ignored) as three
// numbers; nullopt when a piece is empty, not decimal, missing or too large.
std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text);

// ---- Deadlines ------------------------------------------------------------------------------

// A silence limit: whole seconds plus nanoseconds (only "agents.wait" has a fraction).
struct Deadline {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // As a duration, clamped to the largest the duration type holds.
  std::chrono::nanoseconds duration() const noexcept;
  friend bool operator==(const Deadline&, const Deadline&) = default;
};

// How long a call of `method` with `params` waits for a sign of life.
Deadline rpc_deadline_for(std::string_view method, const json::Value& params);

// Total UTF-8 length of every string value inside `value` (object keys not counted).
std::uint64_t json_string_bytes(const json::Value& value);

// The time budget of a "proposal.submit" call, in whole seconds (0 without actions).
std::uint64_t proposal_budget_secs(const json::Value& params);

// The warning logged when KIV_EXECUTE_TIMEOUT is lower than the derived deadline.
inline constexpr std::string_view kExecuteTimeoutBelowBudget =
    "KIV_EXECUTE_TIMEOUT caps the proposal.submit deadline BELOW the budget-derived safe value; "
    "a legitimately in-budget (retried/chained) call may be re-reaped client-side. Since #265 "
    "this env var is a hard ceiling, not a floor — re-check whether you still need it set";

}  // namespace kiv::daemon_client
