/*
 * Derives what a remote send needs from a model schema (request path, wire model id, credential
 * availability) and turns transport failures into inference errors. An http::Error gets its text
 * through format_api_error and its retry flag through is_retryable_http_error, and the send loop
 * acts on both. The check for a built-in hosted model is strict because wire_model_id sends the id
 * instead of the name on its answer. No state is kept between calls.
 */
#include "remote/request_helpers.hpp"

#include <cstdlib>

#include "kiv/base/utf8.hpp"
#include "kiv/inference/remote/helpers.hpp"

namespace kiv::inference {

// The result views the caller's characters, so it must not outlive them. "a//" becomes "a", and a
// string of slashes only becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A variable set to the empty string counts as absent. The value is copied because later changes
// to the environment may overwrite what getenv points to.
std::optional<std::string> env_credential(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == 0) return std::nullopt;
  return std::string(v);
}

InferenceError format_api_error(const CertStoreNotice* notice, std::string_view context, const http::Error& error) {
  return InferenceError::inference_failed(api_error_message(notice, context, error));
}

AttemptError timeout_attempt_error(std::string text) {
  return AttemptError{InferenceError::inference_failed(std::move(text)), true};
}

AttemptError http_attempt_error(const CertStoreNotice* notice, std::string_view context, const http::Error& error) {
  return AttemptError{format_api_error(notice, context, error), is_retryable_http_error(error)};
}

ProtocolResult<std::pair<std::string, std::size_t>> openrouter_key_missing_error(
    std::optional<std::pair<std::string, std::size_t>> found) {
  if (found) return std::move(*found);
  return InferenceError::inference_failed(std::string(kOpenRouterKeyMissing));
}

std::string request_path_for(const ModelSchema& model, const ProtocolHandler& handler) {
  if (const auto* p = std::get_if<ProprietarySource>(&model.source)) return p->protocol.chat_path;
  return std::string(handler.endpoint_path());
}

bool is_canonical_hosted_model(const ModelSchema& model) {
  const auto* source = std::get_if<ProprietarySource>(&model.source);
  if (source == nullptr || model.provider != kHostedProvider || source->provider != kHostedProvider) return false;
  const auto* oauth = std::get_if<OAuth2Pkce>(&source->auth);
  if (oauth == nullptr || oauth->client_id != kHostedClientId) return false;
  if (without_trailing_slashes(source->endpoint) != without_trailing_slashes(oauth->authority)) return false;
  // The sizes must be compared first: this form of std::equal takes its length from the model's
  // scopes and would read past kHostedScopes if the model had more. The order of the scopes
  // matters too.
  if (oauth->scopes.size() != std::size(kHostedScopes) ||
      !std::equal(oauth->scopes.begin(), oauth->scopes.end(), std::begin(kHostedScopes))) {
    return false;
  }
  const ProprietaryProtocol& protocol = source->protocol;
  return protocol.chat_path == kHostedChatPath && protocol.content_type == "application/json" &&
         !protocol.streaming && protocol.extra_headers.empty();
}

// The canonical check comes first; a proprietary model that differs from the built-in rows in one
// checked field is sent under its name.
std::string wire_model_id(const ModelSchema& model) {
  if (is_canonical_hosted_model(model)) return model.id;
  if (const auto* v = std::get_if<VllmMlxSource>(&model.source)) return v->model_name;
  return model.name;
}

std::optional<InferenceError> check_response_format_support(const ProtocolHandler& handler,
                                                             const std::optional<ResponseFormat>& format) {
  if (!format || handler.supports_response_format()) return std::nullopt;
  const bool schema = std::holds_alternative<JsonSchemaFormat>(*format);
  return InferenceError::mode_not_implemented(
      schema ? "structured-output-json-schema" : "structured-output-json", handler.name(),
      "this provider is not wired for a provider-enforced response_format under KIV's pinned API version; supply a "
      "tool whose input schema is your schema plus a forcing tool_choice");
}

// An auth that is neither an API key nor a bearer token falls through to the sign-in rule, where
// the lookup is not consulted.
bool proprietary_credentials_available(std::string_view source_provider, std::string_view model_provider,
                                       const ProprietaryAuth& auth, bool signed_in, const CredentialLookup& lookup) {
  if (const auto* key = std::get_if<ApiKeyEnv>(&auth)) return lookup(key->env_var).has_value();
  if (const auto* token = std::get_if<BearerTokenEnv>(&auth)) return lookup(token->env_var).has_value();
  return base::utf8::equals_ignore_ascii_case(source_provider, kHostedProvider) &&
         base::utf8::equals_ignore_ascii_case(model_provider, kHostedProvider) && signed_in;
}

}  // namespace kiv::inference
