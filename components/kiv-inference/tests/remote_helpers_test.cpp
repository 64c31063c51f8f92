#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/inference/remote/endpoints.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/testing/fake_http_server.hpp"

namespace kiv::inference {
namespace remote_helpers_test {

using namespace std::chrono_literals;

TEST(RedactSecrets, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"error sending request for url (https://g.example/v1?key=AIzaSECRET&alt=sse)",
       "error sending request for url (https://g.example/v1?key=REDACTED&alt=sse)"},
      {"connect to https://user:pa55@host.example:8443/path failed",
       "connect to https://REDACTED@host.example:8443/path failed"},
      {"GET http://h/x?Token=abc123 failed", "GET http://h/x?Token=REDACTED failed"},
      {"GET http://h/x?monkey=banana&sig=s1gn) done", "GET http://h/x?monkey=banana&sig=REDACTED) done"},
      {"http://h/?a=1&API_KEY=zzz&password=p w", "http://h/?a=1&API_KEY=REDACTED&password=REDACTED w"},
      {"token=abc at start", "token=REDACTED at start"},
      {"no secrets here: http://h/path", "no secrets here: http://h/path"},
      {"https://a@b@c.example/x", "https://REDACTED@c.example/x"},
      {"http://u:p@h.example\xE2\x80\x83more", "http://REDACTED@h.example\xE2\x80\x83more"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactSecrets, CausesAndLength) {
  std::vector<std::string> causes{"Couldn't connect to server", "tail", "tail"};
  EXPECT_EQ(redact_secrets("outer", causes), "outer: Couldn't connect to server: tail");
  EXPECT_EQ(redact_secrets("failed: refused", std::vector<std::string>{"refused"}), "failed: refused");

  std::vector<std::string> nine(9, "c");
  for (std::size_t i = 0; i < nine.size(); ++i) nine[i] = "c" + std::to_string(i);
  EXPECT_EQ(redact_secrets("e", nine), "e: c0: c1: c2: c3: c4: c5: c6: c7: ...");

  std::string long_text(600, 'a');
  EXPECT_EQ(redact_secrets(long_text), std::string(512, 'a') + "... (truncated)");
  // The cut never splits a character.
  std::string multibyte = std::string(511, 'a') + "\xC3\xA9" + std::string(50, 'b');
  EXPECT_EQ(redact_secrets(multibyte), std::string(511, 'a') + "... (truncated)");
}

TEST(JoinEndpointUrl, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://api.anthropic.com/v1/messages/", "/v1/messages", "https://api.anthropic.com/v1/messages"},
      {"https://api.openai.com", "/v1/responses", "https://api.openai.com/v1/responses"},
      {"https://api.openai.com///", "/v1/chat/completions", "https://api.openai.com/v1/chat/completions"},
      {"http://h/base/", "", "http://h/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_endpoint_url(c.base, c.path), c.url) << c.base;
}

TEST(TruncatePrompt, CutsToTheWindowOnALineBoundary) {
  EXPECT_EQ(estimate_text_tokens(7), 1u);
  EXPECT_EQ(estimate_text_tokens(0), 1u);
  EXPECT_EQ(estimate_text_tokens(8), 2u);

  std::string prompt;
  for (int i = 0; prompt.size() < 20'000; ++i) prompt += "line " + std::to_string(i) + " of the prompt\n";
  prompt.resize(20'000);
  std::string cut = truncate_prompt_to_context(prompt, std::nullopt, std::nullopt, 0, 0, 1000);
  ASSERT_TRUE(cut.starts_with("[...truncated...]\n"));
  std::string kept = cut.substr(18);
  EXPECT_LE(kept.size(), 3600u);
  EXPECT_TRUE(prompt.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("line ")) << kept.substr(0, 20);

  // Fits: unchanged. System text, tools and allowances count against the window.
  EXPECT_EQ(truncate_prompt_to_context("short prompt", std::nullopt, std::nullopt, 0, 0, 1000), "short prompt");
  std::string medium(2000, 'x');
  EXPECT_EQ(truncate_prompt_to_context(medium, std::nullopt, std::nullopt, 0, 0, 1000), medium);
  json::Array tools{json::Value::object({{"name", "t"}, {"description", std::string(400, 'd')}})};
  EXPECT_NE(truncate_prompt_to_context(medium, std::string(400, 's'), tools, 300, 0, 1000), medium);
  EXPECT_NE(truncate_prompt_to_context(medium, std::nullopt, std::nullopt, 0, 500, 1000), medium);

  // No room at all: only the marker; an empty prompt stays empty; a tail without line breaks
  // is cut after its first blank.
  EXPECT_EQ(truncate_prompt_to_context(medium, std::nullopt, std::nullopt, 5000, 0, 1000), "[...truncated...]\n");
  EXPECT_EQ(truncate_prompt_to_context("", std::nullopt, std::nullopt, 5000, 0, 1000), "");
  std::string words;
  while (words.size() < 2000) words += "word ";
  std::string w = truncate_prompt_to_context(words, std::nullopt, std::nullopt, 0, 0, 200);
  EXPECT_EQ(w.substr(18, 5), "word ");
  // A cut inside a multi-byte character moves forward to the next character.
  std::string accents;
  while (accents.size() < 2000) accents += "\xC3\xA9";
  std::string a = truncate_prompt_to_context(accents, std::nullopt, std::nullopt, 0, 0, 200);
  EXPECT_EQ(a.substr(18, 2), "\xC3\xA9");
}

TEST(PickSmallLocalModel, ClimbsThenDescendsTheLadder) {
  auto entry = [](std::string name, std::uint64_t mib, bool downloaded) {
    return LocalModelEntry{std::move(name), mib, downloaded};
  };
  std::vector<LocalModelEntry> only_4b{entry("Qwen3-0.6B", 800, false), entry("Qwen3-4B", 3000, true)};
  EXPECT_EQ(pick_small_local_model("Qwen3-0.6B", 16000, only_4b, 64000), "Qwen3-4B");
  std::vector<LocalModelEntry> none{entry("Qwen3-0.6B", 800, false)};
  EXPECT_EQ(pick_small_local_model("Qwen3-0.6B", 16000, none, 64000), "Qwen3-0.6B");

  std::vector<LocalModelEntry> small_ones{entry("Qwen3-0.6B", 800, true), entry("Qwen3-1.7B", 1800, true),
                                          entry("Qwen3-8B", 9000, true)};
  // Above the preferred one first, then below it.
  EXPECT_EQ(pick_small_local_model("Qwen3-4B", 16000, small_ones, 64000), "Qwen3-8B");
  EXPECT_EQ(pick_small_local_model("Qwen3-4B", 4000, small_ones, 64000), "Qwen3-1.7B");
  // Free memory must leave 1536 MiB beyond the model's need.
  EXPECT_EQ(pick_small_local_model("Qwen3-4B", 16000, small_ones, 3400), "Qwen3-1.7B");
  EXPECT_EQ(pick_small_local_model("Qwen3-4B", 16000, small_ones, 2000), "Qwen3-4B");
  // Unreadable memory statistics: the memory condition holds.
  EXPECT_EQ(pick_small_local_model("Qwen3-4B", 16000, small_ones, std::nullopt), "Qwen3-8B");
  // A name off the ladder climbs from the bottom.
  EXPECT_EQ(pick_small_local_model("Llama-3B", 16000, small_ones, 64000), "Qwen3-0.6B");
  EXPECT_EQ(route_small_task(1000, small_ones), "Qwen3-0.6B");
  EXPECT_TRUE(free_memory_mib().has_value());
}

TEST(DownloadLocks, OneLockPerKey) {
  auto a = download_locks().lock_for("model-a");
  EXPECT_EQ(a, download_locks().lock_for("model-a"));
  EXPECT_NE(a, download_locks().lock_for("model-b"));
}

TEST(ApiErrorMessage, NoticeSuffixOnlyForConnectionFailures) {
  base::AsyncRuntime rt{base::AsyncRuntimeOptions{.worker_threads = 1}};
  std::uint16_t closed_port;
  {
    kiv::testing::FakeHttpServer gone;
    closed_port = gone.port();
  }
  http::Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1?key=sekrit";
  http::Error refused(http::ErrorKind::build, "unset");
  try {
    rt.block_on(client.send(http::get(url)));
  } catch (const http::Error& e) {
    refused = e;
  }
  ASSERT_EQ(refused.kind(), http::ErrorKind::connect);
  CertStoreNotice notice{"no keychain", "See the docs.", false};
  std::string detail = redact_secrets(refused);
  EXPECT_EQ(detail.find("sekrit"), std::string::npos);
  EXPECT_EQ(api_error_message(&notice, "HTTP error", refused),
            "HTTP error: " + detail + " [" + cert_store_notice_text(notice) + "]");
  EXPECT_EQ(api_error_message(nullptr, "HTTP error", refused), "HTTP error: " + detail);
  http::Error timeout(http::ErrorKind::timeout, "error sending request for url (http://x/)", {"operation timed out"});
  EXPECT_EQ(api_error_message(&notice, "HTTP error", timeout),
            "HTTP error: error sending request for url (http://x/): operation timed out");
}

TEST(HttpAttemptErrors, RetryableSplit) {
  using K = http::ErrorKind;
  for (K k : {K::connect, K::send, K::timeout, K::body, K::decode}) {
    EXPECT_TRUE(is_retryable_http_error(http::Error(k, "e"))) << http::error_kind_name(k);
  }
  for (K k : {K::build, K::redirect, K::status}) {
    EXPECT_FALSE(is_retryable_http_error(http::Error(k, "e"))) << http::error_kind_name(k);
  }
}

}  // namespace
}  // namespace kiv::inference
