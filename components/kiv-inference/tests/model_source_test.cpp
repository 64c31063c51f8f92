#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/inference/registry/model_source.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/record_cases.hpp"
#include "read_errors.hpp"

namespace kiv::inference {
namespace model_source_test {

using kiv::json::read;
using testing::message_from_text;
using testing::message_from_value;

// A source is read as the `source` member of a schema; this holder gives the
// same nesting (so errors found from text carry their position).
struct Holder {
  ModelSource source;
};
KIV_JSON_DECLARE(Holder);
KIV_JSON_DEFINE(Holder, "Holder", field("source", &Holder::source));

constexpr const char* kTenKinds =
    "one of `local`, `remote_api`, `ollama`, `mlx`, `whisper_cpp`, `windows_speech`, `vllm_mlx`, "
    "`apple_foundation_models`, `proprietary`, `delegated`";
constexpr const char* kEightProtocols =
    "one of `open_ai_compat`, `open_router`, `open_ai_responses`, `anthropic`, `google`, `azure_open_ai`, "
    "`vertex_ai`, `bedrock`";

TEST(ModelSource, CanonicalRoundTrips) {
  kiv::testing::expect_round_trips<ModelSource>({
      {R"({"type":"local","hf_repo":"Qwen/Qwen3-0.6B-GGUF","hf_filename":"Qwen3-0.6B-Q8_0.gguf","tokenizer_repo":"Qwen/Qwen3-0.6B"})",
       R"({"type":"local","hf_repo":"Qwen/Qwen3-0.6B-GGUF","hf_filename":"Qwen3-0.6B-Q8_0.gguf","tokenizer_repo":"Qwen/Qwen3-0.6B"})"},
      // The tag may come last; optional texts are written as null, empty lists as [].
      {R"({"endpoint":"https://e","api_key_env":"K","protocol":"anthropic","type":"remote_api"})",
       R"({"type":"remote_api","endpoint":"https://e","api_key_env":"K","api_key_envs":[],"api_version":null,"protocol":"anthropic"})"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":["A","K"],"api_version":null,"protocol":{"bedrock":null}})",
       R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":["A","K"],"api_version":null,"protocol":"bedrock"})"},
      {R"({"type":"ollama","model_tag":"x"})", R"({"type":"ollama","model_tag":"x","host":"http://localhost:11434"})"},
      {R"(["ollama","x"])", R"({"type":"ollama","model_tag":"x","host":"http://localhost:11434"})"},
      {R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})", R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})"},
      {R"(["whisper_cpp","large-v3-turbo-q5_0"])", R"({"type":"whisper_cpp","model":"large-v3-turbo-q5_0"})"},
      {R"({"type":"windows_speech","voice":"x"})", R"({"type":"windows_speech"})"},
      {R"({"type":"vllm_mlx","endpoint":"http://127.0.0.1:8000","model_name":"m"})",
       R"({"type":"vllm_mlx","endpoint":"http://127.0.0.1:8000","model_name":"m"})"},
      {R"({"type":"apple_foundation_models"})", R"({"type":"apple_foundation_models","use_case":null})"},
      {R"(["delegated"])", R"({"type":"delegated","hint":null})"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"V"},"protocol":{}})",
       R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"V"},"protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}})"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"scopes":["a"],"type":"o_auth2_pkce","authority":"u","client_id":"c"},"protocol":["/x","text/plain",true,{"H":"1","H":"2"}]})",
       R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"o_auth2_pkce","authority":"u","client_id":"c","scopes":["a"]},"protocol":{"chat_path":"/x","content_type":"text/plain","streaming":true,"extra_headers":{"H":"2"}}})"},
      // Inside a source the auth tag may be the kind's position; the protocol name may carry {}.
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":1,"env_var":"V"},"protocol":{}})",
       R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"V"},"protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}})"},
  });
}

TEST(ModelSource, ReadValues) {
  const auto remote = std::get<RemoteApiSource>(read<ModelSource>(
      R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":{"anthropic":{}}})"));
  EXPECT_TRUE(remote.api_key_envs.empty());
  EXPECT_FALSE(remote.api_version.has_value());
  EXPECT_EQ(remote.protocol, ApiProtocol::anthropic);
  EXPECT_EQ(api_protocol_position(remote.protocol), 3u);
  EXPECT_EQ(std::get<OllamaSource>(read<ModelSource>(R"(["ollama","x"])")).host, "http://localhost:11434");
  const auto auth = read<Holder>(R"({"source":{"type":"proprietary","provider":"p","endpoint":"e","auth":[2,"T"],"protocol":[]}})");
  EXPECT_EQ(std::get<ProprietarySource>(auth.source).auth, ProprietaryAuth(BearerTokenEnv{"T"}));
  EXPECT_EQ(source_kind_name(auth.source), "proprietary");
  EXPECT_EQ(source_variant_name(auth.source), "Proprietary");
  EXPECT_EQ(kiv::json::write(auth),
            R"({"source":{"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"bearer_token_env","env_var":"T"},)"
            R"("protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}}})");
}

TEST(ModelSource, Refusals) {
  struct Case {
    const char* source;
    std::string message;
  };
  const Case cases[] = {
      {R"({"type":"local","hf_repo":"a","hf_filename":"b"})", "missing field `tokenizer_repo`"},
      {R"({"type":"local","hf_repo":null,"hf_filename":"b","tokenizer_repo":"c"})",
       "invalid type: unit value, expected a string"},
      // A misspelt field is ignored, so the correct name is missing.
      {R"({"type":"local","hf_repo":"a","hf_filenam":"b","tokenizer_repo":"c"})", "missing field `hf_filename`"},
      {R"({"type":"Local"})", "unknown variant `Local`, expected " + std::string(kTenKinds)},
      {R"({"hf_repo":"a"})", "missing field `type`"},
      {R"({"type":0,"model_tag":"x"})", "invalid type: integer `0`, expected variant identifier"},
      {R"([])", "missing field `type`"},
      {R"(["ollama"])", "invalid length 0, expected struct variant ModelSource::Ollama with 2 elements"},
      {R"(["whisper_cpp"])", "invalid length 0, expected struct variant ModelSource::WhisperCpp with 1 element"},
      {R"(["remote_api","e","K"])", "invalid length 4, expected struct variant ModelSource::RemoteApi with 5 elements"},
      {R"(["whisper_cpp","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"("local")", "invalid type: string \"local\", expected internally tagged enum ModelSource"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":"openai"})",
       "unknown variant `openai`, expected " + std::string(kEightProtocols)},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":"OpenAI"})",
       "unknown variant `OpenAI`, expected " + std::string(kEightProtocols)},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":{"google":null,"bedrock":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":{"google":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":null,"protocol":"google"})",
       "invalid type: unit value, expected a sequence"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"api_key_env","env_var":"V"}})",
       "missing field `protocol`"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"oauth2_pkce"},"protocol":{}})",
       "unknown variant `oauth2_pkce`, expected one of `o_auth2_pkce`, `api_key_env`, `bearer_token_env`"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":3,"env_var":"V"},"protocol":{}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":"k","protocol":{}})",
       "invalid type: string \"k\", expected internally tagged enum ProprietaryAuth"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":["o_auth2_pkce","u"],"protocol":{}})",
       "invalid length 1, expected struct variant ProprietaryAuth::OAuth2Pkce with 3 elements"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":[1],"protocol":{}})",
       "invalid length 0, expected struct variant ProprietaryAuth::ApiKeyEnv with 1 element"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":[1,"V"],"protocol":"x"})",
       "invalid type: string \"x\", expected struct ProprietaryProtocol"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":[1,"V"],"protocol":{"streaming":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":[1,"V"],"protocol":{"extra_headers":{"H":1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":[1,"V"],"protocol":{"extra_headers":[]}})",
       "invalid type: sequence, expected a map"},
      {R"(["proprietary","p","e"])", "invalid length 2, expected struct variant ModelSource::Proprietary with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(message_from_text<ModelSource>(c.source), c.message);
    EXPECT_EQ(message_from_value<ModelSource>(c.source), c.message);
    // Nested in a record read from text, the message gains the position.
    const std::string nested = std::string(R"({"source":)") + c.source + "}";
    try {
      (void)read<Holder>(nested);
      ADD_FAILURE() << "read without error";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.has_position());
    }
  }
  EXPECT_EQ(message_from_text<ModelSource>(R"({"type":"ollama","type":"mlx","model_tag":"x"})"), "duplicate field `type`");
  // Inside a source a second member of a kind's field is refused (text only).
  EXPECT_EQ(message_from_text<ModelSource>(R"({"type":"mlx","hf_repo":"a","hf_repo":"b"})"), "duplicate field `hf_repo`");
  EXPECT_EQ(message_from_text<ModelSource>(R"({"type":"proprietary","provider":"p","endpoint":"e","auth":[1,"V"],"protocol":{"chat_path":"/a","chat_path":"/b"}})"),
            "duplicate field `chat_path`");
}

}  // namespace
}  // namespace kiv::inference
