// The access token of the hosted account: which token a request sends, and keeping it fresh.
//
// `resolve_managed_access_token` answers, in this order: ZEMBRIX_ACCESS_TOKEN when it counts; the
// remembered token while fresh (managed.hpp); the stored token, when it is outside the expiry
// margin (remembered then) or cannot be refreshed (no refresh token); the refreshed token, after
// a refresh at "{api_base}/connect/token" and its compare-and-swap commit; none when nobody is
// signed in. It never fails: a store that cannot be read falls back to the last token this
// process resolved, a failed refresh or commit to the stored token, each with a notice on
// standard error ("kiv-auth: ..." lines, each written whole by one call). A failed refresh is
// not retried until the next resolution.
//
// One refresh at a time. Every load and commit of the account store passes the credential
// coordinator, a process-wide single-permit lock (`wait_for_credential_coordinator`). A
// resolution that may refresh holds the permit and the account-store lock (lock.hpp, all
// processes of the user) from its load through the token request to its commit, so a second
// resolution, in this process or another, waits and then loads the token the first one stored
// instead of sending the same refresh token again (a rotating refresh token would be spent and
// the login revoked). Every wait for the permit is `kCoordinatorWait` plus the refresh limit, so
// it outlasts one refresh. `renew_rejected_token`, for a request the hosted service refused, takes
// the same road and refreshes only when the stored token is still the one refused.
//
// The refresh token travels only over https, or plain http to a loopback host; any other base is
// refused, naming its host, before anything is sent. Redirects are not followed.
//
// Lock order: the coordinator (in-process, async), then the account-store lock (taken on the
// blocking pool). Store work runs on the blocking pool of the calling worker's runtime (in place
// when the caller runs on none); a task whose waiter gives up runs to its end and releases the
// lock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv/auth/error.hpp"
#include "kiv/auth/lock.hpp"
#include "kiv/auth/state.hpp"
#include "kiv/auth/store.hpp"
#include "kiv/base/outcome.hpp"
#include "kiv/base/sync.hpp"

namespace kiv::auth {

// The refresh request's whole limit: connection, request and response body.
inline constexpr std::chrono::milliseconds kTokenRefreshTimeout{30'000};
// The longest wait for the coordinator's permit held by one load or commit.
inline constexpr std::chrono::milliseconds kCoordinatorWait{30'000};

// KIV_AUTH_REFRESH_TIMEOUT_MS when a positive whole number, else 30 s.
std::chrono::milliseconds token_refresh_timeout();
// Every wait for the coordinator: `kCoordinatorWait` plus the refresh limit, so that it outlasts
// a refresh that another holder of the permit has in flight.
std::chrono::milliseconds refreshing_coordinator_wait();

// POST "{base without trailing slashes}/connect/token" with the form grant_type=refresh_token and
// the refresh token (content type application/x-www-form-urlencoded, no authentication header),
// on a client of its own limited to `token_refresh_timeout()`. Errors, in the order they can
// arise: "refusing to send the Zembrix refresh token over plain http to {host} (use https)";
// "build Zembrix token client: {}"; "refresh Zembrix token timed out after {ms}ms";
// "refresh Zembrix token: {}"; "read Zembrix token response: {}"; "refresh Zembrix token: HTTP
// {code} {phrase}: {whole body}"; "parse Zembrix token response: {}". The body is read in the
// charset its content type names (UTF-8 when none), undecodable bytes replaced.
boost::asio::awaitable<base::Outcome<Resp>> refresh_managed_token(std::string base_url, std::string refresh_token);

// The coordinator's permit; released when dropped.
using CredentialPermit = base::AsyncMutex::Guard;

// Waits up to `limit` (a free permit is taken even with a zero limit). Fails with `timeout`
// "timed out waiting for the in-process Zembrix credential coordinator after {ms}ms".
boost::asio::awaitable<AuthResult<CredentialPermit>> wait_for_credential_coordinator(std::chrono::milliseconds limit);

// The blocking bodies, each run once on the blocking pool. Their wait for the account-store lock is
// `auth_lock_wait()` plus the refresh limit (another process may hold it across a refresh).
// Takes the account-store lock, loads the state and keeps its active credentials, releases the
// lock (unlock, then close) on every path.
AuthResult<std::optional<ActiveCredentials>> load_credentials_blocking();
// Takes the lock, commits (`store_refreshed_tokens`: true when superseded), releases the lock.
AuthResult<bool> commit_refreshed_credentials_blocking(TokenRefreshCommit commit);

// The store's active credentials (none: nobody signed in) after the coordinator and the load
// body. Errors: the coordinator's and the store's texts; a body that failed as
// "Zembrix credential worker failed: {}".
boost::asio::awaitable<base::Outcome<std::optional<ActiveCredentials>>> load_active_credentials();

// Commits a refresh that started from `basis`: `expires_at` is computed now from `expires_in`
// (saturating; absent when the answer gave none), then the coordinator and the commit body.
// Answers whether it was superseded. The remembered token is forgotten whatever the outcome.
boost::asio::awaitable<base::Outcome<bool>> commit_token_refresh(RefreshBasis basis, Resp response,
                                                                 std::string api_base);

// See the file comment.
boost::asio::awaitable<std::optional<std::string>> resolve_managed_access_token();

// The answer to a token the hosted service refused.
struct TokenRenewal {
  enum class Kind {
    renewed,           // `token` is the one to retry with (refreshed now, or by another first)
    no_account,        // nobody is signed in (also after a superseded commit)
    unreadable,        // the store could not be read: `error`
    no_refresh_token,  // the stored account has none
    refresh_failed,    // the token request failed: `error`
    commit_failed,     // the new tokens could not be committed: `error`
  };
  Kind kind = Kind::no_account;
  std::string token;
  std::string error;

  bool operator==(const TokenRenewal&) const = default;
};

// After the hosted service refused `rejected`: under the coordinator and the account-store lock,
// a stored token other than `rejected` is answered as it is (another refresh came first);
// otherwise the stored refresh token is exchanged and committed. Writes no notice.
boost::asio::awaitable<TokenRenewal> renew_rejected_token(std::string rejected);

}  // namespace kiv::auth
