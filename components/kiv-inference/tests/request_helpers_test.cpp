/*
 * Checks the helpers that stand between a model schema and an HTTP call: error texts with secrets
 * masked, the retry decision, the model id and path sent on the wire, the response format gate and
 * the credential check. Each test calls free functions and compares exact strings, so a reworded
 * message fails here. Where a hosted model is needed, the test starts from the built-in catalog
 * entry and changes copies of it. Nothing goes over the network, and credentials come from a map
 * passed in as a lookup function.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kiv/inference/registry/builtin_catalog.hpp"
#include "protocol/anthropic.hpp"
#include "protocol/bedrock.hpp"
#include "protocol/openai_chat.hpp"
#include "remote/request_helpers.hpp"

namespace kiv::inference {
namespace request_helpers_test {

// Returns a reference into the container that builtin_catalog() yields, so that container has to
// outlive the caller's use of it. An unknown id throws, which fails the test at once.
const ModelSchema& catalog_model(std::string_view id) {
  for (const auto& m : builtin_catalog()) {
    if (m.id == id) return m;
  }
  throw std::runtime_error("no catalog model " + std::string(id));
}

TEST(RequestHelpers, ApiAndAttemptErrors) {
  // The URL carries a secret in two places, the user info before the @ and the key parameter. Both
  // become REDACTED while the host stays readable for diagnosis.
  const http::Error refused(http::ErrorKind::connect, "connect to https://u:p@h.example/?key=abc failed");
  const CertStoreNotice notice{"no store", "Set a CA bundle.", false};
  const InferenceError plain = format_api_error(nullptr, "HTTP error", refused);
  EXPECT_EQ(plain.display(), "inference failed: HTTP error: connect to https://REDACTED@h.example/?key=REDACTED failed");
  // With a notice given, its text is appended in square brackets after the redacted message; with
  // a null pointer nothing is added.
  EXPECT_EQ(format_api_error(&notice, "HTTP error", refused).message(),
            "HTTP error: connect to https://REDACTED@h.example/?key=REDACTED failed [" + cert_store_notice_text(notice) + "]");

  const AttemptError timeout = timeout_attempt_error("request timed out after 300s");
  EXPECT_TRUE(timeout.retryable);
  EXPECT_EQ(timeout.error.display(), "inference failed: request timed out after 300s");

  using K = http::ErrorKind;
  // These kinds are retryable, and each one still surfaces as inference_failed.
  for (K k : {K::connect, K::send, K::timeout, K::body, K::decode}) {
    const AttemptError a = http_attempt_error(&notice, "HTTP error", http::Error(k, "e"));
    EXPECT_TRUE(a.retryable) << http::error_kind_name(k);
    EXPECT_EQ(a.error.kind(), InferenceError::Kind::inference_failed);
  }
  // A request that cannot be built, a redirect failure or a status error is not worth repeating
  // unchanged, so retryable stays false.
  for (K k : {K::build, K::redirect, K::status}) {
    EXPECT_FALSE(http_attempt_error(nullptr, "HTTP error", http::Error(k, "e")).retryable) << http::error_kind_name(k);
  }
  // A timeout drops the certificate notice even though one is passed: the message is exactly "ctx:
  // slow", with no bracketed suffix.
  EXPECT_EQ(http_attempt_error(&notice, "ctx", http::Error(K::timeout, "slow")).error.message(), "ctx: slow");
}

TEST(RequestHelpers, OpenRouterKeyMissing) {
  auto found = openrouter_key_missing_error(std::pair<std::string, std::size_t>{"sk-or", 1});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), (std::pair<std::string, std::size_t>{"sk-or", 1}));
  auto missing = openrouter_key_missing_error(std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "inference failed: OpenRouter requires a key \xE2\x80\x94 run `kiv keys set openrouter` or connect your "
            "OpenRouter account in KivHost");
}

TEST(RequestHelpers, PathsAndWireIds) {
  const ModelSchema& hosted = catalog_model("zembrix/fast");
  EXPECT_TRUE(is_canonical_hosted_model(hosted));
  EXPECT_EQ(wire_model_id(hosted), "zembrix/fast");
  // The path depends on the model as well as the handler: the same chat handler gives
  // /v1/chat/completions for the local server below. The {orgId} placeholder is still unfilled at
  // this stage.
  EXPECT_EQ(request_path_for(hosted, openai_chat_handler()), "/api/v1/orgs/{orgId}/inference/responses");

  // Six copies, each differing from the catalog entry in one field, so a comparison that skips a
  // field fails for exactly one copy.
  auto variants = std::vector<ModelSchema>(6, hosted);
  std::get<ProprietarySource>(variants[0].source).protocol.streaming = true;
  // pop_back needs a non-empty container, so the catalog entry must list at least one scope.
  std::get<OAuth2Pkce>(std::get<ProprietarySource>(variants[1].source).auth).scopes.pop_back();
  std::get<OAuth2Pkce>(std::get<ProprietarySource>(variants[2].source).auth).client_id = "other";
  std::get<ProprietarySource>(variants[3].source).endpoint = "https://elsewhere.example";
  std::get<ProprietarySource>(variants[4].source).protocol.extra_headers["x"] = "y";
  variants[5].provider = "acme";
  for (const auto& v : variants) {
    EXPECT_FALSE(is_canonical_hosted_model(v));
    // A copy that no longer counts as canonical is sent under its name instead of its id.
    EXPECT_EQ(wire_model_id(v), v.name);
  }
  auto slash = hosted;
  // Trailing slashes on the endpoint are ignored by the comparison, unlike the different host in
  // variants[3].
  std::get<ProprietarySource>(slash.source).endpoint += "//";
  EXPECT_TRUE(is_canonical_hosted_model(slash));

  ModelSchema vllm;
  vllm.id = "vllm/x";
  vllm.name = "X";
  vllm.source = VllmMlxSource{"http://127.0.0.1:8000", "mlx-community/X-4bit"};
  // The wire id comes from the source's own model field here, not from the schema's id or name.
  EXPECT_EQ(wire_model_id(vllm), "mlx-community/X-4bit");
  EXPECT_EQ(request_path_for(vllm, openai_chat_handler()), "/v1/chat/completions");

  ModelSchema remote;
  remote.id = "anthropic/claude";
  remote.name = "claude-sonnet-4-5";
  remote.source = RemoteApiSource{"https://api.anthropic.com", "ANTHROPIC_API_KEY", {}, std::nullopt, ApiProtocol::anthropic};
  EXPECT_EQ(wire_model_id(remote), "claude-sonnet-4-5");
  EXPECT_EQ(request_path_for(remote, anthropic_handler()), "/v1/messages");
}

TEST(RequestHelpers, ResponseFormatGate) {
  const std::optional<ResponseFormat> object = ResponseFormat(JsonObjectFormat{});
  const std::optional<ResponseFormat> schema = ResponseFormat(JsonSchemaFormat{json::Value::object(), true, std::nullopt});
  // An empty result means the request may go ahead; asking for no format passes even on a backend
  // that cannot enforce one.
  EXPECT_FALSE(check_response_format_support(anthropic_handler(), std::nullopt).has_value());
  EXPECT_FALSE(check_response_format_support(openai_chat_handler(), schema).has_value());
  EXPECT_FALSE(check_response_format_support(bedrock_handler(), object).has_value());
  const auto e = check_response_format_support(anthropic_handler(), object);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(),
            "mode structured-output-json not implemented on backend anthropic: this provider is not wired for a "
            "provider-enforced response_format under KIV's pinned API version; supply a tool whose input schema is your "
            "schema plus a forcing tool_choice");
  // The mode tells the two formats apart: structured-output-json for a plain object,
  // structured-output-json-schema for a schema.
  EXPECT_EQ(check_response_format_support(anthropic_handler(), schema)->mode(), "structured-output-json-schema");
}

TEST(RequestHelpers, ProprietaryCredentials) {
  const std::map<std::string, std::string> env{{"ACME_KEY", "k"}};
  // Stands in for the process environment, so the outcome does not depend on variables set on the
  // machine running the test.
  const CredentialLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(proprietary_credentials_available("acme", "acme", ApiKeyEnv{"ACME_KEY"}, false, lookup));
  // The true flag does not make up for a missing variable; for key and bearer sources the lookup
  // decides.
  EXPECT_FALSE(proprietary_credentials_available("acme", "acme", ApiKeyEnv{"OTHER"}, true, lookup));
  EXPECT_TRUE(proprietary_credentials_available("acme", "acme", BearerTokenEnv{"ACME_KEY"}, false, lookup));
  const OAuth2Pkce oauth{"https://api.zembrix.ai", "kiv-runtime", {}};
  // For OAuth the flag decides instead, and the two provider names must match without regard to
  // case. A false flag or a different name refuses, as the next two checks show.
  EXPECT_TRUE(proprietary_credentials_available("Zembrix", "ZEMBRIX", oauth, true, lookup));
  EXPECT_FALSE(proprietary_credentials_available("zembrix", "zembrix", oauth, false, lookup));
  EXPECT_FALSE(proprietary_credentials_available("zembrix", "acme", oauth, true, lookup));
}

}  // namespace
}  // namespace kiv::inference
