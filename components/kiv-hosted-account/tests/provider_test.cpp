// An inference service given the keychain and the hosted account, on the keychain tool stand-in
// and a fake hosted service: the stored token and base reach the hosted endpoint, a refused token
// is renewed once, and keychain work never holds up a worker.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "kiv/auth/managed.hpp"
#include "kiv/auth/store.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/hosted_account/provider.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/keychain_stand_in.hpp"

namespace kiv::hosted_account {
namespace provider_test {

using namespace std::chrono_literals;
using kiv::testing::ScriptedReply;

const std::string kModel = "zembrix/openrouter/frontier-general";
const std::string kOrgPath = "/api/v1/organizations/me";
const std::string kSessionPath = "/connect/session";
const std::string kChatPath = "/api/v1/orgs/org-1/inference/responses";
const std::string kTokenPath = "/connect/token";

// Builds a complete event stream: one text delta, then the completed event. Doubled braces are
// fmt's escape for a literal brace. The text goes into the JSON unescaped, so it must hold no
// quotes, backslashes or line breaks.
std::string answer_stream(std::string_view text) {
  return fmt::format(
      "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"delta\":\"{}\"}}\n\n"
      "event: response.completed\ndata: {{\"type\":\"response.completed\",\"response\":{{}}}}\n\n",
      text);
}

// The hosted route's model, its base left to the account.
inference::ModelSchema hosted_model() {
  inference::ModelSchema m;
  m.id = kModel;
  m.name = kModel;
  m.provider = "zembrix";
  m.capabilities = {inference::ModelCapability::generate};
  m.context_length = 100'000;
  m.max_output_tokens = 1000;
  inference::ProprietarySource source;
  source.provider = "zembrix";
  source.endpoint = "https://unused.example";
  source.auth = inference::OAuth2Pkce{"https://unused.example", "kiv", {}};
  m.source = std::move(source);
  return m;
}

class HostedAccountTest : public ::testing::Test {
 protected:
  HostedAccountTest() {
    // A token or base set in the developer's shell would otherwise take the place of the stored
    // account. The variables must be gone before the service is built from the environment.
    for (const char* name : {"ZEMBRIX_ACCESS_TOKEN", "ZEMBRIX_API_BASE", "KIV_AUTH_REFRESH_TIMEOUT_MS",
                             "KIV_AUTH_LOCK_WAIT_MS"}) {
      stand_in_.env().unset(name);
    }
    // The resolved token is remembered for the whole process, so one left by an earlier test would
    // hide the account stored here. The destructor clears it again for whatever runs next.
    auth::reset_resolved_token_for_testing();
    // The expiry lies an hour ahead, so the token does not look stale and a refresh in these tests
    // comes from a refused request, not from the clock.
    auth::ActiveCredentials active{.account_id = "u1",
                                   .email = "u1@example.test",
                                   .access_token = "tok-1",
                                   .refresh_token = "r-1",
                                   .expires_at = auth::unix_time_secs() + 3600,
                                   .api_base = server_.base_url() + "/"};
    auth::AuthStateV2 state;
    state.revision = 1;
    state.active = active;
    state.accounts = {active};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(auth::save_auth_state(state));
    inference::ServiceConfig config;
    config.data_dir = stand_in_.home() / ".kiv";
    service_ = std::make_shared<inference::InferenceService>(
        config, inference::make_remote_backend(http::Client(), hosted_account_services()));
    service_->register_model(hosted_model());
  }
  ~HostedAccountTest() override { auth::reset_resolved_token_for_testing(); }

  // Queues one reply for each of the two account lookups. A test that expects the lookups twice
  // must call this twice.
  void script_org() {
    server_.enqueue(kOrgPath, ScriptedReply::json(200, R"({"organizationId":"org-1"})"));
    server_.enqueue(kSessionPath, ScriptedReply::json(200, R"({"account":{"email":"u1@example.test"}})"));
  }
  static inference::GenerateRequest request() {
    inference::GenerateRequest r;
    r.prompt = "hi";
    r.model = kModel;
    return r;
  }

  kiv::testing::KeychainStandIn stand_in_;
  kiv::testing::FakeHttpServer server_;
  std::shared_ptr<inference::InferenceService> service_;
};

// Follows one request through a renewal: the chat is sent with tok-1 and refused with 401, r-1 is
// exchanged for tok-2, and the chat is sent again with tok-2 and answered.
TEST_F(HostedAccountTest, StoredTokenAndBaseThenOneRenewalAfterA401) {
  script_org();
  server_.enqueue(kChatPath, ScriptedReply::text(401, "expired", "text/plain"));
  // The reply carries no new refresh token, so the stored r-1 has to survive the renewal, as the
  // last check confirms.
  server_.enqueue(kTokenPath, ScriptedReply::json(200, R"({"access_token":"tok-2","expires_in":3600})"));
  script_org();
  server_.enqueue(kChatPath, ScriptedReply::text(200, answer_stream("Hello"), "text/event-stream"));

  const inference::InferenceResult result = kiv::testing::run(service_->generate(request()));
  EXPECT_EQ(result.text, "Hello");
  const auto chats = server_.requests_for(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(chats[1].header("authorization"), "Bearer tok-2");
  const auto refreshes = server_.requests_for(kTokenPath);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=r-1");
  // Reads the store itself: the renewed token must have been saved, not just used for the second
  // request.
  auto record = auth::read_auth_state_record();
  ASSERT_TRUE(record.ok() && record.value());
  EXPECT_EQ(record.value()->active->access_token, "tok-2");
  EXPECT_EQ(record.value()->active->refresh_token, "r-1");
}

TEST_F(HostedAccountTest, ASleepingKeychainStallsNoOtherRequest) {
  script_org();
  server_.enqueue(kChatPath, ScriptedReply::text(200, answer_stream("late"), "text/event-stream"));
  // Set only now, after the fixture has saved the account, so the delay falls on the service's
  // keychain reads and not on the setup.
  stand_in_.set_mode("sleep:2");
  // With a single worker, a keychain call that blocked it would hold up the other request too,
  // which is what the time limit below would catch.
  base::AsyncRuntime runtime(base::AsyncRuntimeOptions{.worker_threads = 1});
  auto generating = std::make_shared<std::promise<std::string>>();
  std::future<std::string> generated = generating->get_future();
  // The coroutine takes its data as parameters, which are kept in its frame. Captures would live
  // in the lambda object, which is gone once this statement ends, while the coroutine is still
  // running.
  runtime.spawn([](std::shared_ptr<inference::InferenceService> service,
                   std::shared_ptr<std::promise<std::string>> done) -> boost::asio::awaitable<void> {
    try {
      inference::InferenceResult r = co_await service->generate(request());
      done->set_value(r.text);
    } catch (const std::exception& e) {
      // A failure is delivered as text, so the final comparison shows its reason instead of timing
      // out.
      done->set_value(std::string("failed: ") + e.what());
    }
  }(service_, generating));

  // Another request on the same single worker while the keychain sleeps.
  http::Client client;
  server_.enqueue("/other", ScriptedReply::text(200, "pong"));
  const auto started = std::chrono::steady_clock::now();
  std::future<void> other = runtime.start([](http::Client c, std::string url) -> boost::asio::awaitable<void> {
    // The short wait gives the generate call time to reach the sleeping keychain before this
    // request is sent.
    co_await base::sleep_for(base::real_clock(), 100ms);
    http::Response r = co_await c.send(http::get(url));
    if (r.body != "pong") throw std::runtime_error("unexpected answer");
  }(client, server_.url("/other")));
  ASSERT_EQ(other.wait_for(kiv::testing::kSoon), std::future_status::ready);
  // Rethrows what the coroutine threw, so a wrong answer fails the test here.
  other.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // A wait of zero only polls. The timeout proves that generation was still pending, so the other
  // request really finished during the sleep and not after it.
  EXPECT_EQ(generated.wait_for(0s), std::future_status::timeout) << "the keychain was still asleep";

  ASSERT_EQ(generated.wait_for(kiv::testing::kSoon * 3), std::future_status::ready);
  EXPECT_EQ(generated.get(), "late");
}

TEST(InferenceCredentials, ExpiryAndIdentity) {
  // No e-mail is given, so the first reading falls back to the account id u1. Once an e-mail is
  // set below, it takes precedence, and the expiry 77 is passed on unchanged.
  auth::ActiveCredentials stored{.account_id = "u1", .access_token = "t", .expires_at = 0, .api_base = "https://h"};
  inference::ActiveCredentials read = inference_credentials(stored);
  EXPECT_EQ(read.expires_at, std::nullopt);
  EXPECT_EQ(read.identity, "u1");
  EXPECT_EQ(read.api_base, "https://h");
  stored.expires_at = 77;
  stored.email = "u1@example.test";
  read = inference_credentials(stored);
  EXPECT_EQ(read.expires_at, 77u);
  EXPECT_EQ(read.identity, "u1@example.test");
}

}  // namespace
}  // namespace kiv::hosted_account
