/*
 * Sends one model request to the hosted service and folds the event-stream reply into a single
 * ProviderResponse. send_proprietary_request picks the credential and the base, then goes through
 * call_managed_inference, which wraps managed_call and turns its thrown InferenceError into a
 * value. The HTTP status kept inside that error decides whether refreshed_token is asked for a new
 * token and the call is made a second time. The only state that outlives a call here is the
 * organisation cache, keyed by base and token, which managed_call fills before its first chat
 * request.
 */
#include "remote/hosted.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "kiv/base/off_workers.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "kiv/inference/records/credentials.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/json/value.hpp"
#include "protocol/openai_responses.hpp"
#include "remote/request_helpers.hpp"

namespace kiv::inference {

namespace {

// Used by explain_missing_credential when its second look finds a usable credential although the
// request itself had just come up without one.
constexpr std::string_view kReloginSoon =
    "the credential read failed but the store now reports an active session \xE2\x80\x94 retry the request";

// The first `n` characters of a text (whole UTF-8 sequences).
std::string first_chars(std::string_view text, std::size_t n) {
  // The lead byte gives the sequence length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three,
  // 11110xxx four. A stray continuation byte counts as one character of one byte, so the loop
  // moves forward on malformed text too. For "é!" and n = 1, the first byte 0xC3 shifted right by
  // 5 is 6, so i becomes 2 and the whole "é" is kept.
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The cap matters when the text ends inside a sequence: a lone 0xE2 as last byte claims three
    // bytes, and i must not pass the end.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

void notice(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

// Throws InferenceError on failure.
boost::asio::awaitable<ProviderResponse> managed_call(std::string base_in, std::string token,
                                                      const RemoteBackend& backend, const ProviderRequest& request) {
  const std::string base(without_trailing_slashes(base_in));
  // This check comes before the organisation lookup because that request already carries the
  // token.
  if (!credential_may_travel(base + "/")) throw plain_http_credential_error(base + "/");

  // A hit skips both lookups below. No lock is held across the awaits, so two calls that miss
  // together both do the lookup, and the later insert replaces the earlier one.
  auto ids = ManagedOrgCache::global().find(base, token);
  if (!ids) {
    http::Request lookup = http::get(fmt::format("{}/api/v1/organizations/me", base));
    lookup.headers.add("authorization", bearer(token));
    http::Response reply;
    std::optional<InferenceError> failed;
    try {
      auto op = backend.client.send(std::move(lookup));
      reply = co_await std::move(op);
    } catch (const http::Error& e) {
      failed = format_api_error(backend.notice(), "Zembrix org lookup", e);
    }
    if (failed) throw std::move(*failed);
    // The status travels with the error, so a 401 or 403 from this lookup leads to a token refresh
    // just as one from the chat request does.
    if (!reply.is_success()) {
      throw InferenceError::inference_failed(
          fmt::format("Zembrix org lookup failed: HTTP {}: {}", reply.status, base::utf8::excerpt(reply.body)),
          static_cast<std::uint16_t>(reply.status));
    }
    json::Value org;
    try {
      org = json::parse(reply.body);
    } catch (const std::exception& e) {
      throw InferenceError::inference_failed(fmt::format("parse Zembrix org: {}", redact_secrets(e.what())));
    }
    // The second spelling is tried only when the first key is absent. A first key that is present
    // but not a string ends in the error below.
    const json::Value* member = org.find("organizationId");
    if (member == nullptr) member = org.find("OrganizationId");
    if (member == nullptr || !member->is_string()) {
      throw InferenceError::inference_failed(
          "Zembrix org response has no organizationId \xE2\x80\x94 the signed-in account has no workspace yet (sign "
          "in via KIV Host.app or the web to finish onboarding)");
    }
    std::string org_id = member->as_string();

    // This value stands unless the session reply is a success and holds a string at account.email.
    // It goes into the request body, while the organisation id goes into the URL.
    std::string user_id = "kiv";
    http::Request session = http::get(fmt::format("{}/connect/session", base));
    session.headers.add("authorization", bearer(token));
    try {
      auto op = backend.client.send(std::move(session));
      http::Response s = co_await std::move(op);
      if (s.is_success()) {
        const json::Value doc = json::parse(s.body);
        if (const json::Value* account = doc.find("account"); account && account->is_object()) {
          if (const json::Value* email = account->find("email"); email && email->is_string()) {
            user_id = email->as_string();
          }
        }
      }
    } catch (const std::exception&) {
      // The session lookup is a courtesy: any failure leaves the default user id.
    }
    // Reached only once an organisation id was found, so a failed lookup is never cached and the
    // next call asks again. The pair is stored whichever user id came out.
    ids = std::pair{std::move(org_id), std::move(user_id)};
    ManagedOrgCache::global().insert(base, token, *ids);
  }

  auto input = build_hosted_responses_input(request.system, request.messages);
  if (input.empty()) throw InferenceError::inference_failed("Zembrix inference: empty prompt");
  http::Request chat;
  chat.method = "POST";
  chat.url = fmt::format("{}/api/v1/orgs/{}/inference/responses", base, ids->first);
  chat.headers.add("authorization", bearer(token));
  chat.headers.add("content-type", "application/json");
  chat.headers.add("accept", "text/event-stream");
  chat.body = http::JsonBody{
      build_hosted_responses_body(ids->second, std::move(input), request.max_tokens, request.tools, request.model)};
  // Two separate limits apply: one for the wait until the response head, one for reading the body.
  // The timeout messages below name the one that ran out.
  chat.head_timeout = backend.settings.hosted_send_timeout;
  chat.body_timeout = backend.settings.hosted_body_timeout;
  chat.max_body_bytes = backend.settings.max_response_bytes;

  // The cast drops the fraction, so 1500 ms is reported as 1s.
  const auto secs = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  http::Response reply;
  std::optional<InferenceError> failed;
  try {
    auto op = backend.client.send(std::move(chat));
    reply = co_await std::move(op);
  } catch (const http::Error& e) {
    // A non-zero status means the head had arrived and the body was slow; zero means no response
    // had started. Timeouts are tested before the error kind so that a slow body is reported as a
    // timeout and not as a read failure.
    if (e.is_timeout()) {
      failed = InferenceError::inference_failed(
          e.status() != 0 ? fmt::format("Zembrix chat body read timed out ({}s)", secs(backend.settings.hosted_body_timeout))
                          : fmt::format("Zembrix chat request timed out ({}s)", secs(backend.settings.hosted_send_timeout)));
    } else if (e.kind() == http::ErrorKind::body) {
      failed = InferenceError::inference_failed(fmt::format("Zembrix chat read body: {}", redact_secrets(e)));
    } else {
      failed = format_api_error(backend.notice(), "Zembrix chat HTTP error", e);
    }
  }
  if (failed) throw std::move(*failed);
  // Here too the status is passed on, since token_refused looks at nothing else.
  if (!reply.is_success()) {
    throw InferenceError::inference_failed(fmt::format("Zembrix chat failed: HTTP {}: {}",
                                                       reply.status, base::utf8::excerpt(reply.body)),
                                           static_cast<std::uint16_t>(reply.status));
  }

  // The body is complete by now, so the events are replayed in one pass. Error and completion are
  // noted on the side while each event still reaches the accumulator; with several error events
  // the last message wins.
  StreamAccumulator accumulator;
  bool completed = false;
  std::optional<std::string> error;
  for (auto& event : parse_sse_body(reply.body)) {
    if (std::holds_alternative<CompletedEvent>(event)) completed = true;
    if (const auto* e = std::get_if<ErrorEvent>(&event)) error = e->message;
    apply_stream_event(accumulator, event);
  }
  StreamedResponse streamed = finish_stream(std::move(accumulator));
  // The order sets which failure is reported: the service's own error first, then a stream that
  // stopped early, then an empty answer. Without the completion check, a cut-off stream with some
  // text would pass for a full reply.
  if (error) throw InferenceError::inference_failed(*error);
  if (!completed) throw InferenceError::inference_failed("managed inference stream ended without response.completed");
  // Tool calls without text are a valid answer. Only when both are empty does the call fail, with
  // at most 600 characters of the raw body in the message.
  if (streamed.text.empty() && streamed.tool_calls.empty()) {
    throw InferenceError::inference_failed(
        fmt::format("Zembrix inference returned no content (HTTP {}); raw response: {}", reply.status,
                    first_chars(base::utf8::trim_white_space(reply.body), 600)));
  }
  ProviderResponse out;
  out.usage = streamed.usage;
  out.text = std::move(streamed.text);
  out.tool_calls = std::move(streamed.tool_calls);
  out.finish_reason = std::move(streamed.finish_reason);
  out.provider_output_items = std::move(streamed.provider_output_items);
  co_return out;
}

// The one reactive refresh; nullopt when there is nothing to retry with (the first error stands).
// The account provider joins a refresh already in flight instead of sending the refresh token a
// second time.
boost::asio::awaitable<std::optional<std::string>> refreshed_token(const RemoteBackend& backend,
                                                                   std::string rejected) {
  // A token from the environment takes the account out of play, so there is nothing to renew and
  // the refusal goes back to the caller.
  if (env_credential("ZEMBRIX_ACCESS_TOKEN")) co_return std::nullopt;
  AccountProvider* account = backend.accounts.account.get();
  if (account == nullptr) co_return std::nullopt;
  TokenRenewal renewal = co_await account->renew_rejected_token(std::move(rejected));
  // Only a renewed token returns from inside the switch. The other outcomes break to the shared
  // nullopt at the end, each with a notice on stderr except no_account, which is silent.
  switch (renewal.kind) {
    case TokenRenewal::Kind::renewed:
      co_return std::move(renewal.token);
    case TokenRenewal::Kind::no_account:
      break;
    case TokenRenewal::Kind::unreadable:
      notice(fmt::format("kiv-auth: reactive Zembrix refresh cannot read credentials ({})", renewal.error));
      break;
    case TokenRenewal::Kind::no_refresh_token:
      notice("kiv-auth: reactive Zembrix refresh: no refresh token stored \xE2\x80\x94 run `kiv auth login`");
      break;
    case TokenRenewal::Kind::refresh_failed:
      notice(fmt::format(
          "kiv-auth: reactive Zembrix token refresh failed (401 will surface) \xE2\x80\x94 re-run `kiv auth login` ({})",
          renewal.error));
      break;
    case TokenRenewal::Kind::commit_failed:
      notice(fmt::format("kiv-auth: reactive Zembrix refresh commit failed (401 will surface) ({})", renewal.error));
      break;
  }
  co_return std::nullopt;
}

// A refusal of the token itself: the hosted service answered 401 or 403.
bool token_refused(const InferenceError& error) {
  // Errors without an HTTP status, such as timeouts or an empty prompt, never count as a refusal
  // and so never trigger a refresh.
  const auto status = error.status();
  return status && (*status == 401 || *status == 403);
}

}  // namespace

std::vector<ProviderStreamEvent> parse_sse_body(std::string_view body) {
  std::vector<ProviderStreamEvent> out;
  std::string name;
  std::string data;
  bool has_data = false;
  // Ends one event. The fields are cleared even when nothing is handed on, so data without a name
  // cannot leak into the event that follows.
  auto dispatch = [&] {
    if (!name.empty() && has_data && !data.empty()) {
      for (auto& e : parse_responses_stream_event(name, data)) out.push_back(std::move(e));
    }
    name.clear();
    data.clear();
    has_data = false;
  };
  std::size_t i = 0;
  // The bound includes body.size(): after a final line end, i equals the size, substr gives an
  // empty line, and the loop leaves through `last`.
  while (i <= body.size()) {
    // One line, ended by CRLF, LF or CR (or the end of the body).
    std::size_t end = body.find_first_of("\r\n", i);
    const bool last = end == std::string_view::npos;
    if (last) end = body.size();
    const std::string_view line = body.substr(i, end - i);
    if (line.empty()) {
      dispatch();
    } else if (line.starts_with("event:")) {
      name = std::string(base::utf8::trim_white_space(line.substr(6)));
    } else if (line.starts_with("data:")) {
      // has_data, not the content of data, decides on the joining newline: "data: a" then "data:
      // b" gives "a\nb", and an empty "data:" before "data: x" gives "\nx". Lines with other
      // prefixes are ignored.
      if (has_data) data += '\n';
      data += base::utf8::trim_white_space(line.substr(5));
      has_data = true;
    }
    if (last) break;
    // CRLF must be skipped as one line end. If only the CR were skipped, the LF would read as a
    // blank line and end the event after its first line.
    i = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);
  }
  // Hands on a last event that no blank line closed. After a closing blank line the fields are
  // already clear and this does nothing.
  dispatch();
  return out;
}

// Returns a copy made under the lock, so the result stays valid if another thread replaces or
// clears the entry.
std::optional<std::pair<std::string, std::string>> ManagedOrgCache::find(const std::string& base,
                                                                         const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({base, token});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ManagedOrgCache::insert(const std::string& base, const std::string& token,
                             std::pair<std::string, std::string> ids) {
  std::lock_guard lock(mu_);
  entries_[{base, token}] = std::move(ids);
}

void ManagedOrgCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Allocated once and never deleted, so no destructor runs at process exit while another thread may
// still use the cache. The language makes the first initialisation thread-safe.
ManagedOrgCache& ManagedOrgCache::global() {
  static ManagedOrgCache* cache = new ManagedOrgCache();
  return *cache;
}

// backend and request are held by reference across suspensions, so the caller must keep both alive
// until the awaitable finishes. base and token are owned by the coroutine.
boost::asio::awaitable<ProtocolResult<ProviderResponse>> call_managed_inference(std::string base, std::string token,
                                                                                const RemoteBackend& backend,
                                                                                const ProviderRequest& request) {
  std::optional<InferenceError> failed;
  try {
    auto op = managed_call(std::move(base), std::move(token), backend, request);
    co_return co_await std::move(op);
  } catch (InferenceError& e) {
    failed = std::move(e);
  }
  // Reached only through the handler above, so `failed` is set.
  co_return std::move(*failed);
}

// Reads the credential state afresh, after token resolution has already failed. A credential that
// turns up now therefore yields the advice to retry instead of a sign-in message.
boost::asio::awaitable<std::string> explain_missing_credential(const RemoteBackend& backend) {
  if (env_credential("ZEMBRIX_ACCESS_TOKEN")) co_return std::string(kReloginSoon);
  AccountProvider* account = backend.accounts.account.get();
  if (account == nullptr) co_return "no account is signed in. Run `kiv auth login`";
  auto loaded = co_await account->load_active_credentials();
  // A store that cannot be read is kept apart from a store without an account, since signing in
  // again would not cure a locked keychain.
  if (!loaded.ok()) {
    co_return fmt::format(
        "the credential store could not be read ({}). This is not a sign-out \xE2\x80\x94 on macOS it usually means a "
        "keychain prompt is waiting, or the helper timed out. Unlock the login keychain and retry before "
        "re-authenticating",
        loaded.error());
  }
  if (!loaded.value()) co_return "no account is signed in. Run `kiv auth login`";
  // A credential without an expiry time counts as active. One inside the expiry margin is treated
  // as expired even if its last seconds have not run out.
  if (const auto expires = loaded.value()->expires_at;
      expires && !auth::outside_expiry_margin(*expires, unix_time_secs(*backend.clock))) {
    co_return fmt::format(
        "the Zembrix token expired at unix {} and could not be refreshed. Re-authenticate with `kiv auth login`; a "
        "job longer than the remaining token lifetime will fail partway unless it is resumable",
        *expires);
  }
  co_return std::string(kReloginSoon);
}

boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_proprietary_request(const ProviderRequest& request,
                                                                                  const ModelSchema& model,
                                                                                  std::string endpoint,
                                                                                  const RemoteBackend& backend) {
  // model.source must hold a ProprietarySource; std::get throws otherwise.
  const auto& source = std::get<ProprietarySource>(model.source);
  std::optional<std::string> token;
  std::string variable;
  if (std::holds_alternative<OAuth2Pkce>(source.auth)) {
    // Both the model and its source must name the hosted provider, or an account token would be
    // fetched for a model that belongs to someone else.
    if (!base::utf8::equals_ignore_ascii_case(model.provider, kHostedProvider) ||
        !base::utf8::equals_ignore_ascii_case(source.provider, kHostedProvider)) {
      co_return InferenceError::inference_failed(fmt::format(
          "OAuth2 PKCE credentials are supported only for provider 'zembrix'; refusing model {} from proprietary "
          "provider {}",
          model.id, base::utf8::quoted_excerpt(source.provider)));
    }
    token = co_await resolve_managed_access_token(backend.accounts.account.get());
    // The signed-in account's own base, unless the override names one.
    if (std::shared_ptr<AccountProvider> account = backend.accounts.account) {
      // The lambda holds its own shared_ptr, so the provider stays alive while api_base runs on
      // another thread. With an account provider present, the result replaces the endpoint passed
      // in.
      auto ask = [account] { return account->api_base(); };
      endpoint = co_await base::run_off_workers(std::move(ask));
    }
  } else {
    variable = std::holds_alternative<ApiKeyEnv>(source.auth) ? std::get<ApiKeyEnv>(source.auth).env_var
                                                             : std::get<BearerTokenEnv>(source.auth).env_var;
    token = co_await resolve_keychain_api_key_async(variable, backend.accounts.secrets);
  }
  // An empty token is treated like a missing one, so no request goes out with a bare "Bearer ".
  if (!token || token->empty()) {
    std::string detail;
    if (base::utf8::equals_ignore_ascii_case(source.provider, kHostedProvider)) {
      detail = co_await explain_missing_credential(backend);
    } else {
      detail = fmt::format("set ${} for provider {}", variable, base::utf8::quoted_excerpt(source.provider));
    }
    co_return InferenceError::inference_failed(fmt::format("no credential for proprietary provider {} (model {}): {}",
                                                           base::utf8::quoted_excerpt(source.provider),
                                                           base::utf8::excerpt(model.id), detail));
  }
  // Checked after the credential, so a caller lacking both a credential and support for the format
  // hears about the credential first.
  if (request.response_format) {
    co_return InferenceError::mode_not_implemented(
        "structured-output", "zembrix-inference",
        "the Zembrix inference endpoint does not accept a response_format / JSON schema yet \xE2\x80\x94 route "
        "structured-output requests to a model that supports it");
  }
  // endpoint and token are copied into the call because both may be needed again below.
  auto first = co_await call_managed_inference(endpoint, *token, backend, request);
  if (first.ok() || !token_refused(first.error())) co_return first;
  auto fresh = co_await refreshed_token(backend, *token);
  // Without a new token the first refusal is returned unchanged, so the caller still sees its
  // status.
  if (!fresh) co_return first;
  // The second result is final, even if it is another refusal. The new token is a new cache key,
  // so this attempt normally looks up the organisation again before the chat request.
  co_return co_await call_managed_inference(endpoint, *fresh, backend, request);
}

}  // namespace kiv::inference
