// The inference service against the fake provider server, a fake local backend and test
// runners: model choice and output budget, extended thinking, the last resort, failure handling
// and reordering, the HTTP candidate's body, local and delegated routes, the local backend slot
// with its purge, the statistics save schedule, the dispatcher and an engine proposal.
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/inference/offload/offload.hpp"
#include "kiv/inference/runner/inference_runner.hpp"
#include "stand_ins.hpp"
#include "temp_dir.hpp"

namespace kiv::inference {
namespace service_test {

using json::Value;
using kiv::testing::ScriptedReply;
using namespace std::chrono_literals;

// The usage is fixed at 3 prompt and 2 completion tokens, and the span and infer tests assert
// those numbers. Building the body as a value leaves the escaping of the text to the JSON writer.
std::string chat_reply(std::string_view text) {
  return json::write(Value::object(
      {{"choices", Value::array({Value::object({{"message", Value::object({{"role", "assistant"}, {"content", text}})},
                                                {"finish_reason", "stop"}})})},
       {"usage", Value::object({{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}})}}));
}

// A model served by the fake server. Registering the same id again replaces the earlier entry,
// which the table tests rely on to vary one field per round.
ModelSchema remote(std::string id, std::string endpoint, std::string provider = "openai",
                   std::uint64_t context = 128000) {
  ModelSchema m;
  m.id = std::move(id);
  // Name and id differ so that a test can tell which one the code reports: results carry "m-name",
  // while the tool filter's warning carries the id.
  m.name = m.id + "-name";
  m.provider = std::move(provider);
  m.context_length = context;
  // Tool use is on by default here. Tests of the tool filter have to overwrite the list.
  m.capabilities = {ModelCapability::generate, ModelCapability::tool_use};
  m.source = RemoteApiSource{std::move(endpoint), "KIV_TEST_KEY", {}, std::nullopt, ApiProtocol::open_ai_compat};
  return m;
}

// A model without tool use that runs on the device. Registering it is only half of the setup;
// install_local() also writes the file it names.
ModelSchema local(std::string id) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = m.id;
  m.provider = "local";
  m.context_length = 32768;
  m.capabilities = {ModelCapability::generate};
  m.cost.ram_mb = 1;
  m.source = LocalSource{"org/" + m.id, "model.gguf", "org/" + m.id};
  return m;
}

// A model with neither an endpoint nor files: a runner set by the host has to answer for it.
ModelSchema delegated(std::string id) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = m.id;
  m.provider = "host";
  m.capabilities = {ModelCapability::generate};
  m.source = DelegatedSource{};
  return m;
}

// A local backend that answers with a fixed text (or the scripted one) and keeps what it was asked.
struct FakeLocal final : LocalBackend {
  std::string model;
  // These pointers lead to members of the fixture, so the fixture has to outlive the backend. In
  // return, a test can change the scripted answer after the model is loaded and sees requests from
  // each load in one list.
  std::vector<GenerateRequest>* seen;
  const std::optional<std::string>* scripted;
  std::atomic<bool>* on_worker;
  LocalGeneration generate(const GenerateRequest& request) override {
    // A current runtime means that generation occupies an async worker thread. The flag is only
    // ever set, so one wrong call is enough to be noticed.
    if (base::AsyncRuntime::current() != nullptr) *on_worker = true;
    seen->push_back(request);
    // The script is looked up on each call, not when the model is loaded. Without one, the answer
    // names the loaded model, which is how the slot tests see who replied. The 7 comes back as the
    // input token count.
    return LocalGeneration{scripted->value_or("local answer from " + model), 7, 3, 5};
  }
};

// Holds a real service whose edges are replaced: HTTP goes to the fake server, model files and the
// local backend come from hooks, and time stands still until a test moves it. The helpers drive
// the service in two ways, directly with generate() or by tool name with dispatch().
class ServiceTest : public ::testing::Test {
 protected:
  // Runs in the constructor's body, when the directories, the clock and the lists that the hooks
  // use have been constructed.
  ServiceTest() { rebuild(ServiceConfig{}); }
  // Takes out whatever runner a test installed while the service still exists.
  ~ServiceTest() override { service->set_inference_runner(nullptr); }

  // A service with the test's directories and fake local hooks over `config`.
  void rebuild(ServiceConfig config) {
    config.data_dir = home / ".kiv";
    config.models_dir = home / "models";
    service = std::make_shared<InferenceService>(
        config, make_remote_backend(http::Client(), AccountServices{}, clock), clock);
    // Stands in for the download: it notes the id and returns the model's directory without
    // creating anything. The number of entries therefore tells how often a load was prepared.
    service->set_model_files_fetcher([this](std::string id) -> boost::asio::awaitable<std::filesystem::path> {
      fetched.push_back(id);
      co_return home / "models" / id;
    });
    service->set_local_loader([this](const std::filesystem::path& dir, std::optional<LocalDevice>) {
      if (!load_error.empty()) {
        // The error works once. It is copied and cleared before the throw, so a second attempt by
        // the service succeeds, and a test can tell a retry from an error that is passed on.
        std::string e = load_error;
        load_error.clear();
        throw InferenceError::inference_failed(e);
      }
      auto b = std::make_shared<FakeLocal>();
      // The directory's last part becomes the model's name in the fake answer, tying the reply to
      // the files that were loaded.
      b->model = dir.filename().string();
      b->seen = &local_requests;
      b->scripted = &local_answer;
      b->on_worker = &generated_on_worker;
      // Counts successful loads; an attempt that threw above is not included.
      ++loads;
      return std::shared_ptr<LocalBackend>(b);
    });
  }

  // Writes the file to the path that the fake fetcher returns. A service made by rebuild() starts
  // with a new registry, so its models have to be installed again.
  void install_local(const std::string& id) {
    service->register_model(local(id));
    test::write_text(home / "models" / id / "model.gguf", "gguf");
  }

  // The statistics are written off the call's path; waiting for them keeps the file checks exact.
  InferenceResult generate(GenerateRequest request) {
    InferenceResult result = kiv::testing::run(service->generate(std::move(request)));
    // Without the flush a file check could run before the writer does. A call that throws skips
    // this line, so tests of files after a failure can't count on it.
    service->flush_statistics();
    return result;
  }
  // Gives the error's full text, or "no error" when the call succeeds, so an unexpected success
  // shows up in the comparison. Other kinds of exception pass through and fail the test.
  std::string generate_error(GenerateRequest request) {
    try {
      generate(std::move(request));
    } catch (const InferenceError& e) {
      return e.display();
    }
    return "no error";
  }
  static GenerateRequest ask(std::string prompt, std::optional<std::string> model = std::nullopt) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.model = std::move(model);
    return r;
  }
  // Needs at least one request to have arrived, as it takes the last one without checking.
  Value last_body() { return json::parse(server.requests().back().body); }
  // Takes the route by tool name that outside callers use. Unlike generate(), it does not flush
  // the statistics.
  Value dispatch(std::string_view tool, const Value& params) {
    return kiv::testing::run(dispatch_service_request(*service, tool, params));
  }
  std::string dispatch_error(std::string_view tool, const Value& params) {
    try {
      dispatch(tool, params);
    } catch (const InferenceError& e) {
      return e.display();
    }
    return "no error";
  }

  test::ScopedHome home;
  test::ScopedEnv key{"KIV_TEST_KEY", "sk-test"};
  // Both variables work by being present, even with an empty value, so they are removed here
  // rather than set to "". Two later tests set them empty to switch the behaviour on.
  test::ScopedEnv worker{"KIV_INFERENCE_WORKER", nullptr};
  test::ScopedEnv no_ledger{"KIV_NO_OUTCOME_LEDGER", nullptr};
  base::ManualClock clock;
  kiv::testing::FakeHttpServer server;
  std::shared_ptr<InferenceService> service;
  std::vector<std::string> fetched;
  std::vector<GenerateRequest> local_requests;
  std::optional<std::string> local_answer;
  // Atomic because the backend may set it from another thread than the one that runs the test.
  std::atomic<bool> generated_on_worker{false};
  std::string load_error;
  int loads = 0;
};

// ---- model choice, output budget, thinking ------------------------------------------------

TEST_F(ServiceTest, UnknownModelFailsBeforeAnyCallAndRecordsNothing) {
  service->register_model(remote("m", server.base_url()));
  EXPECT_EQ(generate_error(ask("hi", "nope")), "model not found: nope");
  // The name is resolved before anything is recorded, so a typing error leaves no trace, no
  // request and no statistics file.
  EXPECT_EQ(service->tracker().trace_seq(), 0u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home / ".kiv" / "key_pool_stats.json"));
}

TEST_F(ServiceTest, MaxTokensDefaultAppliesOnlyWhenTheRequestGaveNone) {
  struct Case {
    std::uint64_t context;
    std::optional<std::uint64_t> given;
    std::uint64_t sent;
  };
  // The expected defaults are a quarter of the context, held between 4096 and 32768: 100000 gives
  // 25000, 8192 would give 2048 and is raised, and 400000 would give 100000 and is cut.
  const std::vector<Case> cases = {
      {100000, std::nullopt, 25000}, {8192, std::nullopt, 4096}, {400000, std::nullopt, 32768},
      {100000, 4096, 4096},  // an explicit 4096 is kept
      {100000, 4095, 4095},
  };
  for (const auto& c : cases) {
    service->register_model(remote("m", server.base_url(), "openai", c.context));
    server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("ok")));
    GenerateRequest r = ask("hello", "m");
    // The flag is set together with the number. It lets the service tell an explicit 4096 from a
    // value that nobody chose.
    if (c.given) r.params.max_tokens = MaxTokens{*c.given, true};
    generate(r);
    EXPECT_EQ(last_body().find("max_tokens")->get_u64().value_or(0), c.sent) << c.context;
  }
}

// Thinking needs a model that supports it and a reason: a code intent gives 24000 and a long
// prompt 8000. A short request gets nothing even if it mentions a bug, and a budget chosen by the
// caller is kept as it is.
TEST_F(ServiceTest, ExtendedThinkingBudgetTable) {
  struct Case {
    std::string prompt;
    bool code_intent;
    bool model_supports;
    std::uint64_t preset;
    std::uint64_t budget;
  };
  std::string complex_prompt;
  // 400 words, 2000 bytes in all, are enough to count as a complex prompt without any hint from
  // the caller.
  for (int i = 0; i < 400; ++i) complex_prompt += "word ";
  const std::vector<Case> cases = {
      {"write it", true, true, 0, 24000},          {complex_prompt, false, true, 0, 8000},
      {"fix the bug in foo()", false, true, 0, 0},  {complex_prompt, false, false, 0, 0},
      {complex_prompt, false, true, 123, 123},
  };
  for (const auto& c : cases) {
    // A local model is used because the fake backend keeps the request it was handed, with the
    // budget already filled in.
    ModelSchema m = local("thinker");
    if (c.model_supports) m.supported_params = {SamplingParam::extended_thinking};
    service->register_model(m);
    test::write_text(home / "models" / "thinker" / "model.gguf", "gguf");
    GenerateRequest r = ask(c.prompt, "thinker");
    r.params.budget_tokens = c.preset;
    if (c.code_intent) r.intent = IntentHint{TaskHint::code};
    generate(r);
    EXPECT_EQ(local_requests.back().params.budget_tokens, c.budget) << c.prompt.substr(0, 20);
  }
}

TEST_F(ServiceTest, CaseInsensitiveNameResolvesAndLocalAnswerCarriesLocalUsage) {
  install_local("Small-Model");
  // The model is registered as Small-Model. The answer must report that spelling, not the one
  // asked for.
  GenerateRequest r = ask("hi", "small-model");
  r.messages = std::vector<Message>{UserMessage{"earlier"}};
  const InferenceResult result = generate(r);
  EXPECT_EQ(result.text, "local answer from Small-Model");
  EXPECT_EQ(result.model_used, "Small-Model");
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(result.usage->input_tokens, 7u);
  // The window is the local route's own constant, while the token count is the one the fake
  // backend returned.
  EXPECT_EQ(result.usage->context_window, kLocalContextWindow);
  ASSERT_EQ(local_requests.size(), 1u);
  EXPECT_TRUE(local_requests[0].messages.has_value());  // the backend renders the conversation
  EXPECT_FALSE(generated_on_worker.load());              // generation runs on the blocking pool
}

// ---- chain: last resort, tool filter, failures -------------------------------------------

TEST_F(ServiceTest, RemoteOnlyChainGetsTheOnDeviceLastResortUnlessStrict) {
  service->register_model(remote("m", server.base_url()));
  install_local("tiny");
  // The reply repeats because the test calls the remote model twice, once for each setting.
  auto bad = ScriptedReply::text(400, "bad request");
  bad.repeat = true;
  server.enqueue("/v1/chat/completions", bad);

  // The request names a remote model and nothing else, yet the installed local one answers after
  // the 400.
  EXPECT_EQ(generate(ask("hi", "m")).text, "local answer from tiny");

  GenerateRequest strict = ask("hi", "m");
  // A strict request stays with the model it names, so the provider's own error comes out instead
  // of an answer from tiny.
  strict.params.strict_model = true;
  EXPECT_EQ(generate_error(strict), "inference failed: API returned 400: bad request");
}

TEST_F(ServiceTest, HttpClientErrorCountsTwoBreakerFailuresAccountRejectionNone) {
  service->register_model(remote("m", server.base_url()));
  server.enqueue("/v1/chat/completions", ScriptedReply::text(400, "bad"));
  GenerateRequest r = ask("hi", "m");
  r.params.strict_model = true;
  generate_error(r);
  // A 400 weighs double in the circuit breaker: one reply, two failures.
  EXPECT_EQ(service->breakers().snapshot("m")->failures, 2u);

  // A second model starts with a clean breaker, so the account case is not mixed up with the
  // failures counted above.
  service->register_model(remote("n", server.base_url()));
  server.enqueue("/v1/chat/completions", ScriptedReply::text(401, "unauthorized"));
  GenerateRequest r2 = ask("hi", "n");
  r2.params.strict_model = true;
  EXPECT_EQ(generate_error(r2).rfind("openai account rejected the request (HTTP 401)", 0), 0u);
  const auto breaker = service->breakers().snapshot("n");
  // The breaker may have no record for the model at all; both that and a zero count mean that the
  // rejection was not held against it.
  EXPECT_TRUE(!breaker || breaker->failures == 0u);
}

TEST_F(ServiceTest, ToolsOnModelWithoutToolUseEndWithTheToolFilterError) {
  ModelSchema m = remote("m", server.base_url());
  m.capabilities = {ModelCapability::generate};
  service->register_model(m);
  GenerateRequest r = ask("hi", "m");
  // Strict keeps other models out of the chain, so the filter's error is the one that surfaces.
  r.params.strict_model = true;
  r.tools = std::vector<Value>{Value::object({{"name", "t"}})};
  EXPECT_EQ(generate_error(r),
            "mode tool_use not implemented on backend remote: resolved model does not support structured tool calls; "
            "configure a tool-capable model (a remote API model, or run the vllm-mlx OpenAI-compatible server)");
  // The candidate is dropped before an attempt starts, hence no trace is opened for it.
  EXPECT_EQ(service->tracker().trace_seq(), 0u);
}

TEST_F(ServiceTest, AModelAFallbackStandsInForAndOneSkippedForToolsAreSaidOncePerCause) {
  // A call that a fallback answers says nothing of the model that failed, nor one skipped for
  // the tools asked: each is a warning the first time (per model and kind of failure), its
  // repeats debug records.
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  install_local("tiny");
  for (const char* id : {"m", "n"}) service->register_model(remote(id, server.base_url()));
  auto bad = ScriptedReply::text(400, "bad request");
  bad.repeat = true;
  server.enqueue("/v1/chat/completions", bad);
  // The order m, m, n separates the two rules: the repeat for m is lowered to debug, while n still
  // gets a warning of its own although the cause is the same.
  for (const char* id : {"m", "m", "n"}) EXPECT_EQ(generate(ask("hi", id)).text, "local answer from tiny");

  ModelSchema plain = remote("plain", server.base_url());
  plain.capabilities = {ModelCapability::generate};
  service->register_model(plain);
  GenerateRequest tools = ask("hi", "plain");
  tools.params.strict_model = true;
  tools.tools = std::vector<Value>{Value::object({{"name", "t"}})};
  // Nobody can answer this strict request, so both rounds end in an error; what counts here is the
  // log record that each one leaves.
  for (int i = 0; i < 2; ++i) generate_error(tools);

  using L = base::diag::Level;
  // Reduces the captured events to level and model, in the order in which they were logged.
  const auto said = [&](const char* message) {
    std::vector<std::pair<L, std::string>> out;
    for (const auto& e : capture->events_with_message(message)) out.emplace_back(e.level, e.field_text("model").value_or(""));
    return out;
  };
  // This message names the model by its name and the one below by its id, so the expected texts
  // differ in form.
  EXPECT_EQ(said("model failed, trying next fallback immediately"),
            (std::vector<std::pair<L, std::string>>{{L::warn, "m-name"}, {L::debug, "m-name"}, {L::warn, "n-name"}}));
  EXPECT_EQ(said("tools requested but resolved model lacks ToolUse capability — skipping candidate"),
            (std::vector<std::pair<L, std::string>>{{L::warn, "plain"}, {L::debug, "plain"}}));
}

// Works on the queue functions alone, without a service. Four models from three providers are
// enough to see which candidates move and which keep their places.
TEST(ChainReorder, AccountRejectionDefersTheProvidersCandidates) {
  std::map<std::string, ModelSchema, std::less<>> models;
  for (auto [id, provider] : {std::pair{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"c1", "C"}}) {
    models[id].id = id;
    models[id].provider = provider;
  }
  // Returns null for an id that is not in the map. The reordering has to cope with that, since a
  // queue may hold names that no schema matches.
  CandidateLookup lookup = [&](std::string_view t) -> const ModelSchema* {
    auto it = models.find(t);
    return it == models.end() ? nullptr : &it->second;
  };
  std::deque<std::string> q{"a1", "b1", "a2", "c1"};
  // Both candidates of provider A move to the back, and each group keeps its own order: a1 b1 a2
  // c1 becomes b1 c1 a1 a2.
  EXPECT_EQ(defer_provider_candidates(q, "A", lookup), 2u);
  EXPECT_EQ(q, (std::deque<std::string>{"b1", "c1", "a1", "a2"}));

  std::deque<std::string> t{"a1", "a2", "unknown", "b1"};
  // The first candidate known to belong to another provider is brought to the front. The unknown
  // entry comes earlier but is passed over, because its provider can't be told.
  EXPECT_EQ(promote_cross_provider(t, "A", lookup), "b1");
  EXPECT_EQ(t, (std::deque<std::string>{"b1", "a1", "a2", "unknown"}));
  std::deque<std::string> front{"b1", "a1"};
  // The front already belongs to another provider, so nothing moves, and the empty result says so.
  EXPECT_EQ(promote_cross_provider(front, "A", lookup), std::nullopt);
  EXPECT_EQ(front, (std::deque<std::string>{"b1", "a1"}));
}

// ---- delegated route --------------------------------------------------------------------

struct ScriptRunner final : InferenceRunner {
  // Played back as text events in this order, before the outcome is decided; a failing runner has
  // therefore already streamed something.
  std::vector<std::string> deltas;
  std::string final_text;
  bool fail = false;
  boost::asio::awaitable<RunnerResult> generate(GenerateRequest, base::Sender<ProviderStreamEvent> events) override {
    for (const auto& d : deltas) {
      ProviderStreamEvent event = TextDeltaEvent{d};
      auto send = events.send(std::move(event));
      co_await std::move(send);
    }
    // Thrown from inside the coroutine, as a faulty runner would do. The service has to turn it
    // into an inference error.
    if (fail) throw std::runtime_error("boom");
    // The final text is returned even if pieces were streamed; which of the two is used is up to
    // the service.
    co_return RunnerOutput{final_text, {}};
  }
};

TEST_F(ServiceTest, DelegatedModelWithoutRunnerEndsInTheUnavailabilityGuidance) {
  service->register_model(delegated("d"));
  GenerateRequest r = ask("hi", "d");
  r.params.strict_model = true;
  // With no runner set, the text is general guidance followed by the cause, so the start and the
  // cause are checked separately.
  const std::string error = generate_error(r);
  EXPECT_EQ(error.rfind("inference failed: no inference backend is available.", 0), 0u) << error;
  EXPECT_NE(error.find("no inference runner is registered"), std::string::npos);
}

TEST_F(ServiceTest, DelegatedRunnerStreamsWinOverItsOutputAndFailuresAreReported) {
  service->register_model(delegated("d"));
  auto runner = std::make_shared<ScriptRunner>();
  service->set_inference_runner(runner);
  GenerateRequest r = ask("hi", "d");
  r.params.strict_model = true;

  // The streamed pieces are joined to "Hello", and the final text is dropped.
  runner->deltas = {"Hel", "lo"};
  runner->final_text = "ignored";
  EXPECT_EQ(generate(r).text, "Hello");

  // Pieces of nothing but spaces do not count as an answer, so the final text is used instead.
  runner->deltas = {"  ", " "};
  runner->final_text = "Hi";
  EXPECT_EQ(generate(r).text, "Hi");

  // The blank pieces are still sent first; the exception that follows ends the call with its
  // message included.
  runner->fail = true;
  EXPECT_EQ(generate_error(r), "inference failed: runner task panicked: boom");

  // Declines by returning an error value instead of throwing. The service words this differently
  // from a crash.
  struct Declining final : InferenceRunner {
    boost::asio::awaitable<RunnerResult> generate(GenerateRequest, base::Sender<ProviderStreamEvent>) override {
      co_return RunnerError::declined("busy");
    }
  };
  service->set_inference_runner(std::make_shared<Declining>());
  EXPECT_EQ(generate_error(r), "inference failed: runner declined: busy");
}

// Keeps the requests it receives and returns an object with nothing but a text, so the service
// must manage without usage or model name.
struct FakeOffload final : LocalOffloadTarget {
  std::vector<GenerateRequest> seen;
  boost::asio::awaitable<Value> generate(GenerateRequest request) override {
    seen.push_back(request);
    co_return Value::object({{"text", "offloaded"}});
  }
};

TEST_F(ServiceTest, LocalCandidateGoesToTheOffloadTargetWhenOneIsInstalled) {
  install_local("tiny");
  auto offload = std::make_shared<FakeOffload>();
  service->set_local_offload_target(offload);
  const InferenceResult result = generate(ask("hi", "TINY"));
  service->set_local_offload_target(nullptr);
  EXPECT_EQ(result.text, "offloaded");
  ASSERT_EQ(offload->seen.size(), 1u);
  // The request asked for "TINY". The target gets the registered id, as the name is resolved
  // before the request is handed over.
  EXPECT_EQ(offload->seen[0].model, "tiny");
  // The files are installed, so a local load would have been possible; the zero shows that the
  // target really replaced it.
  EXPECT_EQ(loads, 0);
}

// ---- HTTP candidate -------------------------------------------------------------------------

TEST_F(ServiceTest, HttpCandidateAddsTheDoneNoteGatesTemperatureAndBackfillsDone) {
  ModelSchema m = remote("m", server.base_url());
  // Listing max_tokens and nothing else makes temperature an unsupported parameter, which must
  // then be missing from the body.
  m.supported_params = {SamplingParam::max_tokens};
  service->register_model(m);
  // The reply has a long text as well as a call to done whose result is just "ok". That gap is
  // what the backfill acts on.
  const std::string reply = json::write(Value::object(
      {{"choices",
        Value::array({Value::object(
            {{"message",
              Value::object({{"role", "assistant"},
                             {"content", "a long and detailed reply text"},
                             {"tool_calls", Value::array({Value::object(
                                                {{"id", "c1"},
                                                 {"type", "function"},
                                                 {"function", Value::object({{"name", "done"},
                                                                             {"arguments", R"({"result":"ok"})"}})}})})}})},
             {"finish_reason", "tool_calls"}})})}}));
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, reply));
  GenerateRequest r = ask("hi", "m");
  // Offering a tool named done is what triggers the note, which must be the first message of the
  // body although the request has no system text.
  r.tools = std::vector<Value>{
      Value::object({{"type", "function"}, {"function", Value::object({{"name", "done"}})}})};
  const InferenceResult result = generate(r);
  const Value body = last_body();
  EXPECT_EQ(body.find("temperature"), nullptr);
  const Value& system = body.find("messages")->as_array().at(0);
  EXPECT_EQ(system.find("content")->as_string(), std::string(kDoneToolNote));
  ASSERT_EQ(result.tool_calls.size(), 1u);
  // The short "ok" has been replaced by the fuller text of the same reply, so a caller that reads
  // the tool call alone still gets the answer.
  EXPECT_EQ(result.tool_calls[0].arguments.at("result").as_string(), "a long and detailed reply text");
}

TEST_F(ServiceTest, TemperatureIsSentWhenTheModelListsNoParamsOrListsIt) {
  using Params = std::vector<SamplingParam>;
  // An empty parameter list means that nothing is known, not that nothing is supported, so
  // temperature is sent then. It is held back when a list exists and does not name it.
  for (const auto& [params, sent] : {std::pair{Params{}, true}, std::pair{Params{SamplingParam::temperature}, true},
                                     std::pair{Params{SamplingParam::max_tokens}, false}}) {
    ModelSchema m = remote("m", server.base_url());
    m.supported_params = params;
    service->register_model(m);
    server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("ok")));
    GenerateRequest r = ask("hi", "m");
    r.params.temperature = 0.25;
    generate(r);
    const Value body = last_body();
    EXPECT_EQ(body.find("temperature") != nullptr, sent) << params.size();
  }
}

TEST_F(ServiceTest, VideoToAnOpenAiModelIsRefusedBeforeSending) {
  service->register_model(remote("m", server.base_url()));
  GenerateRequest r = ask("hi", "m");
  r.params.strict_model = true;
  // The block is refused while the request is being built, so no bytes reach the server; strict
  // prevents another model from answering in its place.
  r.images = std::vector<ContentBlock>{VideoUrlBlock{"https://x/v.mp4", std::nullopt, std::nullopt}};
  const std::string error = generate_error(r);
  EXPECT_EQ(error.rfind("mode video-content-block not implemented on backend openai", 0), 0u) << error;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServiceTest, OllamaModelIsServedOverHttpAtItsHost) {
  ModelSchema m = remote("llama", server.base_url());
  // The source carries its own host. This replaces the endpoint and key variable that remote() had
  // put in.
  m.source = OllamaSource{"llama3", server.base_url()};
  service->register_model(m);
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("from ollama")));
  EXPECT_EQ(generate(ask("hi", "llama")).text, "from ollama");
  // Such a model runs on a local server but is not loaded into this process.
  EXPECT_EQ(loads, 0);
}

// ---- local backend slot and purge --------------------------------------------------------

TEST_F(ServiceTest, AnotherModelIsLoadedAnewNotAnsweredByTheLoadedOne) {
  install_local("a");
  install_local("b");
  EXPECT_EQ(generate(ask("hi", "a")).text, "local answer from a");
  const InferenceResult b = generate(ask("hi", "b"));
  EXPECT_EQ(b.text, "local answer from b");
  EXPECT_EQ(b.model_used, "b");
  EXPECT_EQ(loads, 2);
  generate(ask("again", "b"));
  EXPECT_EQ(loads, 2);  // the same model stays loaded
}

TEST_F(ServiceTest, LoadFailureOnABlobNotMatchingItsNamePurgesAndRetriesOnce) {
  const auto blobs = home / "hub" / "blobs";
  const std::string good = "gguf";
  // Blobs are named after the SHA-256 of their content. This one holds "gguf" under the hash of
  // another text, which makes it count as damaged.
  const std::string name = base::sha256_hex("something else");
  test::write_text(blobs / name, good);
  std::filesystem::create_directories(home / "models" / "a");
  // The model directory links to the blob, so the purge has to follow the link to find the bad
  // file. The second link points nowhere and has to go as well.
  std::filesystem::create_symlink(blobs / name, home / "models" / "a" / "model.gguf");
  std::filesystem::create_symlink(home / "gone", home / "models" / "a" / "dangling");
  service->register_model(local("a"));
  // Fails the first load; the hook then clears the error, so the retry after the purge can
  // succeed.
  load_error = "read gguf: bad magic";
  kiv::testing::run(service->ensure_local_backend("a"));
  EXPECT_EQ(loads, 1);
  // Two fetches and one successful load: the first try, the purge, then one more try with the
  // files fetched anew.
  EXPECT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(blobs / name));
  EXPECT_FALSE(std::filesystem::is_symlink(home / "models" / "a" / "dangling"));

  // Intact files: the load error is returned without a retry.
  kiv::testing::run(service->clear_local_backend());
  test::write_text(home / "models" / "a" / "model.gguf", "gguf");
  load_error = "read gguf: bad magic";
  EXPECT_THROW(kiv::testing::run(service->ensure_local_backend("a")), InferenceError);
  // One more fetch than before, not two: with nothing to purge, a second attempt would meet the
  // same files.
  EXPECT_EQ(fetched.size(), 3u);
}

TEST(CacheCheck, BlobsAreCheckedByTheirNameOthersAreUnknown) {
  test::TempDir dir;
  const std::string text = "payload";
  test::write_text(dir / "blobs" / base::sha256_hex(text), text);
  // Same content, wrong name: the hash in the name is the only evidence needed.
  test::write_text(dir / "blobs" / base::sha256_hex("other"), text);
  test::write_text(dir / "plain.bin", text);
  // An empty file counts as damaged without any hash to compare, while a plain file with content
  // can't be judged and is left alone.
  test::write_text(dir / "empty.bin", "");
  EXPECT_EQ(classify_cache_file(dir / "blobs" / base::sha256_hex(text)), CacheFileState::ok);
  EXPECT_EQ(classify_cache_file(dir / "blobs" / base::sha256_hex("other")), CacheFileState::corrupt);
  EXPECT_EQ(classify_cache_file(dir / "plain.bin"), CacheFileState::unknown);
  EXPECT_EQ(classify_cache_file(dir / "empty.bin"), CacheFileState::corrupt);
  // Removes the misnamed blob and the empty file; the good blob and the one of unknown state
  // remain.
  EXPECT_EQ(purge_corrupt_cache_files(dir.path()), 2u);
}

// ---- statistics save schedule --------------------------------------------------------------

TEST_F(ServiceTest, OutcomesAreSavedAtMostOnceAMinuteKeyPoolEveryCall) {
  service->register_model(remote("m", server.base_url()));
  auto ok = ScriptedReply::json(200, chat_reply("ok"));
  ok.repeat = true;
  server.enqueue("/v1/chat/completions", ok);
  const auto dir = home / ".kiv";
  generate(ask("one", "m"));
  ASSERT_TRUE(std::filesystem::exists(dir / "outcome_profiles.json"));
  ASSERT_TRUE(std::filesystem::exists(dir / "key_pool_stats.json"));
  // Kept as text, because whether the file was rewritten is told by its content.
  const auto profiles = test::read_text(dir / "outcome_profiles.json");

  // Deleting the file makes the next write visible: it can only exist again if the second call
  // saved it.
  std::filesystem::remove(dir / "key_pool_stats.json");
  // 30 s after the first save the profiles must be unchanged. Another 31 s make 61 s, past the
  // one-minute limit, and the third call writes them.
  clock.advance(30s);
  generate(ask("two", "m"));
  EXPECT_TRUE(std::filesystem::exists(dir / "key_pool_stats.json"));
  EXPECT_EQ(test::read_text(dir / "outcome_profiles.json"), profiles);

  clock.advance(31s);
  generate(ask("three", "m"));
  EXPECT_NE(test::read_text(dir / "outcome_profiles.json"), profiles);
}

TEST_F(ServiceTest, NoLedgerSettingStillSavesProfilesAndKeyPool) {
  // The empty value is deliberate: the variable switches the ledger off by being there, whatever
  // it contains.
  test::ScopedEnv off{"KIV_NO_OUTCOME_LEDGER", ""};
  service->register_model(remote("m", server.base_url()));
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("ok")));
  generate(ask("one", "m"));
  clock.advance(400s);  // the open trace is swept into the ledger queue on the next save
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("ok")));
  generate(ask("two", "m"));
  // The ledger is the one file that the setting holds back; the two statistics files are written
  // as usual.
  EXPECT_FALSE(std::filesystem::exists(home / ".kiv" / "outcome_ledger.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(home / ".kiv" / "outcome_profiles.json"));
  EXPECT_TRUE(std::filesystem::exists(home / ".kiv" / "key_pool_stats.json"));
}

TEST_F(ServiceTest, AnInferenceWorkerWritesNothing) {
  test::ScopedEnv as_worker{"KIV_INFERENCE_WORKER", ""};
  service->register_model(remote("m", server.base_url()));
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("ok")));
  generate(ask("one", "m"));
  // Not even the directory may appear, so a worker leaves the files of the main process alone.
  EXPECT_FALSE(std::filesystem::exists(home / ".kiv"));
}

// ---- dispatcher ---------------------------------------------------------------------------

TEST_F(ServiceTest, DispatcherRefusesUnknownToolsAndBadParamsBeforeAnyCall) {
  // Tool names are matched exactly. Another case, a trailing space, an empty name and a longer
  // name are refused, each quoted back unchanged.
  for (std::string_view tool : {"Infer", "infer ", "", "embedx"}) {
    EXPECT_EQ(dispatch_error(tool, Value::object({{"prompt", "x"}})),
              "inference failed: unknown inference tool: " + std::string(tool));
  }
  // A prompt of the wrong type and a missing query fail while the parameters are read, before a
  // model is chosen or a trace opened.
  EXPECT_EQ(dispatch_error("infer", Value::object({{"prompt", 3}})).rfind("inference failed: bad params: ", 0), 0u);
  EXPECT_EQ(dispatch_error("search", Value::object({})).rfind("inference failed: bad params: ", 0), 0u);
  EXPECT_EQ(service->tracker().trace_seq(), 0u);
}

TEST_F(ServiceTest, InferAnswerLeavesOutAbsentMembersAndRetriesBlankAutoThinking) {
  service->register_model(remote("m", server.base_url()));
  server.enqueue("/v1/chat/completions",
                 ScriptedReply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"  "}}]})"));
  server.enqueue("/v1/chat/completions",
                 ScriptedReply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"second"}}]})"));
  // No thinking mode is given, so it is automatic. The first reply is just spaces, which makes the
  // service ask once more, and the second reply is the answer.
  const Value answer = dispatch("infer", Value::object({{"prompt", "hi"}, {"model", "m"}}));
  EXPECT_EQ(answer.find("text")->as_string(), "second");
  EXPECT_EQ(answer.find("model_used")->as_string(), "m-name");
  EXPECT_EQ(answer.find("tool_calls"), nullptr);
  // The scripted replies have no usage, so the member is left out rather than written as null or
  // zero.
  EXPECT_EQ(answer.find("usage"), nullptr);
  EXPECT_NE(answer.find("latency_ms"), nullptr);
  EXPECT_EQ(server.requests().size(), 2u);

  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("")));
  const Value once = dispatch(
      "infer", Value::object({{"prompt", "hi"}, {"model", "m"}, {"params", Value::object({{"thinking", "off"}})}}));
  // With thinking switched off an empty reply is final: one more request and no retry.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(once.find("usage")->find("completion_tokens")->get_u64().value_or(0), 2u);
}

TEST_F(ServiceTest, SpeechRequestsReachTheSpeechRunnersThroughTheRegistry) {
  // With no speech model in the registry the error names the missing capability. For transcription
  // it comes up even though the audio file does not exist either.
  EXPECT_EQ(dispatch_error("synthesize", Value::object({{"text", "hello"}})),
            "inference failed: no models registered for capability TextToSpeech");
  EXPECT_EQ(dispatch_error("transcribe", Value::object({{"audio_path", "/nonexistent.wav"}})),
            "inference failed: no models registered for capability SpeechToText");
}

TEST_F(ServiceTest, ImageGenerationAlwaysFailsNamingTheCandidate) {
  ModelSchema m = local("painter");
  m.capabilities = {ModelCapability::image_generation};
  service->register_model(m);
  // The model has the capability and is chosen, so its id is in the error; no backend is loaded to
  // find that out.
  EXPECT_EQ(dispatch_error("generate_image", Value::object({{"prompt", "a cat"}})),
            "inference failed: image generation not implemented for model source: painter");
}

// ---- classification ------------------------------------------------------------------------

TEST_F(ServiceTest, ClassifyAsksTheLocalModelOnceAndScoresEveryLabelBestFirst) {
  install_local("classifier");
  // The blanks, the line break and the lower case are deliberate: the answer is trimmed and
  // compared without regard to case before it is matched with the labels.
  local_answer = "  spam \n";
  const Value answer = dispatch("classify", Value::object({{"text", "WIN A PRIZE"},
                                                           {"labels", Value::array({"Not spam", "Spam"})},
                                                           {"model", "classifier"}}));
  const auto& list = answer.find("classifications")->as_array();
  ASSERT_EQ(list.size(), 2u);
  // The matching label comes first with 0.8, though the request listed it second; the other one
  // gets 0.2.
  EXPECT_EQ(list[0].find("label")->as_string(), "Spam");
  EXPECT_DOUBLE_EQ(list[0].find("score")->as_f64(), 0.8);
  EXPECT_EQ(list[1].find("label")->as_string(), "Not spam");
  EXPECT_DOUBLE_EQ(list[1].find("score")->as_f64(), 0.2);
  // The answer object has the list as its single member.
  EXPECT_EQ(answer.as_object().size(), 1u);

  EXPECT_EQ(fetched, std::vector<std::string>{"classifier"});
  ASSERT_EQ(local_requests.size(), 1u);
  const GenerateRequest& asked = local_requests[0];
  // The prompt is compared in full, because its wording decides what the model replies. The labels
  // are numbered in the order of the request.
  EXPECT_EQ(asked.prompt,
            "Classify the following text into one of these categories:\n1. Not spam\n2. Spam\n\nText: WIN A PRIZE"
            "\n\nRespond with ONLY the category name, nothing else.");
  EXPECT_EQ(asked.model, "classifier");
  // Temperature 0 and a limit of 32 tokens suit an answer that should be no more than a category
  // name.
  EXPECT_EQ(asked.params.temperature, 0.0);
  EXPECT_EQ(asked.params.top_p, 0.9);
  EXPECT_EQ(asked.params.top_k, 0u);
  EXPECT_EQ(asked.params.max_tokens.value, 32u);
  EXPECT_EQ(asked.params.thinking, ThinkingMode::auto_);
  // The classification sends its prompt on its own, without context, tools, conversation or
  // images.
  EXPECT_FALSE(asked.context || asked.tools || asked.messages || asked.images);
  EXPECT_FALSE(generated_on_worker.load());

  // Labels come back as the request wrote them; with nothing matching they keep their order.
  local_answer = "no idea";
  const Value none = dispatch("classify", Value::object({{"text", "x"},
                                                         {"labels", Value::array({"Zeta Ä", "alpha"})},
                                                         {"model", "classifier"}}));
  EXPECT_EQ(json::write(none), R"({"classifications":[{"label":"Zeta Ä","score":0.0},{"label":"alpha","score":0.0}]})");
  // No labels: the model still runs once.
  const Value empty =
      dispatch("classify", Value::object({{"text", "x"}, {"labels", Value::array()}, {"model", "classifier"}}));
  EXPECT_EQ(json::write(empty), R"({"classifications":[]})");
  EXPECT_EQ(local_requests.size(), 3u);
  // Three classifications, one load: the model stays in the slot between the calls.
  EXPECT_EQ(loads, 1);
}

TEST_F(ServiceTest, ClassifyModelIsTheRequestsThenTheConfiguredOneThenTheSmallTaskRoute) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  // Returns the id of the model fetched last, which is the one that the classification picked,
  // provided it had to be loaded anew.
  auto ask_classify = [&](std::optional<std::string> model) {
    Value params = Value::object({{"text", "t"}, {"labels", Value::array({"a"})}});
    if (model) params.set("model", Value(*model));
    // The slot may still hold the model of the previous round, and the check below makes sure that
    // it was replaced.
    dispatch("classify", params);
    // The chosen model answers: another model in the slot is replaced, never asked instead.
    EXPECT_EQ(kiv::testing::run(service->loaded_local_model()), fetched.back());
    return fetched.back();
  };
  // The route picks the smallest downloaded model of the ladder from the registry's local models.
  for (const char* id : {"Qwen3-0.6B", "Qwen3-1.7B"}) install_local(id);
  EXPECT_EQ(ask_classify(std::nullopt), "Qwen3-0.6B");
  const auto routed = capture->find_event("auto-routed classify request");
  ASSERT_TRUE(routed.has_value());
  // The routing event is part of the contract: it appears when the service picks the model by
  // itself, and must be absent when the request or the configuration named one.
  EXPECT_EQ(routed->target, "kiv_inference");
  EXPECT_EQ(routed->field_text("model"), "Qwen3-0.6B");
  EXPECT_EQ(ask_classify("Qwen3-1.7B"), "Qwen3-1.7B");

  ServiceConfig config;
  config.classification_model = "Qwen3-1.7B";
  // The setting is read from the configuration given at construction, so a new service is needed.
  // It starts with an empty registry, hence the second installation.
  rebuild(config);
  for (const char* id : {"Qwen3-0.6B", "Qwen3-1.7B"}) install_local(id);
  // Drops the routing event of the first service, which would make the last check fail.
  capture->clear();
  EXPECT_EQ(ask_classify(std::nullopt), "Qwen3-1.7B");
  // The request's own model wins over the configured one.
  EXPECT_EQ(ask_classify("Qwen3-0.6B"), "Qwen3-0.6B");
  EXPECT_FALSE(capture->find_event("auto-routed classify request").has_value());
}

TEST_F(ServiceTest, ClassifyFailuresRunNothingOrPassTheBackendsErrorThrough) {
  install_local("classifier");
  EXPECT_EQ(dispatch_error("classify", Value::object({{"labels", Value::array({"a"})}})).rfind(
                "inference failed: bad params: ", 0),
            0u);
  EXPECT_EQ(dispatch_error("embed", Value::object({{"texts", "not a list"}})).rfind("inference failed: bad params: ", 0),
            0u);
  // Bad parameters are found before any files are prepared, so the fetcher has not been called
  // yet.
  EXPECT_TRUE(fetched.empty());
  // The installed file has no hash in its name and is not empty, so there is nothing to purge and
  // the loader's error comes through as it is.
  load_error = "read gguf: bad magic";
  EXPECT_EQ(dispatch_error("classify",
                           Value::object({{"text", "t"}, {"labels", Value::array({"a"})}, {"model", "classifier"}})),
            "inference failed: read gguf: bad magic");
  EXPECT_TRUE(local_requests.empty());
}

TEST_F(ServiceTest, EachServiceHasItsOwnWebClientWithItsLimit) {
  ServiceConfig config;
  config.inference.web_request_timeout = std::chrono::milliseconds(1'234);
  RemoteBackend capped = make_remote_backend(http::Client(), AccountServices{}, clock);
  // Set on the backend before it is handed over; the service has to pass the cap on to its web and
  // speech clients.
  capped.settings.max_response_bytes = 4321;
  auto a = std::make_shared<InferenceService>(config, std::move(capped), clock);
  // Built with default settings as the counterpart. If the client were shared between services,
  // one of the two time-outs below would be wrong.
  auto b = std::make_shared<InferenceService>(ServiceConfig{},
                                              make_remote_backend(http::Client(), AccountServices{}, clock), clock);
  ASSERT_TRUE(a->web_services()->client.has_value());
  ASSERT_TRUE(b->web_services()->client.has_value());
  EXPECT_EQ(a->web_services()->client->options().total_timeout, std::chrono::milliseconds(1'234));
  EXPECT_EQ(b->web_services()->client->options().total_timeout, std::chrono::milliseconds(20'000));
  EXPECT_FALSE(*a->web_services()->client == *b->web_services()->client);
  // The provider routes' answer cap holds for search and ElevenLabs answers too.
  EXPECT_EQ(a->web_services()->settings.max_response_bytes, 4321u);
  EXPECT_EQ(a->speech_services()->max_response_bytes, 4321u);
}

TEST_F(ServiceTest, AServiceBuiltTheNormalWayFetchesLocalModelsFromTheRegistry) {
  // No hooks replaced: the hub downloader over the registry's local models, the GGUF loader.
  ServiceConfig config;
  config.data_dir = home / ".kiv";
  config.models_dir = home / "models";
  // The hub is the fake server, which has nothing scripted for its paths, so a download attempt
  // fails without leaving the machine.
  config.inference.hub_endpoint = server.base_url();
  config.inference.hub_cache_root = home / "hub";
  service = std::make_shared<InferenceService>(config, make_remote_backend(http::Client(), AccountServices{}, clock),
                                               clock);
  const Value classify = Value::object({{"text", "t"}, {"labels", Value::array({"a"})}, {"model", "nope"}});
  EXPECT_EQ(dispatch_error("classify", classify), "model not found: nope");
  // The request names no model, so the error shows which one embedding uses by default; it is not
  // registered here.
  EXPECT_EQ(dispatch_error("embed", Value::object({{"texts", Value::array({"x"})}})),
            "model not found: Qwen3-Embedding-0.6B");

  // A registered model whose files the hub does not have: the download error, by id or by name.
  ModelSchema m = local("qwen/tiny:q8_0");
  m.name = "Tiny";
  service->register_model(m);
  // By id and by name in another case: both must reach the same model and fail at the download,
  // not at the lookup.
  for (const char* model : {"qwen/tiny:q8_0", "TINY"}) {
    const std::string error = dispatch_error(
        "classify", Value::object({{"text", "t"}, {"labels", Value::array({"a"})}, {"model", model}}));
    EXPECT_EQ(error.rfind("model download failed: model.gguf: ", 0), 0u) << error;
  }
  EXPECT_TRUE(std::filesystem::is_directory(home / "models" / "qwen" / "tiny:q8_0"));
}

// ---- token estimate ---------------------------------------------------------------------------

TEST(TokenEstimate, BlocksAndMessagesTable) {
  test::TempDir dir;
  // The files exist for their size; their content is no real video or audio.
  test::write_text(dir / "video.mp4", std::string(1'000'000, 'v'));
  test::write_text(dir / "empty.mp4", "");
  test::write_text(dir / "audio.wav", std::string(8000, 'a'));
  const auto video = (dir / "video.mp4").string();
  struct Case {
    std::string what;
    ContentBlock block;
    std::uint64_t tokens;
  };
  // The numbers follow two rates. Without a frame setting a video costs 263 per unit: 1315 is 5 x
  // 263, and a missing file or a URL counts as 60. With fps or a frame limit it costs 258 a frame:
  // 2580 is 10 x 258, and a limit of 4 gives 1032. Audio that can't be read counts 1920, which is
  // 60 x 32.
  const std::vector<Case> cases = {
      {"video file", VideoPathBlock{video, std::nullopt, std::nullopt}, 1315},
      {"video file fps 2", VideoPathBlock{video, 2.0f, std::nullopt}, 2580},
      {"video file fps 2 max 4", VideoPathBlock{video, 2.0f, 4u}, 1032},
      {"missing video", VideoPathBlock{(dir / "nope.mp4").string(), std::nullopt, std::nullopt}, 60 * 263},
      {"empty video", VideoPathBlock{(dir / "empty.mp4").string(), std::nullopt, std::nullopt}, 0},
      {"video url max 100", VideoUrlBlock{"https://x/v", std::nullopt, 100u}, 15480},
      {"video url", VideoUrlBlock{"https://x/v", std::nullopt, std::nullopt}, 15780},
      {"short audio", AudioPathBlock{(dir / "audio.wav").string(), std::nullopt}, 32},
      {"missing audio", AudioPathBlock{(dir / "nope.wav").string(), std::nullopt}, 1920},
      {"image", ImageUrlBlock{"https://x/i.png"}, 258},
      {"text", TextBlock{"ignored here"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_block_tokens(c.block), c.tokens) << c.what;

  const std::vector<Message> multimodal = {
      UserMultimodalMessage{{TextBlock{"0123456789"}, ImageUrlBlock{"https://x/i.png"}}}};
  // The 10 bytes of text round up to 3 tokens, and the image adds its flat 258.
  EXPECT_EQ(estimate_message_tokens(multimodal), 3u + 258u);
  const std::vector<Message> system = {SystemMessage{"be brief"}};
  // A plain message is measured by its JSON form, so role and punctuation count as well, rounded
  // up to whole tokens.
  EXPECT_EQ(estimate_message_tokens(system), (json::write(system[0]).size() + 3) / 4);
  EXPECT_EQ(estimate_request_tokens(std::nullopt, std::nullopt), 0u);
}

// The generate span is opened with the output allowance and given the outcome when the call ends.
TEST_F(ServiceTest, GenerateSpanRecordsTheOutcomeOnItself) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  service->register_model(remote("m", server.base_url()));
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("fine")));
  // The allowance of 64 is known when the span opens; model, latency and token counts can be added
  // only once the call has ended.
  dispatch("infer", Value::object({{"prompt", "hi"}, {"model", "m"}, {"params", Value::object({{"max_tokens", 64}})}}));
  const auto span = capture->find_span("inference.generate");
  ASSERT_TRUE(span);
  EXPECT_TRUE(span->closed);
  std::vector<std::string> keys;
  for (const auto& f : span->fields) keys.push_back(f.key);
  // The order is checked too: max_tokens comes first because it is set at opening, and the rest
  // follow in the order in which they are recorded.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "model", "latency_ms", "prompt_tokens", "completion_tokens"}));
  EXPECT_EQ(span->field_text("max_tokens"), "64");
  EXPECT_EQ(span->field_text("model"), "m-name");
  EXPECT_EQ(span->field_text("prompt_tokens"), "3");
  EXPECT_EQ(span->field_text("completion_tokens"), "2");
}

TEST(PromptFit, EstimateAndWindowTable) {
  ModelSchema small;
  small.id = "small";
  small.name = "Small-Model";
  small.context_length = 1000;
  // Same settings except for an unknown window of 0, which must never be read as "nothing fits".
  ModelSchema unsized = small;
  unsized.id = "unsized";
  unsized.name = "unsized";
  unsized.context_length = 0;
  // An id that is also another model's name: the exact id wins.
  ModelSchema named_like = small;
  named_like.id = "Small-Model";
  named_like.name = "other";
  named_like.context_length = 5000;
  // The second registry is kept apart because its extra model would change how the name
  // Small-Model resolves in the other cases.
  const UnifiedRegistry registry({small, unsized});
  const UnifiedRegistry shadowed({small, named_like});

  // The prompt counts one token per four whole bytes and at least 1: 0 and 7 bytes give 1, 8 bytes
  // give 2, and 3600 bytes give 900.
  auto request = [](std::size_t prompt_bytes, std::uint64_t max_tokens = 100) {
    GenerateRequest r;
    r.prompt = std::string(prompt_bytes, 'p');
    r.params.max_tokens = MaxTokens{max_tokens, true};
    return r;
  };
  GenerateRequest with_everything = request(8);
  with_everything.context = "";                               // an empty text still counts 1
  with_everything.tools = json::Array{};                      // "[]": 1
  with_everything.images = std::vector<ContentBlock>{ImageUrlBlock{"https://x/i.png"}};  // 258
  with_everything.messages = std::vector<Message>{UserMultimodalMessage{{TextBlock{"abcd"}}}};  // 1

  struct Case {
    std::string what;
    const UnifiedRegistry* registry;
    GenerateRequest request;
    std::optional<std::string_view> model;
    PromptFit fit;
  };
  // A fit holds the estimate, the window and the verdict. A window of 0 stands for an unknown size
  // and always fits. In the other cases prompt and allowance together may fill the window exactly,
  // as 900 + 100 does, but 900 + 101 is one too many. With the largest allowance a plain sum would
  // wrap around to 0 and seem to fit.
  const std::vector<Case> cases = {
      {"empty prompt, no model", &registry, request(0), std::nullopt, {1, 0, true}},
      {"7 bytes", &registry, request(7), std::nullopt, {1, 0, true}},
      {"8 bytes", &registry, request(8), std::nullopt, {2, 0, true}},
      {"4000 bytes", &registry, request(4000), std::nullopt, {1000, 0, true}},
      {"context, tools, images and messages", &registry, with_everything, std::nullopt, {2 + 1 + 1 + 258 + 1, 0, true}},
      {"unknown model", &registry, request(400'000), "nope", {100'000, 0, true}},
      {"model without a context length", &registry, request(400'000), "unsized", {100'000, 0, true}},
      {"900 + 100 within 1000", &registry, request(3600, 100), "small", {900, 1000, true}},
      {"900 + 101 over 1000", &registry, request(3600, 101), "small", {900, 1000, false}},
      {"name in another case", &registry, request(3600, 101), "SMALL-model", {900, 1000, false}},
      {"an output allowance that alone overflows", &registry, request(0, UINT64_MAX), "small", {1, 1000, false}},
      {"exact id before a name", &shadowed, request(3600, 101), "Small-Model", {900, 5000, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_fit_estimate(*c.registry, c.request, c.model), c.fit) << c.what;
}

// The explicit model's fit check is the estimate's: the note appears exactly when it does not fit.
TEST_F(ServiceTest, ExplicitModelThatCannotHoldThePromptIsReported) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scope(capture);
  service->register_model(remote("small", server.base_url(), "openai", 1000));
  constexpr std::string_view kNote = "prompt exceeds model context window \xE2\x80\x94 compaction or truncation needed";
  // The 3600 bytes count as 900 tokens, so these two allowances lie on either side of the
  // 1000-token window.
  for (const std::uint64_t max_tokens : {100u, 101u}) {
    // Each round has to judge its own events, not those left from the one before.
    capture->clear();
    server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("ok")));
    GenerateRequest r = ask(std::string(3600, 'p'), "SMALL-NAME");
    r.params.max_tokens = MaxTokens{max_tokens, true};
    // The note is a warning and not a refusal: the request is still sent and answered in both
    // rounds.
    generate(r);
    const auto note = capture->find_event(kNote);
    ASSERT_EQ(note.has_value(), max_tokens == 101) << max_tokens;
    if (note) {
      EXPECT_EQ(note->field_text("prompt_tokens"), "900");
      EXPECT_EQ(note->field_text("context_window"), "1000");
    }
  }
}

// ---- the engine --------------------------------------------------------------------------

// The engine receives a failure's kind and status with its text; a success carries none.
TEST_F(ServiceTest, EngineAdapterHandsOverTheFailureKindWithTheText) {
  service->register_model(remote("m", server.base_url()));
  server.enqueue("/v1/chat/completions", ScriptedReply::json(200, chat_reply("fine")));
  auto refused = ScriptedReply::text(403, "no");
  // The refusal repeats because the strict case is sent twice, once through each entry of the
  // adapter.
  refused.repeat = true;
  server.enqueue("/v1/chat/completions", refused);
  EngineInferenceService adapter(service);
  // Both arguments are references, which is fine since run() finishes the coroutine before the
  // caller's values go away.
  auto serve = [&](std::string_view kind, const Value& params) {
    return kiv::testing::run(adapter.serve_request(kind, params));
  };

  const engine::InferenceReply answered = serve("infer", Value::object({{"prompt", "hi"}, {"model", "m"}}));
  ASSERT_TRUE(answered.outcome.ok()) << answered.outcome.error();
  // A caller can tell success from failure by this member alone, without looking at the text.
  EXPECT_FALSE(answered.failure.has_value());

  struct Case {
    std::string_view kind;
    Value params;
    engine::InferenceFailure failure;
  };
  // Only the account rejection has a status, since it is the one case in which the provider
  // replied. An unknown kind of request is reported as a general inference failure.
  const std::vector<Case> cases = {
      {"infer", Value::object({{"prompt", "hi"}, {"model", "nope"}}), {engine::InferenceFailureKind::model_not_found}},
      {"infer", Value::object({{"prompt", "hi"}, {"model", "m"}, {"strict_model", true}}),
       {engine::InferenceFailureKind::account_rejected, 403}},
      {"no_such_request", Value::object(), {engine::InferenceFailureKind::inference_failed}},
  };
  for (const Case& c : cases) {
    const engine::InferenceReply reply = serve(c.kind, c.params);
    ASSERT_FALSE(reply.outcome.ok()) << c.kind;
    ASSERT_TRUE(reply.failure.has_value()) << reply.outcome.error();
    EXPECT_EQ(*reply.failure, c.failure) << reply.outcome.error();
    // The text is the one the plain entry gives.
    const engine::ToolOutcome plain = kiv::testing::run(adapter.dispatch_service_request(c.kind, c.params));
    EXPECT_EQ(plain.error(), reply.outcome.error());
  }
}

TEST_F(ServiceTest, EngineProposalInferActionsGetTheFakeProvidersAnswer) {
  service->register_model(remote("m", server.base_url()));
  auto ok = ScriptedReply::json(200, chat_reply("engine answer"));
  // Both actions need a reply, and the order in which the engine runs them should not matter.
  ok.repeat = true;
  server.enqueue("/v1/chat/completions", ok);
  auto rt = engine::new_runtime();
  // Connects the engine to the service: the adapter has to be attached and the tool registered
  // before a proposal can use "infer".
  rt->attachments.inference_service = std::make_shared<EngineInferenceService>(service);
  kiv::testing::run(engine::register_tool(*rt, "infer"));
  const auto proposal = json::read<ir::ActionProposal>(R"({"id":"p1","actions":[
      {"id":"a1","type":"tool_call","tool":"infer","parameters":{"prompt":"first","model":"m"}},
      {"id":"a2","type":"tool_call","tool":"infer","parameters":{"prompt":"second","model":"m"}}]})");
  const ir::ProposalResult result = kiv::testing::run(engine::start_proposal_run(*rt, proposal));
  ASSERT_EQ(result.results.size(), 2u);
  for (const auto& r : result.results) {
    ASSERT_TRUE(r.output.has_value()) << json::write(r);
    EXPECT_EQ(r.output->find("text")->as_string(), "engine answer");
  }
  // One request per action, so neither a retry nor a shared answer was involved.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace kiv::inference
