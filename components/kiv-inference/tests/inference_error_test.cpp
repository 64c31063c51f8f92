#include <gtest/gtest.h>

#include <string>

#include "kiv/inference/inference_error.hpp"

namespace kiv::inference {
namespace inference_error_test {

TEST(InferenceError, DisplayTexts) {
  const struct {
    InferenceError error;
    InferenceError::Kind kind;
    std::string text;
  } cases[] = {
      {InferenceError::model_not_found("qwen/x"), InferenceError::Kind::model_not_found, "model not found: qwen/x"},
      {InferenceError::model_not_found(std::string(2'000'000, 'm')), InferenceError::Kind::model_not_found,
       "model not found: " + std::string(200, 'm') + " (first 200 of 2000000 bytes)"},
      {InferenceError::download_failed("404"), InferenceError::Kind::download_failed, "model download failed: 404"},
      {InferenceError::inference_failed("no models available"), InferenceError::Kind::inference_failed,
       "inference failed: no models available"},
      {InferenceError::transient_remote("API returned 503", 503), InferenceError::Kind::transient_remote,
       "transient remote failure after retries (status=Some(503)): API returned 503"},
      {InferenceError::transient_remote("connection reset", std::nullopt), InferenceError::Kind::transient_remote,
       "transient remote failure after retries (status=None): connection reset"},
      {InferenceError::mode_not_implemented("tool_use", "local", "no tools"), InferenceError::Kind::mode_not_implemented,
       "mode tool_use not implemented on backend local: no tools"},
      {InferenceError::account_rejected("anthropic", "key revoked", 401), InferenceError::Kind::account_rejected,
       "anthropic account rejected the request (HTTP 401): key revoked"},
      {InferenceError::tokenization("bad token"), InferenceError::Kind::tokenization, "tokenization error: bad token"},
      {InferenceError::device("metal unsupported"), InferenceError::Kind::device, "device error: metal unsupported"},
      {InferenceError::io(std::make_error_code(std::errc::no_such_file_or_directory)), InferenceError::Kind::io,
       "io error: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
  EXPECT_EQ(InferenceError::account_rejected("a", "m", 403).status(), 403);
  EXPECT_EQ(InferenceError::io(std::make_error_code(std::errc::io_error), "disk full: /x").display(), "io error: disk full: /x");
  try {
    throw InferenceError::model_not_found("m");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "model not found: m");
  }
}

constexpr const char* kNoBackend =
    "no inference backend is available. To install a local, tool-capable model (no account required, works on "
    "Windows/Linux/macOS), run:\n"
    "    kiv models pull qwen/qwen3-4b:q4_k_m\n"
    "To use Zembrix's hosted models instead, run:\n"
    "    kiv auth login\n"
    "(underlying error: ";
constexpr const char* kReauth =
    "your Zembrix session has expired or was rejected — re-authenticate:\n"
    "    kiv auth login\n"
    "Or install a tool-capable on-device model so KIV can answer (including tool use) without an account:\n"
    "    kiv models pull qwen/qwen3-4b:q4_k_m\n"
    "(underlying error: ";

TEST(InferenceError, Guidance) {
  const std::string not_found = InferenceError::model_not_found("x").display();
  EXPECT_EQ(unavailability_reason(not_found), std::string(kNoBackend) + not_found + ")");
  for (const char* text : {"no credential for x", "inference failed: no models available", "no inference runner here"})
    EXPECT_TRUE(unavailability_reason(text).has_value()) << text;
  EXPECT_FALSE(unavailability_reason("Model not found: x").has_value());
  EXPECT_FALSE(unavailability_reason("").has_value());

  EXPECT_EQ(is_auth_error("HTTP 401 Unauthorized"), std::string(kReauth) + "HTTP 401 Unauthorized)");
  const struct {
    const char* text;
    bool auth;
  } cases[] = {
      {"HTTP 401 Unauthorized", true},   {"status 401", false},           {"Forbidden", false},
      {"403 FORBIDDEN", true},           {"Token Expired", true},         {"Org lookup failed: 500", true},
      {"Authentication Required", true}, {"error: invalid_grant", true},  {"unauthorized", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auth_error(c.text).has_value(), c.auth) << c.text;
}

// A provider's status decides the guidance: a body quoting another status or a guidance cue
// does not, and only an error without a status is read as text.
TEST(InferenceError, GuidanceForAnErrorFollowsItsStatus) {
  enum class Guidance { none, no_backend, reauth };
  const struct {
    InferenceError error;
    Guidance guidance;
  } cases[] = {
      {InferenceError::inference_failed("Zembrix chat failed: HTTP 401: {}", 401), Guidance::reauth},
      {InferenceError::inference_failed("Zembrix org lookup failed: HTTP 403: nope", 403), Guidance::reauth},
      {InferenceError::inference_failed("Zembrix chat failed: HTTP 500: 401 Unauthorized", 500), Guidance::none},
      {InferenceError::inference_failed("Zembrix org lookup failed: HTTP 502: bad gateway", 502), Guidance::none},
      {InferenceError::inference_failed("API returned 404: model not found", 404), Guidance::none},
      {InferenceError::transient_remote("API returned 503: no credential, 401 unauthorized", 503), Guidance::none},
      {InferenceError::account_rejected("openai", "HTTP 401 Unauthorized: key revoked", 401), Guidance::none},
      {InferenceError::transient_remote("HTTP 401 Unauthorized", std::nullopt), Guidance::reauth},
      {InferenceError::inference_failed("no models available"), Guidance::no_backend},
      {InferenceError::model_not_found("x"), Guidance::no_backend},
      {InferenceError::inference_failed("the answer was cut"), Guidance::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    const auto no_backend = unavailability_reason(c.error);
    const auto reauth = is_auth_error(c.error);
    EXPECT_EQ(no_backend.has_value(), c.guidance == Guidance::no_backend);
    EXPECT_EQ(reauth.has_value(), c.guidance == Guidance::reauth);
    if (no_backend) {
      EXPECT_EQ(*no_backend, std::string(kNoBackend) + c.error.display() + ")");
    }
    if (reauth) {
      EXPECT_EQ(*reauth, std::string(kReauth) + c.error.display() + ")");
    }
  }
}

TEST(InferenceError, FailureClassFollowsTheStatusAndOnlyWithoutOneTheText) {
  using F = FailureClass;
  const struct {
    std::optional<std::uint16_t> status;
    const char* text;
    FailureClass expected;
  } cases[] = {
      // a body quoting a status or a cue decides nothing when the answer has a status
      {404, "Zembrix chat failed: HTTP 404: retry after 429 ms", F::quality},
      {422, "API returned 422: unauthorized tool name, service unavailable", F::quality},
      {400, "API returned 400: RESOURCE_EXHAUSTED", F::not_quality},
      // the real statuses
      {429, "API returned 429: slow down", F::rate_limit},
      {429, "", F::rate_limit},
      {401, "Zembrix chat failed: HTTP 401: {}", F::not_quality},
      {403, "", F::not_quality},
      {408, "", F::not_quality},
      {500, "the answer was nonsense", F::not_quality},
      {503, "", F::not_quality},
      {529, "", F::not_quality},
      {402, "", F::quality},
      // without a status the text is read
      {std::nullopt, "API returned 429 Too Many Requests", F::rate_limit},
      {std::nullopt, "quota RESOURCE_EXHAUSTED", F::rate_limit},
      {std::nullopt, "quota resource_exhausted", F::quality},
      {std::nullopt, "Connection reset by peer", F::not_quality},
      {std::nullopt, "HTTP 503 Service Unavailable", F::not_quality},
      {std::nullopt, "Unauthorized", F::not_quality},
      {std::nullopt, "the answer was nonsense", F::quality},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.status, c.text), c.expected) << c.text << " / " << c.status.value_or(0);
  }
}

TEST(InferenceError, StatusAndTransience) {
  const struct {
    std::optional<std::uint16_t> status;
    const char* text;
    bool transient;
  } cases[] = {
      {499, "", false},     {500, "", true},          {429, "", true},
      {408, "", true},      {404, "timeout", false},  {std::nullopt, "Connection RESET by peer", true},
      {std::nullopt, "API returned 5whatever", true}, {std::nullopt, "request timed out", true},
      {std::nullopt, "unexpected EOF", true},         {std::nullopt, "api returned 404", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_error(c.status, c.text), c.transient) << c.text;
}

}  // namespace
}  // namespace kiv::inference
