// Sending one generate call to a model served over HTTP: the endpoint and protocol of a model,
// its credential (key pool, OpenRouter key, hosted-account token or AWS signature), and the
// three routes: the protocol-handler route (up to three attempts, 3 s and 6 s back-offs on the
// backend's clock, outcomes reported to the key pool), the Bedrock Converse route (one signed
// call) and the hosted route of proprietary sources (see hosted.hpp).
//
// A credential is never attached to a plain-http URL whose host is not a loopback address; such
// a call fails before anything is sent. Secrets never appear in error texts or diagnostics.
//
// `RemoteBackend` is shared by all calls: its client, pool and account services are thread-safe
// handles and the rest is read-only once built. A call borrows its inputs until it completes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/url.hpp"
#include "kiv/inference/key_pool/key_pool.hpp"
#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/inference/remote/accounts.hpp"
#include "kiv/inference/remote/endpoints.hpp"

namespace kiv::inference {

struct RemoteSettings {
  // Per-step limits of the protocol-handler route (send until the head, then the body read).
  std::chrono::milliseconds send_timeout{300'000};
  std::chrono::milliseconds body_timeout{300'000};
  // Limits of the hosted chat request.
  std::chrono::milliseconds hosted_send_timeout{300'000};
  std::chrono::milliseconds hosted_body_timeout{300'000};
  // The largest answer a provider route reads (after decompression); a longer one fails the call.
  std::uint64_t max_response_bytes = 64ull << 20;
  // The regional Bedrock runtime host; "{region}" is replaced by the region.
  std::string bedrock_host = "bedrock-runtime.{region}.amazonaws.com";
};

struct RemoteBackend {
  http::Client client;
  std::optional<TlsTrustWarning> tls_warning;
  std::shared_ptr<KeyPool> key_pool;
  AccountServices accounts;
  const base::Clock* clock = &base::real_clock();
  RemoteSettings settings;

  const CertStoreNotice* notice() const { return tls_warning ? &*tls_warning : nullptr; }
};

// A backend whose key pool reads keys through `accounts` (environment, then keychain).
RemoteBackend make_remote_backend(http::Client client, AccountServices accounts = {},
                                  const base::Clock& clock = base::real_clock());

struct RemoteEndpoint {
  std::string endpoint;
  ApiProtocol protocol = ApiProtocol::open_ai_compat;
  bool operator==(const RemoteEndpoint&) const = default;
};

// The endpoint and protocol of an HTTP-served model, or "model {} is not remote".
ProtocolResult<RemoteEndpoint> resolve_remote_endpoint(const ModelSchema& model);

// One generate call (see the file comment).
boost::asio::awaitable<ProtocolResult<ProviderResponse>> send_provider_request(const ProviderRequest& request,
                                                                               const ModelSchema& model,
                                                                               const RemoteBackend& backend);

// Whether a credential may be sent to `url` (kiv-http's rule: https, or http to a loopback host).
using http::credential_may_travel;
// "refusing to send a credential over plain http to {host} (use https)" inside "inference failed".
InferenceError plain_http_credential_error(std::string_view url);
using http::url_host;

}  // namespace kiv::inference
