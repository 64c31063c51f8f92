// Model sources: where a model lives and how the system reaches it, with the
// authentication and request options of a proprietary hosted endpoint and the
// wire protocol of a remote provider.
//
// `ModelSource` is the `source` member of every model schema. In JSON it is one
// object whose member "type" names the kind ("local", "remote_api", "ollama",
// "mlx", "whisper_cpp", "windows_speech", "vllm_mlx", "apple_foundation_models",
// "proprietary", "delegated") and whose further members are the kind's fields;
// it may also be an array [kind, fields in declaration order...]. Members a kind
// does not list are ignored. `ProprietaryAuth` is tagged the same way ("type":
// "o_auth2_pkce", "api_key_env", "bearer_token_env"); inside a source its tag may
// also be the kind's position (0, 1, 2). `ProprietaryProtocol` is a record whose
// four members all have defaults. `ApiProtocol` is read from its exact name, or
// from {"name": null} (inside a source also {"name": {}}).
//
// The system only reads sources; the writer produces the canonical form of the
// catalog rows ("type" first, every field in order, unset optional texts as
// null), which reads back to the same value.
//
// Plain values: each owns its texts, lists and header map; safe to copy and to
// share read-only between threads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::inference {

// The wire protocol of a remote source; the position selects the protocol handler.
enum class ApiProtocol {
  open_ai_compat,
  open_router,
  open_ai_responses,
  anthropic,
  google,
  azure_open_ai,
  vertex_ai,
  bedrock,
};
KIV_JSON_DECLARE(ApiProtocol);

// The JSON name, e.g. "open_ai_responses".
std::string_view api_protocol_name(ApiProtocol protocol) noexcept;
// Position in the declaration order (0 for open_ai_compat ... 7 for bedrock).
constexpr std::size_t api_protocol_position(ApiProtocol protocol) noexcept {
  return static_cast<std::size_t>(protocol);
}

// ---- Authentication of a proprietary endpoint ------------------------------

// OAuth 2.0 authorization code with PKCE (only the maker's own provider uses it).
struct OAuth2Pkce {
  std::string authority;  // base URL of the authorization server
  std::string client_id;  // public OAuth client identifier
  std::vector<std::string> scopes;
  bool operator==(const OAuth2Pkce&) const = default;
};
// An API key looked up under env_var (environment first, then the keychain).
struct ApiKeyEnv {
  std::string env_var;
  bool operator==(const ApiKeyEnv&) const = default;
};
// A bearer token looked up under env_var.
struct BearerTokenEnv {
  std::string env_var;
  bool operator==(const BearerTokenEnv&) const = default;
};
using ProprietaryAuth = std::variant<OAuth2Pkce, ApiKeyEnv, BearerTokenEnv>;

KIV_JSON_DECLARE(OAuth2Pkce);
KIV_JSON_DECLARE(ApiKeyEnv);
KIV_JSON_DECLARE(BearerTokenEnv);
KIV_JSON_DECLARE(ProprietaryAuth);

// Request options of a proprietary endpoint; every member has a default.
struct ProprietaryProtocol {
  std::string chat_path = "/chat";
  std::string content_type = "application/json";
  bool streaming = false;
  std::map<std::string, std::string> extra_headers;  // a repeated name keeps its last value
  bool operator==(const ProprietaryProtocol&) const = default;
};
KIV_JSON_DECLARE(ProprietaryProtocol);

// ---- The source kinds ------------------------------------------------------

inline constexpr std::string_view kDefaultOllamaHost = "http://localhost:11434";

// A GGUF weights file in the model hub with the repository of its tokenizer.
struct LocalSource {
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  bool operator==(const LocalSource&) const = default;
};
// A remote provider API.
struct RemoteApiSource {
  std::string endpoint;  // base URL; for bedrock the AWS region
  std::string api_key_env;
  std::vector<std::string> api_key_envs;
  std::optional<std::string> api_version;
  ApiProtocol protocol = ApiProtocol::open_ai_compat;
  bool operator==(const RemoteApiSource&) const = default;
};
struct OllamaSource {
  std::string model_tag;
  std::string host = std::string(kDefaultOllamaHost);
  bool operator==(const OllamaSource&) const = default;
};
struct MlxSource {
  std::string hf_repo;
  std::optional<std::string> hf_weight_file;
  bool operator==(const MlxSource&) const = default;
};
struct WhisperCppSource {
  std::string model;
  bool operator==(const WhisperCppSource&) const = default;
};
// The operating system's speech synthesis on Windows; no fields.
struct WindowsSpeechSource {
  bool operator==(const WindowsSpeechSource&) const = default;
};
struct VllmMlxSource {
  std::string endpoint;
  std::string model_name;
  bool operator==(const VllmMlxSource&) const = default;
};
struct AppleFoundationModelsSource {
  std::optional<std::string> use_case;
  bool operator==(const AppleFoundationModelsSource&) const = default;
};
// A provider's own hosted API.
struct ProprietarySource {
  std::string provider;
  std::string endpoint;
  ProprietaryAuth auth;
  ProprietaryProtocol protocol;
  bool operator==(const ProprietarySource&) const = default;
};
// Run by an inference runner that the embedding host registers.
struct DelegatedSource {
  std::optional<std::string> hint;
  bool operator==(const DelegatedSource&) const = default;
};

// The alternatives in declaration order (index() is the kind's position).
using ModelSource = std::variant<LocalSource, RemoteApiSource, OllamaSource, MlxSource, WhisperCppSource,
                                 WindowsSpeechSource, VllmMlxSource, AppleFoundationModelsSource,
                                 ProprietarySource, DelegatedSource>;

KIV_JSON_DECLARE(LocalSource);
KIV_JSON_DECLARE(RemoteApiSource);
KIV_JSON_DECLARE(OllamaSource);
KIV_JSON_DECLARE(MlxSource);
KIV_JSON_DECLARE(WhisperCppSource);
KIV_JSON_DECLARE(WindowsSpeechSource);
KIV_JSON_DECLARE(VllmMlxSource);
KIV_JSON_DECLARE(AppleFoundationModelsSource);
KIV_JSON_DECLARE(ProprietarySource);
KIV_JSON_DECLARE(DelegatedSource);
KIV_JSON_DECLARE(ModelSource);

// The kind's "type" text, e.g. "whisper_cpp".
std::string_view source_kind_name(const ModelSource& source) noexcept;
// The kind's variant name, e.g. "WhisperCpp".
std::string_view source_variant_name(const ModelSource& source) noexcept;

}  // namespace kiv::inference
