// Helpers of the remote request code that need the protocol handlers and the inference error:
// transport failures as errors and per-attempt errors, the request path and the model id sent on
// the wire, the response-format gate, the OpenRouter missing-key error and whether a hosted
// source has credentials.
//
// Pure functions (the credential check reads through the lookup it is given); safe from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/http/client.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/records/credentials.hpp"
#include "kiv/inference/registry/model_schema.hpp"
#include "kiv/inference/remote/endpoints.hpp"

namespace kiv::inference {

// `s` without the slashes it ends with.
std::string_view without_trailing_slashes(std::string_view s);

// "inference failed: {context}: {redacted error}{notice suffix}" (see api_error_message).
InferenceError format_api_error(const CertStoreNotice* notice, std::string_view context, const http::Error& error);

// One failed send attempt and whether it may be tried again.
struct AttemptError {
  InferenceError error;
  bool retryable = false;
};

// "inference failed: {text}", retryable.
AttemptError timeout_attempt_error(std::string text);
// format_api_error, retryable for connect, send, time-out, body and decode failures.
AttemptError http_attempt_error(const CertStoreNotice* notice, std::string_view context, const http::Error& error);

// A found OpenRouter key (key, source index) unchanged, or "inference failed: OpenRouter requires a
// key — ..." when none was found.
ProtocolResult<std::pair<std::string, std::size_t>> openrouter_key_missing_error(
    std::optional<std::pair<std::string, std::size_t>> found);

// The proprietary source's chat_path, else the handler's endpoint_path.
std::string request_path_for(const ModelSchema& model, const ProtocolHandler& handler);

// The sign-in values of the maker's built-in hosted models.
inline constexpr std::string_view kHostedProvider = "zembrix";
inline constexpr std::string_view kHostedClientId = "kiv-runtime";
inline constexpr std::string_view kHostedScopes[] = {"inference:invoke", "models:list"};
inline constexpr std::string_view kHostedChatPath = "/api/v1/orgs/{orgId}/inference/responses";

// Whether the model is exactly one of the maker's built-in hosted models: provider "zembrix" in
// schema and source, OAuth 2 with the built-in client id and scopes, an authority equal to the
// endpoint (trailing "/" ignored), the built-in chat path, "application/json", the streaming
// flag of the built-in rows (off) and no extra headers.
bool is_canonical_hosted_model(const ModelSchema& model);

// The model name sent on the wire: the id of a built-in hosted model, a vllm-mlx source's
// model_name, else the model's name.
std::string wire_model_id(const ModelSchema& model);

// Nothing when no format is asked for or the handler can enforce one; otherwise "mode
// structured-output-json[-schema] not implemented on backend {name}: ...".
std::optional<InferenceError> check_response_format_support(const ProtocolHandler& handler,
                                                             const std::optional<ResponseFormat>& format);

// Whether a proprietary source can be used: with an API key or bearer token, when the lookup
// finds its variable; with OAuth 2, when both providers are "zembrix" (ASCII case ignored) and
// the user is signed in.
bool proprietary_credentials_available(std::string_view source_provider, std::string_view model_provider,
                                       const ProprietaryAuth& auth, bool signed_in,
                                       const CredentialLookup& lookup = env_credential_lookup());

}  // namespace kiv::inference
