// Record descriptions of the sign-in state and its consistency rules.
#include "kiv/auth/state.hpp"

#include <limits>

#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"

namespace kiv::auth {

using namespace kiv::json::dsl;

// An optional member is also given `or_default()` so that the array form may stop before it.

KIV_JSON_DEFINE(ActiveCredentials, "ActiveCredentials",
                field("account_id", &ActiveCredentials::account_id),
                field("email", &ActiveCredentials::email).or_default().skip_if_none(),
                field("name", &ActiveCredentials::name).or_default().skip_if_none(),
                field("access_token", &ActiveCredentials::access_token),
                field("refresh_token", &ActiveCredentials::refresh_token).or_default().skip_if_none(),
                field("expires_at", &ActiveCredentials::expires_at).or_default(),
                field("api_base", &ActiveCredentials::api_base));

// The three worker members can each be absent on their own as far as this description goes; that
// they come together or not at all is enforced by check_consistency.
KIV_JSON_DEFINE(LoginAttemptLease, "LoginAttemptLease",
                field("attempt_id", &LoginAttemptLease::attempt_id),
                field("revision", &LoginAttemptLease::revision),
                field("generation", &LoginAttemptLease::generation),
                field("attempt_expires_at_unix_ms", &LoginAttemptLease::attempt_expires_at_unix_ms).or_default(),
                field("worker_owner_id", &LoginAttemptLease::worker_owner_id).or_default().skip_if_none(),
                field("worker_id", &LoginAttemptLease::worker_id).or_default().skip_if_none(),
                field("worker_expires_at_unix_ms", &LoginAttemptLease::worker_expires_at_unix_ms).or_default().skip_if_none());

// This description reads both the completion inside the V2 record and the text of the legacy
// completion slot, so a change here affects the migration too.
KIV_JSON_DEFINE(AuthCompletionRecord, "AuthCompletionRecord",
                field("attempt_id", &AuthCompletionRecord::attempt_id),
                field("generation", &AuthCompletionRecord::generation),
                field("account_id", &AuthCompletionRecord::account_id).or_default(),
                field("session", &AuthCompletionRecord::session).or_default());

KIV_JSON_DEFINE(AuthAttemptFailure, "AuthAttemptFailure",
                field("error_code", &AuthAttemptFailure::error_code),
                field("message", &AuthAttemptFailure::message),
                field("retryable", &AuthAttemptFailure::retryable));

// The failure's own members stand beside attempt_id and generation in one object, so a member
// added to AuthAttemptFailure must not reuse either name.
KIV_JSON_DEFINE(StoredAttemptFailure, "StoredAttemptFailure",
                field("attempt_id", &StoredAttemptFailure::attempt_id),
                field("generation", &StoredAttemptFailure::generation),
                flatten(&StoredAttemptFailure::failure));

// save_auth_state writes a state through this description and parses the text again before storing
// it. A member without an entry here would be lost from the stored record.
KIV_JSON_DEFINE(AuthStateV2, "AuthStateV2",
                field("schema", &AuthStateV2::schema),
                field("revision", &AuthStateV2::revision),
                field("generation", &AuthStateV2::generation),
                field("active", &AuthStateV2::active).or_default().skip_if_none(),
                field("accounts", &AuthStateV2::accounts).or_default(),
                field("completion", &AuthStateV2::completion).or_default().skip_if_none(),
                field("login_lease", &AuthStateV2::login_lease).or_default().skip_if_none(),
                field("attempt_failure", &AuthStateV2::attempt_failure).or_default().skip_if_none(),
                field("tombstone", &AuthStateV2::tombstone).or_default());

KIV_JSON_DEFINE(Resp, "Resp",
                field("access_token", &Resp::access_token),
                field("refresh_token", &Resp::refresh_token),
                field("expires_in", &Resp::expires_in));

namespace {

// Text made only of white space counts as missing.
bool blank(std::string_view text) { return kiv::base::utf8::trim_white_space(text).empty(); }

StateViolation violation(StateRule rule, std::string message) { return {rule, std::move(message)}; }

}  // namespace

// The rules run in a fixed order and the first broken one is returned, so a state that breaks
// several reports just one. The schema comes first because the later rules are written for schema
// 2. The state is not changed, and nullopt means that every rule held.
std::optional<StateViolation> check_consistency(const AuthStateV2& state) {
  if (state.schema != 2) {
    return violation(StateRule::schema, "unsupported schema " + std::to_string(state.schema));
  }
  if (state.active) {
    const ActiveCredentials& active = *state.active;
    if (blank(active.account_id) || blank(active.api_base) || active.access_token.empty()) {
      return violation(StateRule::active_complete, "active credentials are incomplete");
    }
    // Only the ids are compared, so the active credentials and their entry in accounts may differ
    // in token or expiry without breaking this rule. Code that changes one copy has to update the
    // other itself, as store_refreshed_tokens does.
    bool listed = false;
    for (const ActiveCredentials& account : state.accounts) listed = listed || account.account_id == active.account_id;
    if (!listed) return violation(StateRule::active_in_accounts, "active account is absent from accounts");
  }
  if (state.login_lease) {
    const LoginAttemptLease& lease = *state.login_lease;
    // The generation must be equal, but the lease's revision may lag behind: at state revision 7 a
    // lease of revision 5 passes and one of revision 8 is refused. That lets a token refresh raise
    // the revision while a login is still open.
    if (blank(lease.attempt_id) || lease.generation != state.generation || lease.revision > state.revision) {
      return violation(StateRule::lease_matches, "login lease does not match the authoritative revision/generation");
    }
    // Counts how many of the three worker members are set: 0 is an unclaimed lease and 3 a claimed
    // one, while 1 or 2, such as a worker id without an expiry, is refused.
    const int claimed = int{lease.worker_owner_id.has_value()} + int{lease.worker_id.has_value()} +
                        int{lease.worker_expires_at_unix_ms.has_value()};
    if (claimed != 0 && claimed != 3) {
      return violation(StateRule::lease_worker_complete, "login lease has an incomplete worker claim");
    }
  }
  if (state.attempt_failure) {
    const StoredAttemptFailure& failure = *state.attempt_failure;
    // A failure carries no revision and is tied to the state by its generation alone, so raising
    // the generation without clearing the failure makes the state invalid.
    if (blank(failure.attempt_id) || failure.generation != state.generation) {
      return violation(StateRule::failure_matches, "attempt failure does not match the authoritative generation");
    }
  }
  return std::nullopt;
}

// Both reading and saving a record pass through here. The rule's identifier is dropped and only
// its message reaches the error.
AuthResult<Done> validate_auth_state(const AuthStateV2& state) {
  if (auto broken = check_consistency(state)) return AuthStateError::invalid(std::move(broken->message));
  return Done{};
}

// Malformed text leaves as a json::Error exception, and the consistency rules are not applied, so
// callers catch the one and run validate_auth_state for the other.
AuthStateV2 parse_auth_state(std::string_view text) { return kiv::json::read<AuthStateV2>(text); }

// Turns a lifetime in seconds into an absolute Unix time that stops at the maximum instead of
// wrapping. With now at 1000 and a lifetime of 3600 the result is 4600. An absent lifetime gives
// 0, the value store_refreshed_tokens also records when a commit names no expiry.
std::uint64_t refreshed_expires_at(const Resp& response, std::uint64_t now_unix_secs) {
  if (!response.expires_in) return 0;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now_unix_secs;
  return *response.expires_in > room ? std::numeric_limits<std::uint64_t>::max() : now_unix_secs + *response.expires_in;
}

}  // namespace kiv::auth
