/*
 * Judges the daemon's handshake answer and works out how long a call may take. A protocol number
 * that differs from this client's rejects the connection, while a differing version string under
 * the same protocol only adds a notice. Deadlines depend on the method and, for some methods, on
 * the params: a proposal's actions, the size of the prompt strings or a requested wait. Sums taken
 * from params saturate instead of wrapping, so a huge input cannot turn into a short deadline.
 */
#include "kiv/daemon_client/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/daemon_client/settings.hpp"

namespace kiv::daemon_client {

// ---- Handshake ------------------------------------------------------------------------------

HandshakeVerdict check_handshake_error(std::string_view error) {
  return {HandshakeVerdict::Kind::reject,
          fmt::format("server.handshake rejected by daemon: {}; this client requires wire "
                      "protocol v{} — update/restart the daemon",
                      error, kWireProtocol)};
}

HandshakeVerdict check_handshake_reply(const json::Value& reply) {
  const json::Value* protocol = reply.find("protocol_version");
  // The type is checked before `raw_u64` reads the number below. A missing, negative or textual
  // protocol_version ends here as a rejection.
  if (protocol == nullptr || !protocol->is_unsigned()) {
    return {HandshakeVerdict::Kind::reject,
            fmt::format("server.handshake reply lacked a numeric protocol_version; this client "
                        "requires wire protocol v{} — update/restart the daemon",
                        kWireProtocol)};
  }
  // The server version is optional: when it is absent or not a string, a mismatch message says
  // "unknown", and a matching protocol gives no skew notice.
  const json::Value* server = reply.find("server_version");
  const std::string* server_text = server != nullptr ? server->get_string() : nullptr;
  if (protocol->raw_u64() != kWireProtocol) {
    return {HandshakeVerdict::Kind::reject,
            fmt::format("kiv daemon protocol mismatch: this client (kiv-runtime {}) speaks wire "
                        "protocol v{}, but kiv-server {} speaks v{}. They are incompatible — "
                        "upgrade whichever is behind so both match.",
                        kClientVersion, kWireProtocol,
                        server_text != nullptr ? shown_version(*server_text) : std::string("unknown"),
                        protocol->raw_u64())};
  }
  // This compares the whole text, so versions that differ only in a suffix still produce a notice,
  // though their number triples are equal.
  if (server_text != nullptr && *server_text != kClientVersion) {
    return {HandshakeVerdict::Kind::accept_with_notice, version_skew_notice(*server_text)};
  }
  return {};
}

std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text) {
  // Drops any pre-release or build suffix first, since it may hold dots and letters of its own:
  // "1.4.2-rc.1" becomes "1.4.2" and yields {1, 4, 2}. Without a suffix the search returns npos
  // and the text stays whole.
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. With value
      // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 is
      // refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    out[i] = value;
    // Text that runs out of dots before the third number is no triple: "1.4" stops here with i at
    // 1.
    if (dot == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Makes a version string reported by the daemon fit for a message. Short text of plain version
// characters passes unchanged; anything else, the empty string included, is quoted and escaped, so
// control characters cannot disturb the output.
std::string shown_version(std::string_view version) {
  constexpr std::size_t kLongest = 64;
  const bool plain = !version.empty() && version.size() <= kLongest &&
                     std::all_of(version.begin(), version.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              c == '.' || c == '-' || c == '+' || c == '_';
                     });
  if (plain) return std::string(version);
  // The limit counts bytes before escaping. Cutting at a character boundary keeps `lossy` from
  // replacing half of a split character.
  const std::string_view head = base::utf8::cut_at_char_boundary(version, kLongest);
  std::string shown = fmt::format("{:?}", base::utf8::lossy(head));
  if (head.size() < version.size()) shown += "...";
  return shown;
}

std::string version_skew_notice(std::string_view server_version) {
  // This neutral advice stays when either version does not parse or when both triples are equal,
  // as with 1.4.2 and 1.4.2-rc.1.
  std::string_view advice = "The versions differ — update whichever is behind.";
  const auto client = parse_version_triple(kClientVersion);
  const auto server = parse_version_triple(server_version);
  if (client && server) {
    // Arrays compare element by element as numbers, so 1.9.0 is older than 1.10.0, which a text
    // comparison would get backwards.
    if (*client < *server) {
      advice = "Your KIV client/CLI is OLDER than the daemon — update the client.";
    } else if (*server < *client) {
      advice = "Your KIV daemon is OLDER than the client — update/restart the daemon.";
    }
  }
  return fmt::format(
      "⚠ KIV version skew: client is kiv-runtime {}, daemon is kiv-server {}. They share wire "
      "protocol v{} so this connection works, but mismatched builds can behave unexpectedly "
      "(auth/login quirks, missing methods, changed defaults). {} Run `kiv update` to reconcile "
      "every local component, or update the kiv-runtime npm/pip package. Suppress this notice "
      "with KIV_NO_VERSION_WARNING=1.",
      kClientVersion, shown_version(server_version), kWireProtocol, advice);
}

// ---- Deadlines ------------------------------------------------------------------------------

std::chrono::nanoseconds Deadline::duration() const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  // Taking one second off the largest whole count leaves room for the nanos added below. With a
  // 64-bit count the limit is 9223372035 seconds, and larger values return the maximum duration
  // instead of overflowing.
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000'000 - 1);
  if (secs > max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<Rep>(secs)) + std::chrono::nanoseconds(nanos);
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test guards the division; dividing the maximum by `a` detects overflow without
  // performing it.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because `std::equal` takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

Deadline agents_wait_deadline(const json::Value& params) {
  const json::Value* member = params.find("timeout_secs");
  std::optional<double> t = member != nullptr ? member->get_f64() : std::nullopt;
  if (!t) return {45, 0};
  // A negative wait counts as zero, then 15 seconds are added on top of the wait asked for: 30.5
  // gives 45.5, returned as {45, 500000000}, and -5 gives {15, 0}.
  const double total = std::max(*t, 0.0) + 15.0;
  // 2^64 and above do not fit the seconds field: clamp to the largest deadline.
  if (total >= 18446744073709551616.0) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(total);
  auto nanos = static_cast<std::int64_t>(std::llround((total - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounding can reach a full second: a total of 15.9999999999 rounds to 1000000000 nanos, which
  // is carried to give {16, 0}.
  if (nanos >= 1'000'000'000) {
    secs = saturating_add(secs, 1);
    nanos -= 1'000'000'000;
  }
  return {secs, static_cast<std::uint32_t>(std::max<std::int64_t>(nanos, 0))};
}

}  // namespace

// Adds up the bytes of string values at any depth; object keys, numbers and other scalars count
// nothing. {"a": "xyz", "b": ["hi", 7]} gives 5.
std::uint64_t json_string_bytes(const json::Value& value) {
  if (const std::string* s = value.get_string()) return s->size();
  std::uint64_t total = 0;
  if (const json::Array* a = value.get_array()) {
    for (const json::Value& item : *a) total = saturating_add(total, json_string_bytes(item));
  } else if (const json::Object* o = value.get_object()) {
    for (const auto& [key, item] : *o) total = saturating_add(total, json_string_bytes(item));
  }
  return total;
}

// Budgets for the actions running one after another, with each allowed attempt using its full
// timeout. One action with timeout_ms 1500, "retry" and max_retries 2 makes 3 attempts, 4500 ms,
// rounded up to 5 seconds, plus 30: 35. Without a non-empty action list the result is 0, and the
// caller's minimum applies.
std::uint64_t proposal_budget_secs(const json::Value& params) {
  const json::Value* proposal = params.find("proposal");
  const json::Value* actions = proposal != nullptr ? proposal->find("actions") : nullptr;
  const json::Array* list = actions != nullptr ? actions->get_array() : nullptr;
  if (list == nullptr || list->empty()) return 0;
  std::uint64_t total_ms = 0;
  for (const json::Value& action : *list) {
    const json::Value* timeout_member = action.find("timeout_ms");
    const std::uint64_t timeout =
        timeout_member != nullptr && timeout_member->is_unsigned() ? timeout_member->raw_u64() : 300'000;
    std::uint64_t attempts = 1;
    const json::Value* behavior = action.find("failure_behavior");
    if (behavior != nullptr && behavior->is_string() &&
        equals_ignoring_ascii_case(behavior->as_string(), "retry")) {
      const json::Value* retries = action.find("max_retries");
      // max_retries excludes the first attempt, hence the added one; without a usable number the
      // action gets 4 attempts.
      attempts = retries != nullptr && retries->is_unsigned() ? saturating_add(retries->raw_u64(), 1) : 4;
    }
    total_ms = saturating_add(total_ms, saturating_mul(timeout, attempts));
  }
  // Rounds up through the remainder, since adding 999 first could wrap a saturated total.
  const std::uint64_t secs = total_ms / 1000 + (total_ms % 1000 != 0 ? 1 : 0);
  return saturating_add(secs, 30);
}

Deadline rpc_deadline_for(std::string_view method, const json::Value& params) {
  if (method == "agents.wait") return agents_wait_deadline(params);
  if (method == "proposal.submit") {
    // At least 900 seconds: two actions of 600000 ms derive 1230, a single short one 900.
    const std::uint64_t derived = std::max<std::uint64_t>(proposal_budget_secs(params), 900);
    const std::optional<std::uint64_t> cap = execute_timeout_secs();
    if (!cap) return {derived, 0};
    if (*cap < derived) {
      // The setting is the cause, met again at every submit: said once for each value it takes.
      static constinit base::diag::OncePerCause said;
      said.emit(base::diag::Level::warn, kDiagTarget, std::to_string(*cap), kExecuteTimeoutBelowBudget,
                {{"cap_secs", *cap}, {"derived_secs", derived}});
    }
    // A configured value replaces the derived budget in both directions; only one below the budget
    // is warned about.
    return {*cap, 0};
  }
  const std::uint64_t t = daemon_timeout_secs();
  if (method == "infer") {
    // Allows 180 seconds plus one for each full 1024 bytes of string data, so 102400 bytes give
    // 280. The general timeout wins when it is longer, as it does for the two generate methods
    // below.
    return {std::max<std::uint64_t>(t, saturating_add(180, json_string_bytes(params) / 1024)), 0};
  }
  if (method == "image.generate") return {std::max<std::uint64_t>(t, 300), 0};
  if (method == "video.generate") return {std::max<std::uint64_t>(t, 1800), 0};
  return {t, 0};
}

}  // namespace kiv::daemon_client
