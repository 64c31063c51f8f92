// Remote request execution against the fake server: attempts and back-offs on the manual clock,
// statuses and their texts, key-pool feedback, key sources, URLs, the plain-http credential
// refusal and the Bedrock route over TLS.
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/secret_store.hpp"
#include "remote/bedrock_route.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace send_test {

using namespace std::chrono_literals;
using kiv::testing::ScriptedReply;

// The usage numbers matter as well as the text. The 3 prompt tokens agree with the 12-byte prompt
// of chat_request at four bytes a token, so keep the two in step when changing either.
constexpr std::string_view kChatReply =
    R"({"choices":[{"message":{"role":"assistant","content":"hi there"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// Builds a remote model whose first key variable is the one the fixture sets. The endpoint goes in
// as given, so callers pass the fake server's base URL, a URL with a path suffix, or, for the
// Bedrock protocol, a region name.
ModelSchema remote_model(std::string endpoint, ApiProtocol protocol = ApiProtocol::open_ai_compat,
                         std::vector<std::string> extra_keys = {}) {
  ModelSchema m;
  m.id = "test/model";
  m.name = "gpt-test";
  m.provider = "openai";
  // The reply body carries no window size, so the 128000 that the success test reads from the
  // usage can come from here alone.
  m.context_length = 128000;
  m.source = RemoteApiSource{std::move(endpoint), "KIV_TEST_KEY", std::move(extra_keys), std::nullopt, protocol};
  return m;
}

// The content is exactly 12 bytes long, which the key pool's input token assertion relies on.
ProviderRequest chat_request() {
  ProviderRequest r;
  r.model = "gpt-test";
  r.messages = {json::Value::object({{"role", "user"}, {"content", "hello world!"}})};
  return r;
}

// Folds success and failure into one string, so a test can compare the whole error text and a call
// that wrongly succeeds shows up as "ok" in the mismatch.
std::string text_of(const ProtocolResult<ProviderResponse>& r) { return r.ok() ? "ok" : r.error().display(); }

// Sets up one backend with a fake server, a file-based secret store and a clock that moves when a
// test advances it. Declaration order matters: the environment, the clock and the secrets have to
// exist before the backend, whose initializer uses the last two. Calls that back off go through
// start() and expect_backoff(); calls that end after one attempt can use send().
class SendTest : public ::testing::Test {
 protected:
  test::ScopedHome home;
  test::ScopedEnv key{"KIV_TEST_KEY", "sk-test"};
  // A null value removes the variable for the life of the object, so whatever the developer's own
  // shell exports can't change the result.
  test::ScopedEnv key2{"KIV_TEST_KEY_2", nullptr};
  test::ScopedEnv or_key{"OPENROUTER_API_KEY", nullptr};
  base::ManualClock clock;
  kiv::testing::FakeHttpServer server;
  std::shared_ptr<kiv::testing::FileSecretStore> secrets = std::make_shared<kiv::testing::FileSecretStore>();
  RemoteBackend backend = make_remote_backend(http::Client(), AccountServices{secrets, nullptr}, clock);

  // Returns while the call is still running. The model and the request are therefore moved into
  // members first, where they outlive this function for anything the coroutine refers to. A second
  // start() overwrites them, so begin it after the previous future is ready.
  std::future<ProtocolResult<ProviderResponse>> start(ModelSchema model, ProviderRequest request = chat_request()) {
    model_ = std::move(model);
    request_ = std::move(request);
    return kiv::testing::start(send_provider_request(request_, model_, backend));
  }
  // Waits in real time and never moves the manual clock, so it suits calls that end without
  // sleeping. A call that backs off would stay asleep here: the EXPECT records the miss, but get()
  // then goes on waiting.
  ProtocolResult<ProviderResponse> send(ModelSchema model, ProviderRequest request = chat_request()) {
    auto f = start(std::move(model), std::move(request));
    EXPECT_EQ(f.wait_for(kiv::testing::kSoon), std::future_status::ready);
    return f.get();
  }
  // Waits for the call to sleep, checks that nothing happens a millisecond early, then wakes it.
  void expect_backoff(std::chrono::milliseconds length, std::size_t requests_so_far) {
    // The sleeper must be registered before the clock moves. Advancing too early would let the
    // call start its sleep from the later time, and the steps below would no longer reach its
    // deadline.
    ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
    // Stops one millisecond short: for a 3 s back-off the clock moves 2999 ms, the runtime gets
    // time to act on a wrong wake-up, and the request count has to be unchanged. The last
    // millisecond then ends the sleep.
    clock.advance(length - 1ms);
    kiv::testing::settle();
    EXPECT_EQ(server.requests().size(), requests_so_far);
    clock.advance(1ms);
  }
  // Takes a fresh snapshot on each call and returns a reference into it, so the next call
  // invalidates the earlier result. Copy the value to compare before and after. The pool is keyed
  // by endpoint, here the plain server's base URL, and a key without an entry gives default
  // statistics.
  const KeyPoolStats& stats(const std::string& id) {
    snapshot_ = backend.key_pool->snapshot();
    for (const auto& s : snapshot_[server.base_url()]) {
      if (s.env_var == id) return s;
    }
    static KeyPoolStats none;
    return none;
  }

  ModelSchema model_;
  ProviderRequest request_;
  std::map<std::string, std::vector<KeyPoolStats>> snapshot_;
};

TEST_F(SendTest, SuccessSendsTheHandlerRequestAndReportsToThePool) {
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, std::string(kChatReply)));
  auto result = send(remote_model(server.base_url()));
  ASSERT_TRUE(result.ok()) << text_of(result);
  EXPECT_EQ(result.value().text, "hi there");
  // The context window is filled in from the model's schema, while the token counts of the same
  // usage record come from the reply.
  EXPECT_EQ(result.value().usage->context_window, 128000u);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(json::parse(req.body).find("model")->as_string(), "gpt-test");
  EXPECT_EQ(stats("KIV_TEST_KEY").successes, 1u);
  EXPECT_EQ(stats("KIV_TEST_KEY").total_input_tokens, 3u);  // "hello world!" is 12 bytes
}

TEST_F(SendTest, ThreeBusyRepliesGiveThreeRequestsBothBackOffsAndTheTransientText) {
  auto busy = ScriptedReply::text(503, "busy");
  // A repeating reply answers each further request on the path as well, so one script entry serves
  // the three attempts.
  busy.repeat = true;
  server.enqueue("/v1/chat/completions", busy);
  auto f = start(remote_model(server.base_url()));
  // Makes sure the first request has arrived before the back-off check compares the count with 1.
  ASSERT_TRUE(kiv::testing::eventually([&] { return server.requests().size() == 1; }));
  expect_backoff(3s, 1);
  ASSERT_TRUE(kiv::testing::eventually([&] { return server.requests().size() == 2; }));
  expect_backoff(6s, 2);
  ASSERT_EQ(f.wait_for(kiv::testing::kSoon), std::future_status::ready);
  auto result = f.get();
  // Once the attempts are used up, the last status and body are wrapped in the transient text,
  // with the status printed as Some(503).
  EXPECT_EQ(text_of(result), "transient remote failure after retries (status=Some(503)): API returned 503: busy");
  EXPECT_EQ(result.error().kind(), InferenceError::Kind::transient_remote);
  EXPECT_EQ(server.requests().size(), 3u);
  // Each attempt is reported to the pool separately, so one failed call costs the key three
  // failures.
  EXPECT_EQ(stats("KIV_TEST_KEY").failures, 3u);
  // Two back-offs separate three attempts. A sleeper left here would mean that the call also waits
  // after the last one.
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(SendTest, BusyThenTimeOutThenSuccessCountsTheWholeCallAsLatency) {
  // The send limit runs in real time, not on the manual clock. It has to stay well below the 2 s
  // head delay of the slow reply and well above what a local reply needs.
  backend.settings.send_timeout = 300ms;
  server.enqueue("/v1/chat/completions", ScriptedReply::text(529, "overloaded"));
  auto slow = ScriptedReply::json(200, std::string(kChatReply));
  slow.head_delay = 2s;
  server.enqueue("/v1/chat/completions", slow);
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, std::string(kChatReply)));
  auto f = start(remote_model(server.base_url()));
  expect_backoff(3s, 1);
  ASSERT_TRUE(kiv::testing::eventually([&] { return server.requests().size() == 2; }));
  // No status arrives for the second attempt. Its time-out still leads to the longer back-off,
  // just as a busy reply would.
  expect_backoff(6s, 2);
  ASSERT_EQ(f.wait_for(kiv::testing::kSoon), std::future_status::ready);
  auto result = f.get();
  ASSERT_TRUE(result.ok()) << text_of(result);
  // The manual clock advanced 3 s and then 6 s, so a latency of at least 9000 ms shows that the
  // waits count along with the last attempt.
  EXPECT_GE(stats("KIV_TEST_KEY").total_latency_ms, 9000u);
  EXPECT_EQ(stats("KIV_TEST_KEY").successes, 1u);
  EXPECT_EQ(stats("KIV_TEST_KEY").failures, 1u);  // the time-out is not reported
}

TEST_F(SendTest, StatusesThatAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool rate_limit;
  };
  // A 504 ends the call at once, unlike the 503 and 529 above. The body of 2,000,000 bytes checks
  // that an error quotes the first 200 bytes and states the full size. For 401 and 402 the text is
  // a fixed sentence per status and the body is left out.
  const Case cases[] = {
      {504, "gateway", "inference failed: API returned 504: gateway", false},
      {400, "prompt is 1429 tokens", "inference failed: API returned 400: prompt is 1429 tokens", false},
      {400, std::string(2'000'000, 'b'),
       "inference failed: API returned 400: " + std::string(200, 'b') + " (first 200 of 2000000 bytes)", false},
      {401, "no", "openai account rejected the request (HTTP 401): provider rejected the API key \xE2\x80\x94 check the configured credential", false},
      {402, "{}", "openai account rejected the request (HTTP 402): provider account is out of credits or over quota", false},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.enqueue("/v1/chat/completions", ScriptedReply::text(c.status, c.body));
    // A copy on purpose: the reference that stats() returns would be replaced by the call after
    // the send.
    const auto before = stats("KIV_TEST_KEY");
    EXPECT_EQ(text_of(send(remote_model(server.base_url()))), c.text);
    // One request means no retry. That send() came back at all, with the clock standing still,
    // means there was no back-off either.
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
    EXPECT_EQ(stats("KIV_TEST_KEY").rate_limits - before.rate_limits, c.rate_limit ? 1u : 0u) << c.status;
  }
}

// Shows three overrides working together: the test mode enables the base variable, the base
// variable replaces the model's endpoint, and the key comes from OPENROUTER_API_KEY although the
// model names KIV_TEST_KEY, which is set too.
TEST_F(SendTest, OpenRouterKeyBaseAndAccountText) {
  test::ScopedEnv mode("KIV_OPENROUTER_TEST_MODE", "1");
  test::ScopedEnv base("OPENROUTER_API_BASE", server.base_url().c_str());
  test::ScopedEnv k("OPENROUTER_API_KEY", "sk-or");
  server.enqueue("/v1/chat/completions", ScriptedReply::json(402, R"({"error":{"message":"no credits"}})"));
  // Names under .invalid are reserved and never resolve, so the request can reach the fake server
  // only if the override applies.
  auto model = remote_model("https://openrouter.invalid/api", ApiProtocol::open_router);
  model.provider = "openrouter";
  EXPECT_EQ(text_of(send(model)),
            "openrouter account rejected the request (HTTP 402): OpenRouter account is out of credits \xE2\x80\x94 "
            "add credits in OpenRouter and retry");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-or");
  // With the test mode spelled otherwise the base variable is ignored.
  test::ScopedEnv other("KIV_OPENROUTER_TEST_MODE", "true");
  // The mode now reads "true" instead of "1", and the endpoint falls back to the one in the model.
  EXPECT_EQ(resolve_remote_endpoint(model).value().endpoint, "https://openrouter.invalid/api");
}

TEST_F(SendTest, MissingKeysFailNamingTheVariablesAndSendNothing) {
  test::ScopedEnv unset("KIV_TEST_KEY", nullptr);
  // Both variables are unset and the secret store is empty, so the error has to list the main
  // variable first and the extra one after it.
  auto model = remote_model(server.base_url(), ApiProtocol::open_ai_compat, {"KIV_TEST_KEY_2"});
  EXPECT_EQ(text_of(send(model)),
            fmt::format("inference failed: no API keys available for endpoint {} (checked env vars: "
                        "[\"KIV_TEST_KEY\", \"KIV_TEST_KEY_2\"])",
                        server.base_url()));
  // OpenRouter models fail with their own message, because the key they need does not come from
  // the model's variable.
  auto openrouter = remote_model(server.base_url(), ApiProtocol::open_router);
  EXPECT_EQ(text_of(send(openrouter)), "inference failed: " + std::string(kOpenRouterKeyMissing));
  // A secret store that fails is treated like one without the key: the call still ends in the
  // missing-key text instead of a store error.
  secrets->set_mode(kiv::testing::FileSecretStore::Mode::failing);
  EXPECT_NE(text_of(send(model)).find("no API keys available"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendTest, AKeyOnlyInTheKeychainIsUsedAndListedUnderItsVariable) {
  test::ScopedEnv unset("KIV_TEST_KEY", nullptr);
  // The entry is filed under the service name "kiv" and the variable's name, which is also how the
  // pool then lists the key.
  secrets->put("kiv", "KIV_TEST_KEY", "sk-chain");
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, std::string(kChatReply)));
  ASSERT_TRUE(send(remote_model(server.base_url())).ok());
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-chain");
  EXPECT_EQ(stats("KIV_TEST_KEY").successes, 1u);
  // The store's file must be readable and writable by its owner and by nobody else, mode 0600. The
  // mask drops bits outside the ordinary permissions before comparing.
  EXPECT_EQ(std::filesystem::status(secrets->path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SendTest, ACommaListIsUsedRoundRobinWithBlankPiecesSkipped) {
  // The list holds k-one, a piece of one space, and k-two. Pieces are trimmed, and the blank one
  // must never become a key.
  test::ScopedEnv list("KIV_TEST_KEY", "k-one, ,k-two");
  auto ok = ScriptedReply::json(200, std::string(kChatReply));
  ok.repeat = true;
  server.enqueue("/v1/chat/completions", ok);
  // Two calls are enough to see the rotation: the first takes k-one and the second k-two. Each key
  // keeps its own statistics, the second under the variable's name with an index.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(remote_model(server.base_url())).ok());
  const auto reqs = server.requests();
  EXPECT_EQ(reqs.at(0).header("authorization"), "Bearer k-one");
  EXPECT_EQ(reqs.at(1).header("authorization"), "Bearer k-two");
  EXPECT_EQ(stats("KIV_TEST_KEY[2]").successes, 1u);
}

TEST_F(SendTest, UrlsPerProtocol) {
  struct Case {
    ApiProtocol protocol;
    std::string endpoint_suffix;
    std::string target;
  };
  // The suffixes check how a base URL and a path are joined. The Azure slash must not be doubled,
  // and an Anthropic endpoint that already ends in /v1/messages/ must not get the path twice. For
  // Google the key travels in the query, which is why a later test looks for it in errors.
  const Case cases[] = {
      {ApiProtocol::azure_open_ai, "/", "/openai/deployments/gpt-test/chat/completions?api-version=2024-10-21"},
      {ApiProtocol::anthropic, "/v1/messages/", "/v1/messages"},
      {ApiProtocol::google, "", "/v1beta/models/gpt-test:generateContent?key=sk-test"},
      {ApiProtocol::open_ai_responses, "", "/v1/responses"},
  };
  // The fallback answers whatever path is asked, so a wrong URL shows up as a target mismatch.
  // Status 418 is not retried, which keeps the count at one request; the result itself is of no
  // interest.
  server.set_fallback([](const kiv::testing::RecordedRequest&) { return ScriptedReply::text(418, "teapot"); });
  for (const auto& c : cases) {
    server.clear_requests();
    send(remote_model(server.base_url() + c.endpoint_suffix, c.protocol));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, c.target);
  }
}

TEST_F(SendTest, NoCredentialGoesOverPlainHttpToAnotherHost) {
  EXPECT_EQ(text_of(send(remote_model("http://192.0.2.10:8080"))),
            "inference failed: refusing to send a credential over plain http to 192.0.2.10 (use https)");
  EXPECT_TRUE(credential_may_travel("http://localhost:1/x"));
  EXPECT_TRUE(credential_may_travel("http://[::1]:80/"));
  EXPECT_TRUE(credential_may_travel("https://api.example/"));
  EXPECT_FALSE(credential_may_travel("http://127.0.0.1.evil.example/"));
  EXPECT_FALSE(credential_may_travel("http://user@10.0.0.1/"));
  // A keyless local server is reached over plain http.
  ModelSchema local;
  local.id = "local/vllm";
  local.source = VllmMlxSource{server.base_url(), "m"};
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, std::string(kChatReply)));
  EXPECT_TRUE(send(local).ok());
  // The fixture's KIV_TEST_KEY is still set here, so the check makes sure that it is not attached
  // to a model that needs no key. A missing header passes as well.
  EXPECT_FALSE(server.requests().at(0).header("authorization").value_or("").ends_with("sk-test"));
}

TEST_F(SendTest, TheKeyInAGeminiUrlNeverReachesErrorsOrDiagnostics) {
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(collector);
  std::string closed_base;
  {
    // The server is created only to obtain a port. It is gone at the end of the block, so
    // connecting to its address fails and the error text has a URL to show.
    kiv::testing::FakeHttpServer gone;
    closed_base = gone.base_url();
  }
  auto f = start(remote_model(closed_base, ApiProtocol::google));
  // The expected count stays 0 because expect_backoff() counts requests at the fixture's server,
  // while this call goes to the closed address.
  expect_backoff(3s, 0);
  expect_backoff(6s, 0);
  ASSERT_EQ(f.wait_for(kiv::testing::kSoon), std::future_status::ready);
  const std::string text = text_of(f.get());
  // No HTTP reply was ever received, hence status=None where the busy test has Some(503).
  EXPECT_TRUE(text.starts_with("transient remote failure after retries (status=None): inference failed: HTTP error: "))
      << text;
  EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
  EXPECT_NE(text.find("key=REDACTED"), std::string::npos) << text;
  // Without this flag the loop would also pass if no request event had been captured at all. It
  // ends up holding the result of the last such event.
  bool traced = false;
  for (const auto& e : collector->events()) {
    for (const auto& field : e.fields) {
      if (const auto* v = std::get_if<std::string>(&field.value)) {
        EXPECT_EQ(v->find("sk-test"), std::string::npos);
      }
    }
    if (e.message == "protocol handler request") traced = e.field_text("url")->ends_with("?key=REDACTED");
  }
  EXPECT_TRUE(traced);
}

TEST_F(SendTest, ModelsThatAreNotRemote) {
  ModelSchema m;
  m.id = "local/qwen";
  m.source = LocalSource{};
  // A local model is turned away with an error naming its id; this route does not fall back to
  // running it.
  EXPECT_EQ(text_of(send(m)), "inference failed: model local/qwen is not remote");
}

TEST_F(SendTest, AnAnswerLongerThanTheCapFailsInsteadOfBeingRead) {
  backend.settings.max_response_bytes = 1000;
  // The body is a valid reply followed by 5000 spaces. Without the cap it would parse and succeed,
  // so the failure can come from the size alone.
  auto huge = ScriptedReply::json(200, std::string(kChatReply) + std::string(5000, ' '));
  huge.repeat = true;
  server.enqueue("/v1/chat/completions", huge);
  auto f = start(remote_model(server.base_url()));
  ASSERT_TRUE(kiv::testing::eventually([&] { return server.requests().size() == 1; }));
  // Going over the cap counts as a transient failure: the call makes its three attempts with both
  // back-offs before the error comes out.
  expect_backoff(3s, 1);
  ASSERT_TRUE(kiv::testing::eventually([&] { return server.requests().size() == 2; }));
  expect_backoff(6s, 2);
  ASSERT_EQ(f.wait_for(kiv::testing::kSoon), std::future_status::ready);
  const std::string text = text_of(f.get());
  EXPECT_NE(text.find("response body exceeds the limit of 1000 bytes"), std::string::npos) << text;
}

TEST_F(SendTest, AKeyIsRestedForARateLimitNotForANumberInTheText) {
  struct Case {
    int status;
    std::string body;
    bool rate_limit;
  };
  // A 400 counts as a rate limit when a structured error field says so: the status, the type or
  // the code. The digits 429 inside a message do not count, and neither does RESOURCE_EXHAUSTED
  // under a 404.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"prompt is 1429 tokens too long"}})", false},
      {400, "limit 429", false},
      {400, R"({"error":{"code":400,"status":"RESOURCE_EXHAUSTED","message":"quota"}})", true},
      {400, R"({"error":{"type":"rate_limit_error","message":"slow down"}})", true},
      {400, R"({"error":{"code":"rate_limit_exceeded"}})", true},
      {404, R"({"error":"RESOURCE_EXHAUSTED"})", false},
  };
  // The pool keeps its counters from case to case, so the expected values are running totals and
  // the order of the cases matters.
  std::uint64_t rate_limits = 0, failures = 0;
  for (const Case& c : cases) {
    server.enqueue("/v1/chat/completions", ScriptedReply::text(c.status, c.body, "application/json"));
    (void)send(remote_model(server.base_url()));
    (c.rate_limit ? rate_limits : failures) += 1;
    // Each reply must raise exactly one of the two counters. The clock does not move between the
    // cases, so this also shows that an endpoint's single key is still handed out right after a
    // rate limit.
    EXPECT_EQ(stats("KIV_TEST_KEY").rate_limits, rate_limits) << c.body;
    EXPECT_EQ(stats("KIV_TEST_KEY").failures, failures) << c.body;
  }
}

// Adds a second server that speaks TLS, and points the backend at it. The server inherited from
// SendTest stays idle here, so requests have to be looked up on tls, and the inherited stats()
// covers the other address.
class BedrockTest : public SendTest {
 protected:
  kiv::testing::FakeHttpServer tls{kiv::testing::FakeServerOptions{.tls = true}};
  test::ScopedEnv access{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"};
  test::ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI"};
  test::ScopedEnv session{"AWS_SESSION_TOKEN", "session-token"};

  void SetUp() override {
    // The client from the base class does not know the fake server's certificate, so it is
    // replaced by one that trusts the server's CA file. The host setting then sends the call to
    // the local port instead of the region's own host.
    backend.client = http::Client(http::ClientOptions{.ca_file = tls.ca_file()});
    backend.settings.bedrock_host = fmt::format("127.0.0.1:{}", tls.port());
  }
  // For this protocol the endpoint field carries a region, not a URL.
  ModelSchema bedrock(std::string region) { return remote_model(std::move(region), ApiProtocol::bedrock); }
  ProviderRequest converse() {
    auto r = chat_request();
    // The colon forces escaping: the path has to contain %3A. The URL uses the request's model, as
    // the schema's name is still gpt-test.
    r.model = "anthropic.claude-v2:1";
    return r;
  }
};

TEST_F(BedrockTest, SignedConverseCall) {
  tls.enqueue("/model/anthropic.claude-v2%3A1/converse",
              ScriptedReply::json(200, R"({"output":{"message":{"role":"assistant","content":[{"text":"hi"}]}},)"
                                       R"("stopReason":"end_turn","usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3}})"));
  auto result = send(bedrock("us-east-1"), converse());
  ASSERT_TRUE(result.ok()) << text_of(result);
  EXPECT_EQ(result.value().text, "hi");
  const auto req = tls.requests().at(0);
  EXPECT_EQ(req.target, "/model/anthropic.claude-v2%3A1/converse");
  // The signing time comes from the manual clock, which starts at midnight UTC on 1 January 2025
  // and is not advanced here. The same day appears in the credential scope below.
  EXPECT_EQ(req.header("x-amz-date"), "20250101T000000Z");
  EXPECT_EQ(req.header("x-amz-security-token"), "session-token");
  EXPECT_TRUE(req.header("authorization")->starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250101/us-east-1/bedrock/aws4_request"));
}

TEST_F(BedrockTest, NoRetryAndTheStatusText) {
  tls.enqueue("/model/anthropic.claude-v2%3A1/converse", ScriptedReply::text(429, "slow down"));
  // A 429 would tempt a retry, but here it comes straight back. The clock stands still, so a
  // back-off would have left send() waiting.
  EXPECT_EQ(text_of(send(bedrock("us-east-1"), converse())), "inference failed: Bedrock returned 429: slow down");
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_F(BedrockTest, ADrippedOrOverLongBodyEndsTheCall) {
  // Twenty chunks 100 ms apart take 2 s. Each gap is shorter than 300 ms, so the time-out proves
  // that the limit covers the whole body and not the pause between two chunks.
  backend.settings.body_timeout = 300ms;
  auto dripped = ScriptedReply::text(200, "");
  for (int i = 0; i < 20; ++i) dripped.chunks.push_back({100ms, " "});
  tls.enqueue("/model/anthropic.claude-v2%3A1/converse", dripped);
  const std::string late = text_of(send(bedrock("us-east-1"), converse()));
  EXPECT_TRUE(late.starts_with("inference failed: read Bedrock body: ")) << late;
  EXPECT_NE(late.find("operation timed out"), std::string::npos) << late;

  // The 5000 bytes arrive without delay, so the size cap ends this call, not the time limit that
  // is still set from above.
  backend.settings.max_response_bytes = 1000;
  tls.enqueue("/model/anthropic.claude-v2%3A1/converse", ScriptedReply::text(200, std::string(5000, ' ')));
  const std::string long_body = text_of(send(bedrock("us-east-1"), converse()));
  EXPECT_NE(long_body.find("response body exceeds the limit of 1000 bytes"), std::string::npos) << long_body;
}

TEST_F(BedrockTest, BadRegionsAndMissingCredentialsSendNothing) {
  const std::string region_text = "inference failed: " + std::string(kBedrockRegionText);
  // The region becomes part of a host name, so it is checked strictly: blank, upper-case and
  // punctuated values are refused, and a trailing space is not trimmed away.
  for (std::string region : {"   ", "", "x.evil/#", "US-EAST-1", "us-east-1 ", "127.0.0.1:1@evil"}) {
    EXPECT_EQ(text_of(send(bedrock(region), converse())), region_text) << region;
  }
  // Removing the secret alone is enough to fail; the access key and the session token are still
  // set.
  test::ScopedEnv unset("AWS_SECRET_ACCESS_KEY", nullptr);
  EXPECT_EQ(text_of(send(bedrock("us-east-1"), converse())),
            "inference failed: " + std::string(kBedrockCredentialsText));
  EXPECT_TRUE(tls.requests().empty());
}

}  // namespace
}  // namespace kiv::inference
