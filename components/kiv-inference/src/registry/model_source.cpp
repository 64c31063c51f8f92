// Record descriptions of model sources, their authentication and protocols.
#include "kiv/inference/registry/model_source.hpp"

#include <array>

#include "kiv/json/record.hpp"

namespace kiv::inference {

// The spellings are repeated in `api_protocol_name`, so both lists have to change together when a
// protocol is added or renamed.
KIV_JSON_DEFINE_ENUM(ApiProtocol, "ApiProtocol",
                     {ApiProtocol::open_ai_compat, "open_ai_compat"},
                     {ApiProtocol::open_router, "open_router"},
                     {ApiProtocol::open_ai_responses, "open_ai_responses"},
                     {ApiProtocol::anthropic, "anthropic"},
                     {ApiProtocol::google, "google"},
                     {ApiProtocol::azure_open_ai, "azure_open_ai"},
                     {ApiProtocol::vertex_ai, "vertex_ai"},
                     {ApiProtocol::bedrock, "bedrock"});

// Maps the protocol to a row through `api_protocol_position`, so the rows have to follow the
// positions which that function gives. The lookup has no range check: a ninth protocol needs a
// larger array as well as a new name.
std::string_view api_protocol_name(ApiProtocol protocol) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {
      "open_ai_compat", "open_router", "open_ai_responses", "anthropic",
      "google",         "azure_open_ai", "vertex_ai",       "bedrock"};
  return kNames[api_protocol_position(protocol)];
}

// All three members are required. This method names no environment variable, which is why
// `api_key_env_candidates` returns nothing for it.
KIV_JSON_DEFINE(OAuth2Pkce, "OAuth2Pkce",
                field("authority", &OAuth2Pkce::authority),
                field("client_id", &OAuth2Pkce::client_id),
                field("scopes", &OAuth2Pkce::scopes));
// The record holds the name of an environment variable, not the key itself, so a model document
// carries no secret.
KIV_JSON_DEFINE(ApiKeyEnv, "ApiKeyEnv", field("env_var", &ApiKeyEnv::env_var));
KIV_JSON_DEFINE(BearerTokenEnv, "BearerTokenEnv", field("env_var", &BearerTokenEnv::env_var));
// The "type" member selects the alternative. It is needed because ApiKeyEnv and BearerTokenEnv
// have the same single member and could not be told apart by shape. Mind the spelling
// "o_auth2_pkce", with an underscore after the first letter.
KIV_JSON_DEFINE_TAGGED(ProprietaryAuth, "ProprietaryAuth", "type",
                       variant<OAuth2Pkce>("o_auth2_pkce", "OAuth2Pkce"),
                       variant<ApiKeyEnv>("api_key_env", "ApiKeyEnv"),
                       variant<BearerTokenEnv>("bearer_token_env", "BearerTokenEnv"));

// Every member has a default, so an empty object is a valid protocol: it posts no extra headers,
// uses "/chat" as the path and "application/json" as the content type.
KIV_JSON_DEFINE(ProprietaryProtocol, "ProprietaryProtocol",
                field("chat_path", &ProprietaryProtocol::chat_path).default_value("/chat"),
                field("content_type", &ProprietaryProtocol::content_type).default_value("application/json"),
                field("streaming", &ProprietaryProtocol::streaming).or_default(),
                field("extra_headers", &ProprietaryProtocol::extra_headers).or_default());

KIV_JSON_DEFINE(LocalSource, "LocalSource",
                field("hf_repo", &LocalSource::hf_repo),
                field("hf_filename", &LocalSource::hf_filename),
                field("tokenizer_repo", &LocalSource::tokenizer_repo));
// `api_key_env` is required, and `api_key_envs` adds further names that are tried after it. For
// the Bedrock protocol `endpoint` holds an AWS region instead of a URL.
KIV_JSON_DEFINE(RemoteApiSource, "RemoteApiSource",
                field("endpoint", &RemoteApiSource::endpoint),
                field("api_key_env", &RemoteApiSource::api_key_env),
                field("api_key_envs", &RemoteApiSource::api_key_envs).or_default(),
                field("api_version", &RemoteApiSource::api_version).or_default(),
                field("protocol", &RemoteApiSource::protocol));
// Only the model tag is required, and a source without `host` uses the default Ollama host.
KIV_JSON_DEFINE(OllamaSource, "OllamaSource",
                field("model_tag", &OllamaSource::model_tag),
                field("host", &OllamaSource::host).default_value(std::string(kDefaultOllamaHost)));
// Unlike LocalSource, which must name its file, this source can leave the weight file out and give
// just the repository.
KIV_JSON_DEFINE(MlxSource, "MlxSource",
                field("hf_repo", &MlxSource::hf_repo),
                field("hf_weight_file", &MlxSource::hf_weight_file).or_default());
KIV_JSON_DEFINE(WhisperCppSource, "WhisperCppSource", field("model", &WhisperCppSource::model));
// There is nothing to configure, so the "type" tag alone describes this source.
KIV_JSON_DEFINE(WindowsSpeechSource, "WindowsSpeechSource");
KIV_JSON_DEFINE(VllmMlxSource, "VllmMlxSource",
                field("endpoint", &VllmMlxSource::endpoint),
                field("model_name", &VllmMlxSource::model_name));
KIV_JSON_DEFINE(AppleFoundationModelsSource, "AppleFoundationModelsSource",
                field("use_case", &AppleFoundationModelsSource::use_case).or_default());
// `auth` is itself a tagged record and `protocol` a plain one. Both must be present, although the
// members of `protocol` may all be left out.
KIV_JSON_DEFINE(ProprietarySource, "ProprietarySource",
                field("provider", &ProprietarySource::provider),
                field("endpoint", &ProprietarySource::endpoint),
                field("auth", &ProprietarySource::auth),
                field("protocol", &ProprietarySource::protocol));
// With the hint optional, {"type": "delegated"} is a complete source.
KIV_JSON_DEFINE(DelegatedSource, "DelegatedSource", field("hint", &DelegatedSource::hint).or_default());

// Each line gives the tag used in documents and then the variant name. The tags stand again in
// `source_kind_name` and the variant names in `source_variant_name`. A new kind therefore touches
// all three lists, and `source_backend_kind` too if it is remote.
KIV_JSON_DEFINE_TAGGED(ModelSource, "ModelSource", "type",
                       variant<LocalSource>("local", "Local"),
                       variant<RemoteApiSource>("remote_api", "RemoteApi"),
                       variant<OllamaSource>("ollama", "Ollama"),
                       variant<MlxSource>("mlx", "Mlx"),
                       variant<WhisperCppSource>("whisper_cpp", "WhisperCpp"),
                       variant<WindowsSpeechSource>("windows_speech", "WindowsSpeech"),
                       variant<VllmMlxSource>("vllm_mlx", "VllmMlx"),
                       variant<AppleFoundationModelsSource>("apple_foundation_models", "AppleFoundationModels"),
                       variant<ProprietarySource>("proprietary", "Proprietary"),
                       variant<DelegatedSource>("delegated", "Delegated"));

// The row is the index of the active alternative, so the names must follow the order in which
// ModelSource declares its alternatives. Reordering the variant without this array would compile
// and give wrong names.
std::string_view source_kind_name(const ModelSource& source) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "local",    "remote_api", "ollama",   "mlx",         "whisper_cpp",
      "windows_speech", "vllm_mlx", "apple_foundation_models", "proprietary", "delegated"};
  return kNames[source.index()];
}

// Depends on the order of alternatives in the same way as `source_kind_name`, but returns the
// variant spelling, such as "RemoteApi" instead of "remote_api".
std::string_view source_variant_name(const ModelSource& source) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Local",         "RemoteApi", "Ollama",      "Mlx",         "WhisperCpp",
      "WindowsSpeech", "VllmMlx",   "AppleFoundationModels", "Proprietary", "Delegated"};
  return kNames[source.index()];
}

}  // namespace kiv::inference
