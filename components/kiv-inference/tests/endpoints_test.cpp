/*
 * Compares the exact output of small helpers (endpoint URLs, cache markers, certificate notices,
 * failure texts, transcript and weight-map readers) with literal strings, and measures the web
 * client's time limits against a local fake HTTP server. The string tests are independent and
 * share no state. The client test is the one with an order to keep: replies are queued on the
 * server before a request is sent, and the runtime drives each request to its end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kiv/base/runtime.hpp"
#include "kiv/inference/remote/endpoints.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "protocol/anthropic.hpp"
#include "remote/text_collection.hpp"

namespace kiv::inference {
namespace endpoints_test {

using namespace std::chrono_literals;

TEST(EndpointUrls, GeminiAndVertex) {
  // The trailing slashes of the base are stripped, all three here, before the version path is
  // added. The key goes into the query string.
  EXPECT_EQ(gemini_generate_url("https://g.example///", "gemini-2.5-pro", "K1"),
            "https://g.example/v1beta/models/gemini-2.5-pro:generateContent?key=K1");
  // The base already carries the project and location, so only the publisher path is appended, and
  // no key appears in the URL.
  EXPECT_EQ(vertex_generate_url("https://v.example/projects/p/locations/l", "gemini-2.5-flash"),
            "https://v.example/projects/p/locations/l/publishers/google/models/gemini-2.5-flash:generateContent");
  // These checks pin positions in the table, so inserting or reordering names before index 7
  // breaks them.
  EXPECT_EQ(kProtocolHandlerNames[0], "openai");
  EXPECT_EQ(kProtocolHandlerNames[4], "google-gemini");
  EXPECT_EQ(kProtocolHandlerNames[7], "bedrock");
  EXPECT_EQ(json::to_string(anthropic_cache_control(false)), R"({"type":"ephemeral"})");
  // The one-hour form adds a ttl member, while the short form leaves it out instead of writing a
  // default.
  EXPECT_EQ(json::to_string(anthropic_cache_control(true)), R"({"ttl":"1h","type":"ephemeral"})");
}

TEST(CertStoreNotice, BothForms) {
  // The last field picks the wording: false says the built-in bundle still serves, true says every
  // TLS request will fail. The first text lands in the parentheses and the second closes the
  // sentence.
  EXPECT_EQ(cert_store_notice_text({"E", "D", false}),
            "the OS certificate store failed to load (E), so this HTTP client now trusts only the built-in public "
            "CA bundle \xE2\x80\x94 calls to endpoints signed by a private or corporate CA will fail. D");
  EXPECT_EQ(cert_store_notice_text({"E", "D", true}),
            "the OS certificate store failed to load (E) and the built-in public CA bundle could not be used "
            "either, so every TLS request from this HTTP client will fail. D");
}

TEST(WebClient, WholeRequestLimitAndAnUnbuildableClient) {
  auto built = build_web_client(InferenceSettings{});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->options().total_timeout, std::chrono::milliseconds(20'000));
  InferenceSettings unreadable;
  unreadable.ca_file = "/nonexistent/kiv-ca.pem";
  auto failed = build_web_client(unreadable);
  // An unreadable CA file fails the whole build, and the error names the path.
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("cannot read the CA file /nonexistent/kiv-ca.pem"), std::string::npos);

  // A client with a lowered limit: a slower server times out, a faster one answers.
  base::AsyncRuntime rt{base::AsyncRuntimeOptions{.worker_threads = 1}};
  kiv::testing::FakeHttpServer server;
  auto slow = kiv::testing::ScriptedReply::text(200, "slow");
  // With the 400 ms limit set below, a 900 ms delay must time out and a 100 ms delay must not. The
  // wide gaps leave room for scheduling jitter.
  slow.head_delay = 900ms;
  auto quick = kiv::testing::ScriptedReply::text(200, "quick");
  quick.head_delay = 100ms;
  server.enqueue("/slow", slow);
  server.enqueue("/quick", quick);
  InferenceSettings settings;
  settings.web_request_timeout = 400ms;
  http::Client web = make_web_client(settings);
  try {
    rt.block_on(web.send(http::get(server.url("/slow"))));
    // FAIL leaves the test at once, so the checks after the try block run only when the request
    // threw.
    FAIL() << "no time-out";
  } catch (const http::Error& e) {
    EXPECT_TRUE(e.is_timeout());
    CertStoreNotice notice{"E", "D", false};
    // A certificate notice is supplied, yet a time-out message must come out without any bracketed
    // part.
    EXPECT_EQ(api_error_message(&notice, "fetch", e).find('['), std::string::npos);
  }
  EXPECT_EQ(rt.block_on(web.send(http::get(server.url("/quick")))).body, "quick");
  // A limit of the request's own replaces the client's.
  server.enqueue("/own-limit", slow);
  http::Request patient = http::get(server.url("/own-limit"));
  // Three seconds outlasts the 900 ms delay, so the reply arrives although the client's own 400 ms
  // would have run out.
  patient.total_timeout = 3s;
  EXPECT_EQ(rt.block_on(web.send(patient)).body, "slow");
}

TEST(TextCollection, FailureDetails) {
  EXPECT_EQ(failure_detail_pairs("server_error", std::nullopt), (std::vector<std::string>{"type=server_error"}));
  auto both = failure_detail_pairs("server_error", "overloaded");
  EXPECT_EQ(managed_failure_text(both), "managed inference failed (type=server_error, code=overloaded)");
  // With neither detail the list is empty, and the text then drops its parentheses altogether.
  auto none = failure_detail_pairs(std::nullopt, std::nullopt);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(managed_failure_text(none), "managed inference failed");
}

TEST(TextCollection, WeightMapAndTranscripts) {
  auto map = json::parse(R"({"a.w":"model-00002.safetensors","b.w":"model-00001.safetensors",
                             "c.w":"model-00001.safetensors","d.w":7})");
  // Each string value gives one entry, so a file named by two keys appears twice, and the number 7
  // is skipped. Callers that want distinct files must remove duplicates themselves.
  EXPECT_EQ(weight_map_file_names(map.as_object()),
            (std::vector<std::string>{"model-00002.safetensors", "model-00001.safetensors", "model-00001.safetensors"}));

  auto items = json::parse(R"([{"text":"hello"},{"other":1},{"text":3},{"text":"world"},"x"])");
  EXPECT_EQ(transcript_item_texts(items.as_array()), (std::vector<std::string>{"hello", "world"}));
  auto segments = json::parse(R"([{"Content":"a"},{"text":"b","Content":"x"},{"text":null,"Content":"y"},{}])");
  // The text member wins over Content when both exist. A null text still counts as present, so the
  // third segment gives nothing instead of falling back to "y".
  EXPECT_EQ(transcript_segment_texts(segments.as_array()), (std::vector<std::string>{"a", "b"}));

  struct Case {
    const char* doc;
    // No value means that no transcript was found, which covers empty lists as well as input that
    // is not JSON.
    std::optional<std::string> transcript;
  } cases[] = {
      {R"({"text":"plain","transcripts":[{"text":"no"}]})", "plain"},
      {R"({"transcripts":[{"text":"hello"},{},{"text":3},{"text":"world"}]})", "hello\nworld"},
      {R"([{"Content":"a"},{"text":"b","Content":"x"},{"text":null,"Content":"y"}])", "a b"},
      {R"({"transcripts":[]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  // A top-level text beats the transcripts list. Transcripts are joined with line feeds, but the
  // segments of a top-level array with spaces.
  for (const auto& c : cases) EXPECT_EQ(parse_transcript_json(c.doc), c.transcript) << c.doc;
}

}  // namespace
}  // namespace kiv::inference
