// A remote request whose key is only in the keychain gets it through the keychain tool (the
// stand-in testing/stand-ins/security), as the running system does.
#include <future>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/secrets/keychain.hpp"
#include "kiv/secrets/secret_store.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/keychain_stand_in.hpp"

namespace kiv::inference {
namespace keychain_key_test {

using namespace std::chrono_literals;

TEST(KeychainKey, ARemoteRequestTakesItsKeyFromTheKeychainTool) {
  kiv::testing::KeychainStandIn stand_in;
  stand_in.env().unset("KIV_TEST_KEYCHAIN_KEY");
  ASSERT_TRUE(secrets::Keychain::from_environment().upsert_password("kiv", "KIV_TEST_KEYCHAIN_KEY", "sk-tool").ok());

  base::ManualClock clock;
  kiv::testing::FakeHttpServer server;
  server.enqueue("/v1/chat/completions",
                 kiv::testing::ScriptedReply::json(
                     200, R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})"));
  RemoteBackend backend =
      make_remote_backend(http::Client(), AccountServices{secrets::KeychainSecretStore::from_environment(), nullptr},
                          clock);
  ModelSchema model;
  model.id = "test/model";
  model.name = "gpt-test";
  model.provider = "openai";
  model.context_length = 1000;
  model.source = RemoteApiSource{server.base_url(), "KIV_TEST_KEYCHAIN_KEY", {}, std::nullopt, ApiProtocol::open_ai_compat};
  ProviderRequest request;
  request.model = "gpt-test";
  request.messages = {json::Value::object({{"role", "user"}, {"content", "hello"}})};

  auto done = kiv::testing::start(send_provider_request(request, model, backend));
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer sk-tool");
}

}  // namespace
}  // namespace kiv::inference
