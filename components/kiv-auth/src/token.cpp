// The token resolution, the refresh request and the credential coordinator.
#include "kiv/auth/token.hpp"

#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <unicode/ucnv.h>

#include "kiv/auth/managed.hpp"
#include "kiv/base/off_workers.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/status.hpp"
#include "kiv/http/url.hpp"
#include "kiv/json/codec.hpp"
#include "settings.hpp"

namespace kiv::auth {

namespace {

using Loaded = std::optional<ActiveCredentials>;

constexpr std::string_view kRefreshContext = "refresh Zembrix token";

// The mutex is created on first use and never destroyed, so work still running at process exit
// cannot meet a destroyed one. It orders the callers within this process; other processes are held
// off by the account-store lock.
base::AsyncMutex& coordinator() {
  static base::AsyncMutex* mutex = new base::AsyncMutex();
  return *mutex;
}

// One notice line, written by one call so that concurrent notices do not interleave.
void notice(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The charset parameter of a content type, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
  const std::string lowered = base::utf8::to_lower(content_type);
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  // The 8 is the length of "charset=". For `text/plain; charset="ISO-8859-1"; x=1` the lower-cased
  // rest is cut at the semicolon, trimmed and stripped of its quotes, leaving iso-8859-1.
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = base::utf8::trim_white_space(value);
  // The size test keeps a single quote character from being taken as both the opening and the
  // closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The body as UTF-8 text, read in the named charset; undecodable bytes become U+FFFD. An unknown
// charset reads as UTF-8.
std::string decode_body(const std::string& body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::utf8::lossy(body);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return base::utf8::lossy(body);
  std::unique_ptr<UConverter, void (*)(UConverter*)> guard(from, ucnv_close);
  // Reserves four output bytes for each input byte plus four, so a body of 10 bytes gets 44.
  // Should the converted text still not fit, ICU sets a failing status and the body is read as
  // UTF-8 instead.
  std::string out(body.size() * 4 + 4, '\0');
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toAlgorithmic(UCNV_UTF8, from, out.data(), static_cast<int32_t>(out.size()), body.data(),
                                            static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return base::utf8::lossy(body);
  out.resize(static_cast<std::size_t>(length));
  return base::utf8::lossy(out);
}

// Runs a blocking body on the pool of the calling worker's runtime, in place on no runtime. A body
// that throws gives "Zembrix credential worker failed: {}".
template <typename F>
boost::asio::awaitable<AuthResult<std::invoke_result_t<F&>>> run_store_task(F body) {
  using R = std::invoke_result_t<F&>;
  std::optional<std::string> failed;
  try {
    // When the body itself returns an AuthResult, the outcome is nested: the outer result tells
    // whether the body ran to its end, the inner one what the store answered. Callers check the
    // outer one first.
    R result = co_await base::run_off_workers(std::move(body));
    co_return AuthResult<R>(std::move(result));
  } catch (const boost::system::system_error& e) {
    // This handler has to stand before the one for std::exception, which would match as well and
    // turn a cancellation into a storage error.
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the caller was cancelled
    failed = e.what();
  } catch (const std::exception& e) {
    failed = e.what();
  }
  co_return AuthStateError::storage("Zembrix credential worker failed: " + *failed);
}

// The account-store lock held with the credentials loaded under it.
struct LockedLoad {
  AuthStateLock lock;
  Loaded active;
};

// The account-store lock for the coordinator's bodies: the usual wait plus the refresh limit,
// since another process may hold the lock across its refresh.
AuthResult<AuthStateLock> lock_behind_refresh() {
  // For example, a usual wait of 5 seconds and a refresh limit of 30 seconds make 35 seconds here.
  return acquire_auth_state_lock(auth_lock_wait() + token_refresh_timeout());
}

// The lock comes before the load because the load may migrate and write. On success it is handed
// over still held, and the receiver must release it or keep it for the commit; after a failed load
// it is released here.
AuthResult<LockedLoad> lock_and_load_blocking() {
  auto lock = lock_behind_refresh();
  if (!lock) return std::move(lock).error();
  auto state = load_auth_state();
  if (!state) {
    lock.value().release();
    return std::move(state).error();
  }
  return LockedLoad{std::move(lock).value(), std::move(state.value().active)};
}

// What a commit under an already held lock answers: the commit, and when it was superseded, the
// credentials read again under the same lock.
struct HeldCommit {
  // A value of true means superseded, as in store_refreshed_tokens, and only then is reloaded
  // filled.
  AuthResult<bool> committed;
  std::optional<AuthResult<Loaded>> reloaded;
};

// Holding the coordinator's permit and the account-store lock, from the load to the commit.
struct Session {
  // Members are destroyed in reverse order, so this one has to stay above the lock.
  CredentialPermit permit;
  std::optional<AuthStateLock> lock;  // released before the permit
  Loaded active;
};

// The coordinator, then the account-store lock and a load. Before the load a token that another
// holder of the permit has just resolved is answered instead (`reused`).
struct Opened {
  // open_session sets exactly one of the three members, so a caller that has ruled out the other
  // two may use the session directly.
  std::optional<Session> session;
  std::optional<std::string> reused;
  std::optional<std::string> error;
};

boost::asio::awaitable<Opened> open_session(bool reuse_fresh) {
  const std::chrono::milliseconds limit = refreshing_coordinator_wait();
  AuthResult<CredentialPermit> permit = co_await wait_for_credential_coordinator(limit);
  if (!permit) co_return Opened{std::nullopt, std::nullopt, permit.error().text()};
  // Several callers may have waited while one refreshed; looking again once the permit is held
  // spares the later ones a load and perhaps another refresh. renew_rejected_token passes false,
  // since the remembered token may be the very one that was rejected.
  if (reuse_fresh) {
    if (auto fresh = fresh_resolved_token()) co_return Opened{std::nullopt, std::move(fresh), std::nullopt};
  }
  auto body = [] { return lock_and_load_blocking(); };
  AuthResult<AuthResult<LockedLoad>> ran = co_await run_store_task(std::move(body));
  if (!ran) co_return Opened{std::nullopt, std::nullopt, ran.error().text()};
  AuthResult<LockedLoad> loaded = std::move(ran).value();
  if (!loaded) co_return Opened{std::nullopt, std::nullopt, loaded.error().text()};
  Session session{std::move(permit).value(), std::move(loaded.value().lock), std::move(loaded.value().active)};
  co_return Opened{std::move(session), std::nullopt, std::nullopt};
}

// The expected basis comes from the credentials the refresh was sent with, not from a new read, so
// a change made during the request shows up as superseded at the commit.
TokenRefreshCommit make_commit(const ActiveCredentials& basis, const Resp& response) {
  TokenRefreshCommit commit;
  commit.expected = refresh_basis(basis);
  commit.access_token = response.access_token;
  commit.refresh_token = response.refresh_token;
  commit.api_base = basis.api_base;
  if (response.expires_in) commit.expires_at = refreshed_expires_at(response, unix_time_secs(credential_clock()));
  return commit;
}

// Commits under the session's lock; the body owns the lock and releases it when done, so a
// waiter that gives up never leaves the store unlocked under a running commit.
boost::asio::awaitable<AuthResult<HeldCommit>> commit_in_session(Session& session, TokenRefreshCommit commit) {
  auto body = [lock = std::move(*session.lock), commit = std::move(commit)]() mutable {
    HeldCommit out{store_refreshed_tokens(commit), std::nullopt};
    // The reload takes place before the lock is released, so no other holder of the lock can
    // change the store between the failed comparison and this read.
    if (out.committed.ok() && out.committed.value()) {
      auto state = load_auth_state();
      out.reloaded = state ? AuthResult<Loaded>(std::move(state.value().active)) : AuthResult<Loaded>(std::move(state).error());
    }
    lock.release();
    return out;
  };
  // Moving the lock out left the optional still engaged around a moved-from lock; the reset makes
  // it empty.
  session.lock.reset();
  AuthResult<HeldCommit> ran = co_await run_store_task(std::move(body));
  // Runs after a failed commit too, since the remembered token may have been replaced. The permit
  // is still held here, so the next waiter in open_session does not pick up the old token.
  forget_resolved_token();
  co_return ran;
}

// The refresh and commit of a session's credentials, which have a refresh token.
struct Refreshed {
  // renewed and superseded_to come with a token, refresh_failed and commit_failed with an error
  // text, and no_account with neither.
  enum class Kind { renewed, superseded_to, no_account, refresh_failed, commit_failed };
  Kind kind;
  std::string token;
  std::string error;
};

// The permit and the account-store lock stay held during the network request, so another process
// that honours the lock cannot use the same refresh token meanwhile. The session must hold its
// lock, which passes to the commit, and is empty afterwards if the request succeeded.
boost::asio::awaitable<Refreshed> refresh_in_session(Session& session) {
  const ActiveCredentials& creds = *session.active;
  std::string base_url = creds.api_base;
  std::string refresh_token = *creds.refresh_token;
  base::Outcome<Resp> answer = co_await refresh_managed_token(std::move(base_url), std::move(refresh_token));
  if (!answer) co_return Refreshed{Refreshed::Kind::refresh_failed, {}, answer.error()};
  TokenRefreshCommit commit = make_commit(creds, answer.value());
  AuthResult<HeldCommit> ran = co_await commit_in_session(session, std::move(commit));
  if (!ran) co_return Refreshed{Refreshed::Kind::commit_failed, {}, ran.error().text()};
  HeldCommit& held = ran.value();
  if (!held.committed) co_return Refreshed{Refreshed::Kind::commit_failed, {}, held.committed.error().text()};
  if (!held.committed.value()) co_return Refreshed{Refreshed::Kind::renewed, answer.value().access_token, {}};
  // Superseded: another writer changed the store meanwhile; its active account's token answers.
  if (held.reloaded && held.reloaded->ok() && held.reloaded->value()) {
    co_return Refreshed{Refreshed::Kind::superseded_to, held.reloaded->value()->access_token, {}};
  }
  co_return Refreshed{Refreshed::Kind::no_account, {}, {}};
}

}  // namespace

std::chrono::milliseconds token_refresh_timeout() {
  return detail::milliseconds_setting("KIV_AUTH_REFRESH_TIMEOUT_MS", kTokenRefreshTimeout);
}

// The permit's holder may be in the middle of a refresh, so waiters allow for its full limit on
// top of the usual wait. With less they could time out behind a slow refresh that still succeeds.
std::chrono::milliseconds refreshing_coordinator_wait() { return kCoordinatorWait + token_refresh_timeout(); }

// Only asks the token endpoint and stores nothing; committing the answer is the caller's part.
// Transport errors, unsuccessful statuses and unreadable answers come back as a text in the
// Outcome.
boost::asio::awaitable<base::Outcome<Resp>> refresh_managed_token(std::string base_url, std::string refresh_token) {
  using R = base::Outcome<Resp>;
  const std::string endpoint = without_trailing_slashes(base_url) + "/connect/token";
  // Tested before a client or request exists, so a refused endpoint never receives the refresh
  // token. The message names only the host and not the whole address.
  if (!http::credential_may_travel(endpoint)) {
    co_return R::failure(fmt::format("refusing to send the Zembrix refresh token over plain http to {} (use https)",
                                     base::utf8::excerpt(http::url_host(endpoint))));
  }
  const std::chrono::milliseconds limit = token_refresh_timeout();
  std::optional<http::Client> client;
  try {
    client.emplace(http::ClientOptions{.total_timeout = limit});
  } catch (const std::exception& e) {
    co_return R::failure(fmt::format("build Zembrix token client: {}", e.what()));
  }
  http::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.body = http::BytesBody{encode_form_body({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}),
                                 "application/x-www-form-urlencoded"};
  // A redirect would carry the refresh token in its body to wherever it points.
  request.max_redirects = 0;
  http::Response response;
  std::optional<std::string> failed;
  try {
    response = co_await client->send(std::move(request));
  } catch (const http::Error& e) {
    if (e.is_timeout()) {
      failed = fmt::format("{} timed out after {}ms", kRefreshContext, limit.count());
    } else if (e.kind() == http::ErrorKind::body) {
      failed = fmt::format("read Zembrix token response: {}", e.what());
    } else {
      failed = fmt::format("{}: {}", kRefreshContext, e.what());
    }
  }
  if (failed) co_return R::failure(std::move(*failed));
  const std::string body = decode_body(response.body, response.headers.get("content-type").value_or(""));
  // The status is judged before the body is parsed, so an error page is reported with its status
  // and an excerpt instead of as a JSON error.
  if (!response.is_success()) {
    co_return R::failure(
        fmt::format("{}: HTTP {}: {}", kRefreshContext, http::status_line(response.status), base::utf8::excerpt(body)));
  }
  try {
    co_return R::success(json::read<Resp>(body));
  } catch (const std::exception& e) {
    failed = fmt::format("parse Zembrix token response: {}", e.what());
  }
  co_return R::failure(std::move(*failed));
}

boost::asio::awaitable<AuthResult<CredentialPermit>> wait_for_credential_coordinator(std::chrono::milliseconds limit) {
  base::AsyncMutex& mutex = coordinator();
  // A free coordinator is taken without starting a timer. This attempt is also the only one made
  // when the limit is zero or negative.
  if (auto free = mutex.try_lock()) co_return std::move(*free);
  const auto timed_out = [&] {
    return AuthStateError::timeout(fmt::format(
        "timed out waiting for the in-process Zembrix credential coordinator after {}ms", limit.count()));
  };
  if (limit <= std::chrono::milliseconds::zero()) co_return timed_out();
  // A limit beyond any real wait never fires.
  if (limit >= std::chrono::hours(24 * 365 * 100)) co_return co_await mutex.lock();
  // Stays empty when the timeout fires, which becomes the timeout error after the try block. Other
  // exceptions, such as a cancellation, pass through to the caller.
  std::optional<CredentialPermit> permit;
  try {
    auto wait = mutex.lock();
    permit.emplace(co_await base::with_timeout(std::move(wait), limit));
  } catch (const base::TimeoutError&) {
  }
  if (!permit) co_return timed_out();
  co_return std::move(*permit);
}

// The lock is given up before the return, so the result is a snapshot that another process may
// change at once. A later commit must therefore carry the basis it started from.
AuthResult<std::optional<ActiveCredentials>> load_credentials_blocking() {
  auto loaded = lock_and_load_blocking();
  if (!loaded) return std::move(loaded).error();
  loaded.value().lock.release();
  return std::move(loaded.value().active);
}

// Takes the lock anew, for a refresh that was made without holding it. The load, comparison and
// save all happen inside the one call under that lock.
AuthResult<bool> commit_refreshed_credentials_blocking(TokenRefreshCommit commit) {
  auto lock = lock_behind_refresh();
  if (!lock) return std::move(lock).error();
  auto committed = store_refreshed_tokens(commit);
  lock.value().release();
  return committed;
}

boost::asio::awaitable<base::Outcome<std::optional<ActiveCredentials>>> load_active_credentials() {
  using R = base::Outcome<Loaded>;
  AuthResult<CredentialPermit> permit = co_await wait_for_credential_coordinator(refreshing_coordinator_wait());
  if (!permit) co_return R::failure(permit.error().text());
  auto body = [] { return load_credentials_blocking(); };
  AuthResult<AuthResult<Loaded>> ran = co_await run_store_task(std::move(body));
  // The permit is returned before the results are examined, so both failure paths leave the
  // coordinator free.
  permit.value().unlock();
  if (!ran) co_return R::failure(ran.error().text());
  if (!ran.value()) co_return R::failure(ran.value().error().text());
  co_return R::success(std::move(ran.value().value()));
}

// Serves a refresh made outside a session: nothing is held between the caller's load and this
// call, and the basis is what reveals a change in between. A successful true means superseded.
boost::asio::awaitable<base::Outcome<bool>> commit_token_refresh(RefreshBasis basis, Resp response,
                                                                 std::string api_base) {
  using R = base::Outcome<bool>;
  TokenRefreshCommit commit;
  commit.expected = std::move(basis);
  commit.access_token = response.access_token;
  commit.refresh_token = response.refresh_token;
  commit.api_base = std::move(api_base);
  // The expiry is computed before the wait for the coordinator. That wait can last as long as a
  // whole refresh and would otherwise be added to the token's lifetime.
  if (response.expires_in) commit.expires_at = refreshed_expires_at(response, unix_time_secs(credential_clock()));
  AuthResult<CredentialPermit> permit = co_await wait_for_credential_coordinator(refreshing_coordinator_wait());
  if (!permit) {
    // Although nothing was committed, the caller's refresh has succeeded and the remembered older
    // token may no longer be accepted, so it is dropped here as well.
    forget_resolved_token();
    co_return R::failure(permit.error().text());
  }
  auto body = [commit = std::move(commit)]() mutable { return commit_refreshed_credentials_blocking(std::move(commit)); };
  AuthResult<AuthResult<bool>> ran = co_await run_store_task(std::move(body));
  permit.value().unlock();
  forget_resolved_token();
  if (!ran) co_return R::failure(ran.error().text());
  if (!ran.value()) co_return R::failure(ran.value().error().text());
  co_return R::success(ran.value().value());
}

// Tries the cheapest source first: the override, the remembered token, then the store, and a
// network refresh only for a token inside the expiry margin. When something fails it prefers a
// token that may be stale to none; nullopt means there is none to offer.
boost::asio::awaitable<std::optional<std::string>> resolve_managed_access_token() {
  if (auto token = managed_access_token_override()) co_return token;
  // Needs no permit, so callers do not queue behind a running refresh while the remembered token
  // is fresh.
  if (auto fresh = fresh_resolved_token()) co_return fresh;

  Opened opened = co_await open_session(true);
  if (opened.reused) co_return std::move(opened.reused);
  if (opened.error) {
    if (auto last = last_resolved_token()) {
      notice(fmt::format("kiv-auth: credential store unreadable ({}); using the last token this process resolved. If "
                         "requests start failing with 401, re-run `kiv auth login`.\n",
                         *opened.error));
      co_return last;
    }
    notice(fmt::format("kiv-auth: cannot read Zembrix credentials ({})\n", *opened.error));
    co_return std::nullopt;
  }
  Session& session = *opened.session;
  if (!session.active) co_return std::nullopt;
  const ActiveCredentials& creds = *session.active;
  const std::string stored = creds.access_token;
  if (outside_expiry_margin(creds.expires_at, unix_time_secs(credential_clock()))) {
    // Only a token outside the margin is remembered. One renewed below is returned without being
    // remembered, and the next call reads it from the store and can remember it here.
    remember_resolved_token(stored, creds.expires_at);
    co_return stored;
  }
  // Without a refresh token the stored one is returned even near or past its expiry, leaving the
  // decision to the server.
  if (!creds.refresh_token) co_return stored;

  Refreshed refreshed = co_await refresh_in_session(session);
  // The refresh was made ahead of need and the stored token may still work, so both failures
  // return it with a notice. renew_rejected_token reports the same failures as errors, because its
  // token has already been refused.
  switch (refreshed.kind) {
    case Refreshed::Kind::refresh_failed:
      notice(fmt::format("kiv-auth: proactive Zembrix token refresh failed; using stored token (it may 401 \xE2\x80\x94 "
                         "re-run `kiv auth login`) ({})\n",
                         refreshed.error));
      co_return stored;
    case Refreshed::Kind::commit_failed:
      notice(fmt::format("kiv-auth: refreshed Zembrix token could not be committed; using current token ({})\n",
                         refreshed.error));
      co_return stored;
    case Refreshed::Kind::renewed:
    case Refreshed::Kind::superseded_to:
      co_return std::move(refreshed.token);
    case Refreshed::Kind::no_account:
      break;
  }
  co_return std::nullopt;
}

// The stored expiry is not consulted, since it says nothing once a token has been refused.
// Comparing the stored token with the refused one lets several callers refused with the same token
// share one refresh: the first renews it, and the later ones find a different token in the store.
boost::asio::awaitable<TokenRenewal> renew_rejected_token(std::string rejected) {
  using K = TokenRenewal::Kind;
  Opened opened = co_await open_session(false);
  if (opened.error) co_return TokenRenewal{K::unreadable, {}, std::move(*opened.error)};
  Session& session = *opened.session;
  if (!session.active) co_return TokenRenewal{K::no_account, {}, {}};
  // Another refresh came first: its token is the answer.
  if (session.active->access_token != rejected) co_return TokenRenewal{K::renewed, session.active->access_token, {}};
  // Comes after the comparison, so a token replaced by another writer still answers when no
  // refresh token is stored.
  if (!session.active->refresh_token) co_return TokenRenewal{K::no_refresh_token, {}, {}};
  Refreshed refreshed = co_await refresh_in_session(session);
  switch (refreshed.kind) {
    case Refreshed::Kind::renewed:
    case Refreshed::Kind::superseded_to:
      co_return TokenRenewal{K::renewed, std::move(refreshed.token), {}};
    case Refreshed::Kind::refresh_failed:
      co_return TokenRenewal{K::refresh_failed, {}, std::move(refreshed.error)};
    case Refreshed::Kind::commit_failed:
      co_return TokenRenewal{K::commit_failed, {}, std::move(refreshed.error)};
    case Refreshed::Kind::no_account:
      break;
  }
  co_return TokenRenewal{K::no_account, {}, {}};
}

}  // namespace kiv::auth
