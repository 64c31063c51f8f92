// The engine hands the built context to the model provider before "infer", and none when the
// memory holds nothing.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace engine_context_test {

using json::Value;

// Builds the body of a chat completion with a single finished choice. It goes through the JSON
// writer, so quotes or line breaks in the text are escaped.
std::string chat_reply(std::string_view text) {
  return json::write(Value::object(
      {{"choices", Value::array({Value::object({{"message", Value::object({{"role", "assistant"}, {"content", text}})},
                                                {"finish_reason", "stop"}})})},
       {"usage", Value::object({{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}})}}));
}

// Describes a model served over HTTP at the given endpoint. "KIV_TEST_KEY" is the name of the
// environment variable with the key, not the key itself, so the test has to set that variable. The
// protocol has to fit the path under which the fake server's reply is queued.
inference::ModelSchema remote(std::string endpoint) {
  inference::ModelSchema m;
  m.id = "m";
  m.name = "m-name";
  m.provider = "openai";
  m.context_length = 128000;
  m.capabilities = {inference::ModelCapability::generate};
  m.source = inference::RemoteApiSource{std::move(endpoint), "KIV_TEST_KEY", {}, std::nullopt,
                                        inference::ApiProtocol::open_ai_compat};
  return m;
}

TEST(EngineContext, InferGetsTheMemoryContext) {
  // Objects are destroyed in reverse order, so the directory, the environment settings, the clock
  // and the server declared up here outlive the service and the runtime that work with them.
  kiv::testing::TempDir home;
  kiv::testing::ScopedEnv env_home("HOME", home.path().string());
  kiv::testing::ScopedEnv key("KIV_TEST_KEY", "sk-test");
  kiv::testing::ScopedEnv worker("KIV_INFERENCE_WORKER", std::nullopt);
  kiv::testing::ScopedEnv no_ledger("KIV_NO_OUTCOME_LEDGER", std::nullopt);
  base::ManualClock clock;
  kiv::testing::FakeHttpServer server;
  inference::ServiceConfig config;
  config.data_dir = home.path() / ".kiv";
  config.models_dir = home.path() / "models";
  auto service = std::make_shared<inference::InferenceService>(
      config, inference::make_remote_backend(http::Client(), inference::AccountServices{}, clock), clock);
  service->register_model(remote(server.base_url()));
  auto ok = kiv::testing::ScriptedReply::json(200, chat_reply("answer"));
  // One queued reply has to answer both runs, since infer is called twice.
  ok.repeat = true;
  server.enqueue("/v1/chat/completions", ok);

  auto memgine = std::make_shared<Memgine>(kiv::testing::memgine_settings());
  auto rt = engine::new_runtime();
  rt->attachments.memory_engine = engine::share_memory_engine(memgine);
  rt->attachments.inference_service = std::make_shared<inference::EngineInferenceService>(service);
  kiv::testing::run(engine::register_tool(*rt, "infer"));
  // An ASSERT that fails inside this lambda leaves only the lambda, not the test. The request
  // count is therefore asserted again after each call, before the request is indexed.
  auto infer = [&](std::string id) {
    const auto proposal = json::read<ir::ActionProposal>(
        R"({"id":")" + id + R"(","actions":[{"id":"a1","type":"tool_call","tool":"infer","parameters":{"prompt":"what is the budget","model":"m"}}]})");
    const ir::ProposalResult result = kiv::testing::run(engine::start_proposal_run(*rt, proposal));
    ASSERT_EQ(result.results.size(), 1u);
    ASSERT_TRUE(result.results[0].output.has_value()) << json::write(result);
  };

  // Nothing in memory: the request carries no context.
  infer("p1");
  ASSERT_EQ(server.requests().size(), 1u);
  // "## " opens a section heading of the built context and does not occur in the prompt, so its
  // absence shows that no context was sent.
  EXPECT_EQ(server.requests()[0].body.find("## "), std::string::npos) << server.requests()[0].body;

  MemoryNode fact = fixture::fact("budget", "5000", std::string("F1"));
  // The authority is what the context line shows as [usr].
  fact.authority = "user";
  memgine->insert_node(fact);
  infer("p2");
  ASSERT_EQ(server.requests().size(), 2u);
  const std::string body = server.requests()[1].body;
  // The body is JSON, where the line break of the context appears as a backslash and an n, so the
  // expected text is written as JSON too. substr skips the opening quote and takes 40 characters,
  // which reach as far as "budget: 5"; the closing quote is thus left out and more text may follow
  // the context.
  EXPECT_NE(body.find(json::write(Value("## Current Facts\n- [F1] [usr] budget: 5000")).substr(1, 40)), std::string::npos)
      << body;
}

}  // namespace
}  // namespace kiv::memgine
