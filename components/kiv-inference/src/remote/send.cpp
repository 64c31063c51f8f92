/*
 * Sends one provider request to a remote model and returns the parsed answer or an error.
 * send_provider_request resolves the endpoint, hands proprietary and Bedrock models to their own
 * senders, and finds a credential for the rest before send_with_handler runs the HTTP attempts.
 * The key pool is the shared state: keys are registered and picked before the send, and each HTTP
 * reply is reported back to it under the same endpoint and key id. Secret lookups run off the
 * worker threads because they may block.
 */
#include "kiv/inference/remote/send.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/off_workers.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "protocol/openrouter.hpp"
#include "remote/bedrock_route.hpp"
#include "remote/hosted.hpp"
#include "remote/hosted_routes.hpp"
#include "remote/request_helpers.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kSendTarget = "kiv_inference::remote";
constexpr unsigned kMaxAttempts = 3;

// Unlike env_credential, this returns an empty string for a variable that is set but empty; a
// value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Rounds toward zero, so 1500 ms is reported as 1 s in the time-out messages.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// ["A", "B"]
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Whether a failed answer's error object names a rate limit by the provider's own type: Gemini's
// "RESOURCE_EXHAUSTED" status, Anthropic's "rate_limit_error" type, OpenAI's
// "rate_limit_exceeded" code. Decided on those fields, never on a number somewhere in the text.
bool names_rate_limit(std::string_view body) {
  // A body that is not JSON, such as a proxy's HTML page, is no rate limit here; the caller still
  // treats status 429 as one whatever the body says.
  json::Value doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  const json::Value* error = doc.find("error");
  if (error == nullptr || !error->is_object()) return false;
  auto is = [&](const char* field, std::string_view value) {
    const json::Value* v = error->find(field);
    return v != nullptr && v->is_string() && v->as_string() == value;
  };
  return is("status", "RESOURCE_EXHAUSTED") || is("type", "rate_limit_error") || is("code", "rate_limit_exceeded");
}

// The key is the secret sent to the provider; the key_id is the label the pool's success and
// failure records use. Both stay empty for models that need no key.
struct Credential {
  std::string key;
  std::string key_id;
};

// The protocol-handler route.
boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_with_handler(const ProviderRequest& request,
                                                                           const ModelSchema& model,
                                                                           const RemoteEndpoint& resolved,
                                                                           Credential credential,
                                                                           const RemoteBackend& backend) {
  const ProtocolHandler& handler = protocol_handler_for(resolved.protocol);
  const base::Clock& clock = *backend.clock;
  // Taken once before the first attempt, so the latency recorded on success includes earlier
  // failed attempts and the waits between them.
  const auto start = clock.now();
  const std::string& endpoint = resolved.endpoint;

  // Only a RemoteApiSource carries an API version; for the other sources the pointer is null and
  // the handler gets nullopt.
  const auto* source = std::get_if<RemoteApiSource>(&model.source);
  const std::string url = handler.request_url(
      RequestTarget{endpoint, request.model, credential.key, source ? source->api_version : std::nullopt});
  // Checked before the request is built, so a refused key never reaches the client. Requests
  // without a key skip the check, which lets a local server be reached over plain http.
  if (!credential.key.empty() && !credential_may_travel(url)) co_return plain_http_credential_error(url);

  // Built once and sent again unchanged on each attempt, so a retry uses the same key and body; no
  // other key is picked between attempts.
  http::Request base_request;
  base_request.method = "POST";
  base_request.url = url;
  for (auto& [name, value] : handler.build_headers(credential.key)) base_request.headers.add(name, value);
  base_request.body = http::JsonBody{handler.build_body(request)};
  base_request.head_timeout = backend.settings.send_timeout;
  base_request.body_timeout = backend.settings.body_timeout;
  base_request.max_body_bytes = backend.settings.max_response_bytes;
  if (base::diag::enabled(base::diag::Level::debug, kSendTarget)) {
    base::diag::debug(kSendTarget, "protocol handler request", {{"url", redact_secrets(url)}, {"model", request.model}});
  }

  KeyPool* pool = backend.key_pool.get();
  for (unsigned attempt = 1;; ++attempt) {
    // The failure is stored here and handled after the catch block because C++ does not allow
    // co_await inside an exception handler, and the retry has to wait.
    std::optional<AttemptError> failed;
    std::optional<http::Response> response;
    try {
      auto op = backend.client.send(base_request);
      response = co_await std::move(op);
    } catch (const http::Error& e) {
      // A time-out with a status happened after the answer's head arrived, so the message names
      // the body limit; without a status it names the send limit.
      if (e.is_timeout()) {
        failed = e.status() != 0
                     ? timeout_attempt_error(fmt::format("response body read timed out after {}s",
                                                         whole_seconds(backend.settings.body_timeout)))
                     : timeout_attempt_error(fmt::format(
                           "request timed out after {}s (the async runtime's safety timeout for one request)",
                           whole_seconds(backend.settings.send_timeout)));
      } else if (e.kind() == http::ErrorKind::body) {
        failed = http_attempt_error(backend.notice(), "read body", e);
      } else {
        failed = http_attempt_error(backend.notice(), "HTTP error", e);
      }
    }
    if (failed) {
      if (failed->retryable && attempt < kMaxAttempts) {
        // The wait grows with the attempt: 3 s after the first failure and 6 s after the second.
        // The third failure is returned without a wait.
        co_await base::sleep_for(clock, std::chrono::seconds(3 * attempt));
        continue;
      }
      // A failure that stayed retryable through the last attempt is reported as transient, so
      // callers can tell it from a final one such as a malformed request. Transport failures are
      // not recorded in the key pool.
      if (failed->retryable) co_return InferenceError::transient_remote(failed->error.display(), std::nullopt);
      co_return std::move(failed->error);
    }

    const int status = response->status;
    const std::string& body = response->body;
    if (response->is_success()) {
      const auto latency =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
      // A rough token count of the prompt at four bytes per token, rounded down per message: 10
      // bytes add 2. Content that is not a string, such as a list of parts, adds nothing.
      std::uint64_t estimate = 0;
      for (const json::Value& message : request.messages) {
        if (const json::Value* content = message.find("content"); content && content->is_string()) {
          estimate += content->as_string().size() / 4;
        }
      }
      if (pool) {
        // The latency is clamped at zero before the cast, since a negative value would turn into a
        // huge unsigned number.
        pool->record_key_success(endpoint, credential.key_id, static_cast<std::uint64_t>(std::max<long long>(latency, 0)),
                                 estimate, 0);
      }
      auto parsed = handler.parse_response(body);
      // The handler sees only the reply body, so the context window is filled in from the schema
      // here.
      if (parsed.ok() && parsed.value().usage) parsed.value().usage->context_window = model.context_length;
      co_return parsed;
    }

    // Some providers report a rate limit under another status, so the body's error fields are read
    // as well. The flag goes to the pool only; whether to retry depends on the status.
    const bool rate_limited = status == 429 || names_rate_limit(body);
    // Runs for every unsuccessful reply, including those about to be retried, so one request can
    // record up to three failures for a key.
    if (pool) pool->record_key_failure(endpoint, credential.key_id, rate_limited);
    if (is_retried_status(status) && attempt < kMaxAttempts) {
      co_await base::sleep_for(clock, std::chrono::seconds(3 * attempt));
      continue;
    }
    co_return handler.reply_failure(
        FailedReply{static_cast<std::uint16_t>(status), body, request.model, model.provider, attempt});
  }
}

}  // namespace

RemoteBackend make_remote_backend(http::Client client, AccountServices accounts, const base::Clock& clock) {
  // Copied before accounts is moved into the backend below. The lookup keeps its own copy, so the
  // key pool can read the secret store on its own.
  auto secrets = accounts.secrets;
  CredentialLookup lookup = [secrets](std::string_view name) {
    return resolve_keychain_api_key(name, secrets.get());
  };
  // The backend stores the address of the clock, so the clock must outlive the backend and every
  // send made through it.
  RemoteBackend backend{std::move(client), std::nullopt, std::make_shared<KeyPool>(std::move(lookup), clock),
                        std::move(accounts), &clock, RemoteSettings{}};
  return backend;
}

InferenceError plain_http_credential_error(std::string_view url) {
  return InferenceError::inference_failed(
      fmt::format("refusing to send a credential over plain http to {} (use https)", url_host(url)));
}

ProtocolResult<RemoteEndpoint> resolve_remote_endpoint(const ModelSchema& model) {
  if (const auto* v = std::get_if<VllmMlxSource>(&model.source)) {
    return RemoteEndpoint{v->endpoint, ApiProtocol::open_ai_compat};
  }
  if (const auto* o = std::get_if<OllamaSource>(&model.source)) {
    return RemoteEndpoint{o->host, ApiProtocol::open_ai_compat};
  }
  if (const auto* r = std::get_if<RemoteApiSource>(&model.source)) {
    RemoteEndpoint out{r->endpoint, r->protocol};
    // The base address is replaced only when test mode is exactly "1" and the override variable is
    // set; either one alone leaves the schema's endpoint in place.
    if (r->protocol == ApiProtocol::open_router && env_text("KIV_OPENROUTER_TEST_MODE") == "1") {
      if (auto base = env_text("OPENROUTER_API_BASE")) out.endpoint = *base;
    }
    return out;
  }
  if (const auto* p = std::get_if<ProprietarySource>(&model.source)) {
    // The model's own endpoint is ignored for hosted sign-in models, so they follow the managed
    // base address. A proprietary source with another kind of auth keeps its endpoint.
    if (base::utf8::equals_ignore_ascii_case(p->provider, kHostedProvider) && std::holds_alternative<OAuth2Pkce>(p->auth)) {
      return RemoteEndpoint{managed_api_base_url(), ApiProtocol::open_ai_compat};
    }
    return RemoteEndpoint{p->endpoint, ApiProtocol::open_ai_compat};
  }
  return InferenceError::inference_failed(fmt::format("model {} is not remote", model.id));
}

boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_provider_request(const ProviderRequest& request,
                                                                               const ModelSchema& model,
                                                                               const RemoteBackend& backend) {
  auto resolved = resolve_remote_endpoint(model);
  if (!resolved.ok()) co_return resolved.error();
  RemoteEndpoint endpoint = std::move(resolved.value());

  // Taken before any key lookup, since the proprietary sender gets the backend and deals with
  // credentials itself.
  if (std::holds_alternative<ProprietarySource>(model.source)) {
    co_return co_await send_proprietary_request(request, model, endpoint.endpoint, backend);
  }

  // Stays empty for Ollama and vllm-mlx sources, which skip the whole block below and are sent
  // without a key.
  Credential credential;
  if (const auto* remote = std::get_if<RemoteApiSource>(&model.source)) {
    if (endpoint.protocol == ApiProtocol::bedrock) {
      co_return co_await send_bedrock_request(request, endpoint.endpoint, backend);
    }
    if (endpoint.protocol == ApiProtocol::open_router) {
      // The lambda holds its own copy of the store pointer, so the store stays alive while the
      // lookup runs on another thread.
      auto lookup = [secrets = backend.accounts.secrets] { return resolve_openrouter_key(secrets.get()); };
      auto found = co_await base::run_off_workers(std::move(lookup));
      if (!found) co_return InferenceError::inference_failed(std::string(kOpenRouterKeyMissing));
      credential.key = std::move(found->first);
      // The id records where the key came from, for example "OPENROUTER_API_KEY:pasted" for a key
      // found in the keychain, and contains no part of the key itself.
      credential.key_id = fmt::format("OPENROUTER_API_KEY:{}", openrouter_key_source_name(found->second));
    } else {
      // The primary variable goes first, followed by the additional ones in schema order; empty
      // names are dropped. The same list appears in the error when no key is found.
      std::vector<std::string> names;
      if (!remote->api_key_env.empty()) names.push_back(remote->api_key_env);
      for (const auto& n : remote->api_key_envs) {
        if (!n.empty()) names.push_back(n);
      }
      KeyPool* pool = backend.key_pool.get();
      std::optional<PickedKey> picked;
      if (pool) {
        // Registering looks the keys up (environment, then keychain): off the workers.
        if (!names.empty()) {
          auto enrol = [pool = backend.key_pool, at = endpoint.endpoint, names] { pool->register_endpoint_keys(at, names); };
          co_await base::run_off_workers(std::move(enrol));
        }
        picked = pool->pick_key(endpoint.endpoint);
        // Second chance: when the pool offers nothing but the primary variable does resolve, that
        // name is registered alone and the pool is asked once more.
        if (!picked && !remote->api_key_env.empty() &&
            co_await resolve_keychain_api_key_async(remote->api_key_env, backend.accounts.secrets)) {
          auto enrol = [pool = backend.key_pool, at = endpoint.endpoint, name = remote->api_key_env] {
            const std::string single[] = {name};
            pool->register_endpoint_keys(at, single);
          };
          co_await base::run_off_workers(std::move(enrol));
          picked = pool->pick_key(endpoint.endpoint);
        }
      }
      if (!picked) {
        co_return InferenceError::inference_failed(fmt::format(
            "no API keys available for endpoint {} (checked env vars: {})", endpoint.endpoint, quoted_list(names)));
      }
      credential.key = std::move(picked->value);
      credential.key_id = std::move(picked->id);
    }
  }
  // The endpoint is a local passed by reference; awaiting the send here keeps it alive until the
  // send has finished.
  co_return co_await send_with_handler(request, model, endpoint, std::move(credential), backend);
}

}  // namespace kiv::inference
