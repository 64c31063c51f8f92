// The stored sign-in state of the hosted service (`AuthStateV2`, kept as JSON text in the keychain
// entry "ZEMBRIX_AUTH_STATE_V2"), the records it is made of, the token endpoint's refresh answer
// (`Resp`), and the consistency rules every loaded or about-to-be-stored state must meet.
//
// JSON (kiv::json record descriptions, one per record): objects, members written in declaration
// order; unknown members ignored, a member given twice refused, null reads as absence for the
// optional members only, integers non-negative, whole (1.0 is refused) and within their width.
// Every record but `StoredAttemptFailure` also reads from an array of its values in member order,
// which may stop early only where the remaining members are optional or have a default. On writing, the optional members
// of `AuthStateV2` and `ActiveCredentials` are left out when absent, while `AuthCompletionRecord`
// writes `account_id` and `session` as null. `StoredAttemptFailure` holds the three members of
// `AuthAttemptFailure` in its own object (so it has no array form). Reading throws
// kiv::json::Error with the reader's message; the store wraps it ("parse V2 record: {}").
//
// The lock and the keychain slots are in lock.hpp and slots.hpp, loading and committing in
// store.hpp. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/auth/error.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::auth {

// The credentials of one account.
struct ActiveCredentials {
  std::string account_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds; 0 means unknown
  std::string api_base;

  bool operator==(const ActiveCredentials&) const = default;
};

// The lease of one login attempt.
struct LoginAttemptLease {
  std::string attempt_id;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::uint64_t attempt_expires_at_unix_ms = 0;
  std::optional<std::string> worker_owner_id;
  std::optional<std::string> worker_id;
  std::optional<std::uint64_t> worker_expires_at_unix_ms;

  bool operator==(const LoginAttemptLease&) const = default;
};

// A completed login attempt (also the content of the legacy entry "ZEMBRIX_AUTH_COMPLETION").
struct AuthCompletionRecord {
  std::string attempt_id;
  std::uint64_t generation = 0;
  std::optional<std::string> account_id;
  std::optional<std::string> session;

  bool operator==(const AuthCompletionRecord&) const = default;
};

// The error of a failed login attempt; only ever inside `StoredAttemptFailure`.
struct AuthAttemptFailure {
  std::string error_code;
  std::string message;
  bool retryable = false;

  bool operator==(const AuthAttemptFailure&) const = default;
};

struct StoredAttemptFailure {
  std::string attempt_id;
  std::uint64_t generation = 0;
  AuthAttemptFailure failure;  // its members stand in the same object

  bool operator==(const StoredAttemptFailure&) const = default;
};

// The whole sign-in state.
struct AuthStateV2 {
  std::uint8_t schema = 2;  // any value reads; only 2 is consistent
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
  std::optional<ActiveCredentials> active;
  std::vector<ActiveCredentials> accounts;
  std::optional<AuthCompletionRecord> completion;
  std::optional<LoginAttemptLease> login_lease;
  std::optional<StoredAttemptFailure> attempt_failure;
  bool tombstone = false;  // carried over unchanged by every writer

  bool operator==(const AuthStateV2&) const = default;
};

// The token endpoint's answer to a refresh request. Only read.
struct Resp {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds

  bool operator==(const Resp&) const = default;
};

KIV_JSON_DECLARE(ActiveCredentials);
KIV_JSON_DECLARE(LoginAttemptLease);
KIV_JSON_DECLARE(AuthCompletionRecord);
KIV_JSON_DECLARE(AuthAttemptFailure);
KIV_JSON_DECLARE(StoredAttemptFailure);
KIV_JSON_DECLARE(AuthStateV2);
KIV_JSON_DECLARE(Resp);

// The consistency rules, in the order they are checked.
enum class StateRule : std::uint8_t {
  schema,                  // "unsupported schema {}"
  active_complete,         // "active credentials are incomplete"
  active_in_accounts,      // "active account is absent from accounts"
  lease_matches,           // "login lease does not match the authoritative revision/generation"
  lease_worker_complete,   // "login lease has an incomplete worker claim"
  failure_matches,         // "attempt failure does not match the authoritative generation"
};

struct StateViolation {
  StateRule rule;
  std::string message;

  bool operator==(const StateViolation&) const = default;
};

// The first rule `state` breaks, or nothing when it is consistent. "Blank" means empty after
// Unicode white space is trimmed at both ends; identifiers are compared exactly.
std::optional<StateViolation> check_consistency(const AuthStateV2& state);

// The same check as the store reports it: `invalid` with the first broken rule's message.
AuthResult<Done> validate_auth_state(const AuthStateV2& state);

// The state held in a slot's text: exactly one JSON value, then only JSON white space ("trailing
// characters" otherwise). Only types and ranges are checked here, not the rules above. Throws
// kiv::json::Error with the reader's message and position.
AuthStateV2 parse_auth_state(std::string_view text);

// The `expires_at` of a refresh taken over at `now_unix_secs`: now plus `expires_in`, stopping at
// the largest value; 0 when the answer gave no lifetime.
std::uint64_t refreshed_expires_at(const Resp& response, std::uint64_t now_unix_secs);

}  // namespace kiv::auth
