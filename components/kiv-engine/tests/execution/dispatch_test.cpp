// One attempt of one action through dispatch_action: the built-in state actions and where a
// tool call is routed.
#include "execution/dispatch.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "action_test_support.hpp"
#include "kiv/base/file.hpp"
#include "kiv/engine/tools/read_ledger.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/services/tool_handles.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/events.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace dispatch_test {

using json::Value;
using ::testing::ElementsAre;
using testing::FakeExecutor;
using testing::SeenCall;
using testing::action_from;
using kiv::testing::event_kinds;
using kiv::testing::events_of_kind;
using kiv::testing::run;
using kiv::testing::task;

// Runs single actions against a fresh runtime and checks both the outcome and who was asked to
// produce it. An action goes from the fixture's dispatch into dispatch_action, which answers from
// the state, the executor, a built-in tool, the inference service or the memory engine. The fakes
// here record what reaches them, so a test can tell a call that was made from one that was cached,
// refused or routed elsewhere. Executors and services must be attached before the dispatch that
// should see them, and time moves only when a test advances the manual clock.
class FakeInference final : public InferenceService {
 public:
  boost::asio::awaitable<ToolOutcome> dispatch_service_request(
      std::string_view kind, const json::Value& parameters) override {
    // The lock guards the list while a request is added. The body never suspends before co_return,
    // so the lock is not held across a wait.
    std::lock_guard lock(mu);
    requests.emplace_back(std::string(kind), parameters);
    // Echoing the kind lets a test see under which name the service was called, which can differ
    // from the tool name.
    co_return ToolOutcome::success(Value::object({{"kind", kind}}));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> requests;
};

// The report uses a different number in each count and lists of different lengths, so a swapped or
// dropped member shows up in the comparison.
class FakeMemory final : public MemoryEngine {
 public:
  boost::asio::awaitable<json::Value> run_consolidation() override {
    // Counting the runs is what reveals a cached answer, since the report itself is the same each
    // time.
    ++consolidations;
    co_return Value::object({{"expired_pruned", 1},
                             {"superseded_gc", 2},
                             {"stale_embeddings_removed", 3},
                             {"nodes_embedded", 4},
                             {"domains_evolved", Value::array({"math", "art"})},
                             {"candidates_promoted", Value::array({"p1", "p2"})},
                             {"candidates_rejected", Value::array({"r1"})},
                             {"total_nodes", 10},
                             {"total_edges", 20},
                             {"duration_ms", 1.5}});
  }
  boost::asio::awaitable<std::string> build_full_context(std::string_view query) override {
    // The query is noted even when the context is empty, so "asked but got nothing" differs from
    // "never asked".
    queries.emplace_back(query);
    co_return context;
  }
  int consolidations = 0;
  std::string context = "remembered facts";
  std::vector<std::string> queries;
};

class DispatchTest : public ::testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so detached work is waited for while
  // the runtime, clock and executor still exist.
  void TearDown() override { EXPECT_TRUE(testing::wait_for_detached(*rt)); }

  // The returned reference lives as long as executor_ holds that executor. A second install in the
  // same test replaces it, so the earlier reference must not be used after that.
  FakeExecutor& install(FakeExecutor::Handler handler) {
    executor_ = std::make_shared<FakeExecutor>(clock, std::move(handler));
    run(with_tool_executor(*rt, executor_));
    return *executor_;
  }

  // The coroutine captures the parameters by reference and sid views the session string. That
  // works because run hands back the finished outcome, so nothing outlives this call.
  ToolOutcome dispatch(const ir::Action& action, std::optional<RuntimeScope> scope = {},
                       std::optional<std::string> session = {}) {
    return run(task([&]() -> boost::asio::awaitable<ToolOutcome> {
      // Without a session the view stays unset, so dispatch_action is given no session rather than
      // an empty name.
      std::optional<std::string_view> sid;
      if (session) sid = *session;
      co_return co_await dispatch_action(*rt, action, sid, scope);
    }));
  }
  ToolOutcome dispatch(std::string_view action_json, std::optional<RuntimeScope> scope = {}) {
    return dispatch(action_from(action_json), std::move(scope));
  }

  // The clock is declared first because the runtime is built from it, and members are destroyed in
  // reverse order, so the clock also goes last.
  base::ManualClock clock;
  std::shared_ptr<Runtime> rt = new_runtime(clock);
  std::shared_ptr<FakeExecutor> executor_;
};

ToolOutcome ok(Value v) { return ToolOutcome::success(std::move(v)); }
// No error code is given here; tests that depend on the code call ToolOutcome::failure with one.
ToolOutcome err(std::string e) { return ToolOutcome::failure(std::move(e)); }

// ---- state actions ----------------------------------------------------------------------------

TEST_F(DispatchTest, StateActionsAndTheirMissingKeys) {
  struct Case {
    std::string action_json;
    ToolOutcome expected;
  };
  // The value is put into the store directly, so the read and assertion cases do not depend on
  // state_write working.
  rt->state->store_set("present", Value::object({{"a", 1}}), "seed");
  // Reading an absent key succeeds with null, while a key that is not a string counts as missing.
  // An assertion without "expected" passes even for an absent key and reports null. With
  // "expected", 1 and 1.0 are different values, so {"a":1} fails against {"a":1.0}.
  const std::vector<Case> cases = {
      {R"({"type":"state_read","parameters":{"key":"absent"}})", ok(Value())},
      {R"({"type":"state_read","parameters":{"key":"present"}})",
       ok(Value::object({{"a", 1}}))},
      {R"({"type":"state_read","parameters":{"key":1}})",
       err("state_read requires 'key' parameter")},
      {R"({"type":"state_write","parameters":{"key":5,"value":1}})",
       err("state_write requires 'key' parameter")},
      {R"({"type":"state_write","parameters":{}})", err("state_write requires 'key' parameter")},
      {R"({"type":"assertion","parameters":{"key":null}})",
       err("assertion requires 'key' parameter")},
      {R"({"type":"assertion","parameters":{"key":"absent"}})",
       ok(Value::object({{"asserted", "absent"}, {"value", nullptr}}))},
      {R"({"type":"assertion","parameters":{"key":"present","expected":{"a":1.0}}})",
       err("assertion failed: state['present'] = {\"a\":1}, expected {\"a\":1.0}")},
      {R"({"type":"assertion","parameters":{"key":"absent","expected":false}})",
       err("assertion failed: state['absent'] = null, expected false")},
      {R"({"type":"tool_call","parameters":{}})", err("tool_call has no tool")},
  };
  // Both writes among the cases are refused, so no case changes the state that a later one reads.
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(c.action_json), c.expected) << c.action_json;
  }
  // The numeric key 5 must not have been turned into the string "5" and written.
  EXPECT_FALSE(rt->state->store_exists("5"));
}

TEST_F(DispatchTest, StateWriteWithoutValueStoresNull) {
  EXPECT_EQ(dispatch(R"({"id":"w","type":"state_write","parameters":{"key":"k"}})"),
            ok(Value("written: k")));
  EXPECT_EQ(rt->state->store_get("k"), Value());
  // An absent key also reads as null through state_read, so the journal entry is what proves that
  // a write took place, and it carries the id of the action.
  auto journal = rt->state->journal_since(0);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].action_id, "w");
}

TEST_F(DispatchTest, TenantScopesEveryStateAccess) {
  RuntimeScope t1{.tenant_id = "t1"};
  EXPECT_EQ(dispatch(R"({"type":"state_write","parameters":{"key":"k","value":7}})", t1),
            ok(Value("written: k")));
  // The stored key is tenant:t1:k, yet the outcome above names only k: the caller sees its own key
  // and not the prefixed one.
  EXPECT_EQ(rt->state->store_get("tenant:t1:k"), Value(7));
  EXPECT_EQ(dispatch(R"({"type":"state_read","parameters":{"key":"k"}})", t1), ok(Value(7)));
  // The same key without a scope reads the plain k, which was never written, so the tenant's 7
  // stays hidden.
  EXPECT_EQ(dispatch(R"({"type":"state_read","parameters":{"key":"k"}})"), ok(Value()));
  EXPECT_EQ(dispatch(R"({"type":"assertion","parameters":{"key":"k","expected":7}})", t1),
            ok(Value::object({{"asserted", "k"}, {"value", 7}})));
  // With a colon allowed, tenant "a:b" and key "k" would spell tenant:a:b:k, the same as tenant
  // "a" and key "b:k".
  EXPECT_FALSE(
      dispatch(R"({"type":"state_read","parameters":{"key":"k"}})", RuntimeScope{.tenant_id = "a:b"})
          .ok())
      << "a tenant id that could spell another tenant's keys is refused";
}

// Names, keys, paths and values from the plan or the state are quoted by their first 200 bytes
// and their length in the failure texts.
TEST_F(DispatchTest, LongNamesAndValuesAreQuotedByAnExcerpt) {
  const std::string name(2'000'000, 'z');
  // This is the excerpt for text that consists of the name alone; the closing quote comes before
  // the length note.
  const std::string cut = std::string(200, 'z') + "' (first 200 of 2000000 bytes)";
  rt->state->store_set(name, Value(name), "seed");
  ir::Action read = action_from(R"({"type":"tool_call","tool":"read_file"})");
  read.parameters["path"] = Value("/" + name);
  // The limit counts the bytes of the quoted text, including what stands before the name. The
  // state value is quoted as JSON, so its opening quote takes one byte and leaves 199 z, and both
  // quotes make the length 2000002. The colon or slash in front likewise leaves 199 z and gives
  // 2000001.
  const std::pair<ToolOutcome, std::string> cases[] = {
      {dispatch(R"({"type":"tool_call","tool":")" + name + R"("})"), "no handler for tool '" + cut},
      {dispatch(R"({"type":"assertion","parameters":{"key":")" + name + R"(","expected":1}})"),
       "assertion failed: state['" + cut + "] = \"" + std::string(199, 'z') +
           " (first 200 of 2000002 bytes), expected 1"},
      {dispatch(R"({"type":"state_read","parameters":{"key":"k"}})", RuntimeScope{.tenant_id = ":" + name}),
       "invalid tenant id ':" + std::string(199, 'z') +
           "' (first 200 of 2000001 bytes): a tenant id must not contain ':'"},
      {dispatch(read), "failed to read file '/" + std::string(199, 'z') +
                           "' (first 200 of 2000001 bytes): File name too long (os error 36)"},
  };
  for (const auto& [got, expected] : cases) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), expected);
  }
}

// ---- routing of one-shot tool calls -----------------------------------------------------------

TEST_F(DispatchTest, WithoutAnyHandlerTheCallFails) {
  // No executor is attached and no built-in tool has this name, so the search for a handler ends
  // here.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"frobnicate"})"),
            err("no handler for tool 'frobnicate'"));
}

TEST_F(DispatchTest, ExecutorErrorsPassThroughExceptUnknownTool) {
  kiv::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const auto file = dir / "notes.txt";
  base::write_file_atomic(file, "one\ntwo\n");

  // The handler only ever fails, so any success below must come from a built-in tool. The first
  // text says that the executor does not know the tool, which passes the call on; the bare
  // "unknown" is not enough for that.
  auto& ex = install([](const SeenCall& call) {
    if (call.tool == "read_file") return err("unknown tool: read_file");
    if (call.tool == "short") return err("unknown");
    return err("tool broke: " + call.tool);
  });

  auto read = dispatch(action_from(R"({"type":"tool_call","tool":"read_file","parameters":{"path":")" +
                                   file.string() + R"("}})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value()["content"].get_string() != nullptr, true);
  // The text "two" exists only in the file on disk, so the built-in read_file must have answered.
  EXPECT_THAT(read.value()["content"].as_string(), ::testing::HasSubstr("two"));

  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"short"})"), err("unknown"));
  // The executor's failure is final here: the built-in write_file is not tried as a second chance.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"write_file","parameters":{"path":"/x"}})"),
            err("tool broke: write_file"))
      << "an executor's own tool hides the file tool of that name";
  // Three calls for three dispatches show that the executor is asked first, even for a tool that a
  // built-in then serves.
  EXPECT_EQ(ex.call_count(), 3u);
}

TEST_F(DispatchTest, TheCodeNotTheTextDecidesWhetherACallFallsThrough) {
  install([](const SeenCall& call) {
    // Says "not mine" by code, with a text of its own.
    if (call.tool == "calculate") {
      // The text lacks the usual phrase, so only the code can send this call on to the built-in
      // calculator.
      return ToolOutcome::failure("no such tool here", ErrorCode::unknown_tool);
    }
    // Text that starts like the contract phrase but is explicitly a plain failure.
    return ToolOutcome::failure("unknown tool-chain error", ErrorCode::none);
  });
  const auto sum = dispatch(R"({"type":"tool_call","tool":"calculate","parameters":{"expression":"2+3"}})");
  ASSERT_TRUE(sum.ok()) << sum.error();
  // Listing the root directory would succeed in the built-in tool, so a failure with the
  // executor's text shows that the call did not fall through.
  const auto listed = dispatch(R"({"type":"tool_call","tool":"list_dir","parameters":{"path":"/"}})");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "unknown tool-chain error");
}

TEST_F(DispatchTest, ActionTypeNamesAreNotToolNames) {
  // A tool call named like a built-in action type goes to the executor, not to the state action.
  auto& ex = install([](const SeenCall&) { return ok(Value("from the executor")); });
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"state_write","parameters":{"key":"k","value":1}})"),
            ok(Value("from the executor")));
  EXPECT_EQ(ex.call_count(), 1u);
  // The executor's answer alone would not rule out that the state action ran too; the missing key
  // does.
  EXPECT_FALSE(rt->state->get("k"));
}

TEST_F(DispatchTest, FileToolsUseTheSessionsReadLedger) {
  kiv::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const auto file = dir / "a.txt";
  base::write_file_atomic(file, "old\n");
  const std::string path = file.string();
  auto read = action_from(R"({"type":"tool_call","tool":"read_file","parameters":{"path":")" +
                          path + R"("}})");
  // The \n sits in a raw string, so it reaches the JSON parser as an escape and becomes a real
  // line feed in the content, as the last check expects.
  auto write = action_from(R"({"type":"tool_call","tool":"write_file","parameters":{"path":")" +
                           path + R"(","content":"new\n"}})");

  // Read in session s1, then write from another session: refused; from s1: allowed.
  ASSERT_TRUE(dispatch(read, std::nullopt, "s1").ok());
  // The file already exists, so writing it needs an earlier read in the same session. The read in
  // s1 counts neither for s2 nor for a call without a session.
  EXPECT_FALSE(dispatch(write, std::nullopt, "s2").ok());
  EXPECT_FALSE(dispatch(write).ok()) << "the default ledger has no read either";
  EXPECT_TRUE(dispatch(write, std::nullopt, "s1").ok());
  EXPECT_EQ(base::read_file(file), "new\n");
}

TEST_F(DispatchTest, ExecutorReceivesActionIdTimeLimitAndSession) {
  auto& ex = install([](const SeenCall&) { return ok(Value(1)); });
  auto action = action_from(R"({"id":"act","type":"tool_call","tool":"t","parameters":{"x":[1]}})");
  EXPECT_EQ(dispatch(action, std::nullopt, "sess"), ok(Value(1)));
  ASSERT_EQ(ex.call_count(), 1u);
  auto call = ex.calls()[0];
  EXPECT_EQ(call.tool, "t");
  // The action id and the session id travel beside the parameters, which arrive as they were given
  // with nothing added.
  EXPECT_EQ(call.parameters, Value::object({{"x", Value::array({1})}}));
  EXPECT_EQ(call.action_id, "act");
  EXPECT_EQ(call.session_id, "sess");
}

TEST_F(DispatchTest, OnlyToolsWithATimeToLiveAreCached) {
  // Each call that reaches the executor returns the next number, so the value tells a fresh answer
  // from a cached one.
  auto& ex = install([n = 0](const SeenCall&) mutable { return ok(Value(++n)); });
  ir::ToolSchema cached = ir::tool_schema_named("cached");
  cached.cache_ttl_secs = 60;
  run(register_tool_schema(*rt, cached));

  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"cached","parameters":{"q":1}})"), ok(Value(1)));
  // Still 1: the answer came from the cache. The next call has other parameters, so it misses and
  // gets 2.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"cached","parameters":{"q":1}})"), ok(Value(1)));
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"cached","parameters":{"q":2}})"), ok(Value(2)));
  // No schema with a time to live is registered for this tool, so two equal calls both run and
  // give 3 and 4.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"plain","parameters":{"q":1}})"), ok(Value(3)));
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"plain","parameters":{"q":1}})"), ok(Value(4)));
  // 61 seconds is just past the limit of 60, so the entry for q = 1 has expired and the next call
  // runs again, giving 5.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"cached","parameters":{"q":1}})"), ok(Value(5)));
  EXPECT_EQ(ex.call_count(), 5u);
}

TEST_F(DispatchTest, FailuresAreNotCached) {
  // The first call fails and later ones succeed. Had the failure been cached, the second dispatch
  // would repeat "transient" and the count would stay at 1.
  auto& ex = install([n = 0](const SeenCall&) mutable {
    return ++n == 1 ? err("transient") : ok(Value("fine"));
  });
  ir::ToolSchema cached = ir::tool_schema_named("cached");
  cached.cache_ttl_secs = 60;
  run(register_tool_schema(*rt, cached));
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"cached"})"), err("transient"));
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"cached"})"), ok(Value("fine")));
  EXPECT_EQ(ex.call_count(), 2u);
}

// ---- inference and memory -----------------------------------------------------------------------

TEST_F(DispatchTest, InferenceNamesGoToTheServiceOnlyWhenAttached) {
  // The reply names the tool, so each answer shows whether the executor or the service gave it.
  auto& ex = install([](const SeenCall& call) { return ok(Value("executor:" + call.tool)); });
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":"hi"}})"),
            ok(Value("executor:infer")));

  auto service = std::make_shared<FakeInference>();
  // The same runtime is used before and after this line, so the attachment alone changes the route
  // of infer.
  rt->attachments.inference_service = service;
  for (std::string name : {"classify", "infer", "embed", "transcribe", "synthesize"}) {
    EXPECT_EQ(dispatch(action_from(R"({"type":"tool_call","tool":")" + name + R"("})")),
              ok(Value::object({{"kind", name}})));
  }
  // The grounded variant reaches the service under the plain kind "infer"; the suffix is not
  // passed on.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"infer.grounded"})"),
            ok(Value::object({{"kind", "infer"}})));
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"search"})"), ok(Value("executor:search")));
  // The executor saw infer before the service was attached and search after it. The service saw
  // the five names of the loop plus infer.grounded, which makes six.
  EXPECT_EQ(ex.call_count(), 2u);
  EXPECT_EQ(service->requests.size(), 6u);
}

// A service that classifies its failures: the prompt names the reply.
class ClassifyingInference final : public InferenceService {
 public:
  boost::asio::awaitable<ToolOutcome> dispatch_service_request(std::string_view, const json::Value&) override {
    // No test expects this text, so it would show up as a mismatch if the dispatcher called this
    // method instead of serve_request.
    co_return ToolOutcome::failure("unused");
  }
  boost::asio::awaitable<InferenceReply> serve_request(std::string_view, const json::Value& parameters) override {
    // The result of find is used at once, so each request sent to this fake must carry a string
    // prompt.
    const std::string prompt = parameters.find("prompt")->as_string();
    if (prompt == "ok") co_return InferenceReply{ToolOutcome::success(Value("fine")), std::nullopt};
    // This failure comes without a classification, so nothing but its text describes it.
    if (prompt == "text only") co_return InferenceReply{ToolOutcome::failure("unknown tool text"), std::nullopt};
    // Any other prompt, such as "missing", ends up as model_not_found.
    const auto kind =
        prompt == "transient" ? InferenceFailureKind::transient_remote : InferenceFailureKind::model_not_found;
    // Both kinds carry the same 503, so a difference in the resulting code can only come from the
    // kind.
    co_return InferenceReply{ToolOutcome::failure("failed: " + prompt), InferenceFailure{kind, 503}};
  }
};

// The kind the service gives a failure is kept as the outcome's code; the text is unchanged.
TEST_F(DispatchTest, InferenceFailuresKeepTheirKind) {
  rt->attachments.inference_service = std::make_shared<ClassifyingInference>();
  const auto infer = [&](std::string prompt) {
    return dispatch(action_from(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":")" + prompt + R"("}})"));
  };
  EXPECT_EQ(infer("ok"), ok(Value("fine")));
  // A transient remote failure keeps its nature as ErrorCode::transient, while a model that was
  // not found becomes a failure with the code none.
  EXPECT_EQ(infer("transient"), ToolOutcome::failure("failed: transient", ErrorCode::transient));
  EXPECT_EQ(infer("missing"), ToolOutcome::failure("failed: missing", ErrorCode::none));
  EXPECT_EQ(infer("text only"), ToolOutcome::failure("unknown tool text"));
}

TEST_F(DispatchTest, InferPromptsReceiveTheMemoryContext) {
  auto service = std::make_shared<FakeInference>();
  auto memory = std::make_shared<FakeMemory>();
  rt->attachments.inference_service = service;
  rt->attachments.memory_engine = share_memory_engine(memory);

  // The caller's own context "mine" is replaced by the text from the memory engine and not joined
  // with it.
  dispatch(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":"q1","context":"mine"}})");
  dispatch(R"({"type":"tool_call","tool":"infer.grounded","parameters":{"prompt":"q2"}})");
  // A prompt that is not a string cannot serve as a query, so the request passes through unchanged
  // and memory is not asked.
  dispatch(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":3}})");
  dispatch(R"({"type":"tool_call","tool":"classify","parameters":{"prompt":"q3"}})");
  // With nothing remembered, memory is still queried for q4, but the request must gain no empty
  // context member.
  memory->context.clear();
  dispatch(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":"q4"}})");

  ASSERT_EQ(service->requests.size(), 5u);
  EXPECT_EQ(service->requests[0].second,
            Value::object({{"prompt", "q1"}, {"context", "remembered facts"}}));
  EXPECT_EQ(service->requests[1],
            std::make_pair(std::string("infer"),
                           Value::object({{"prompt", "q2"}, {"context", "remembered facts"}})));
  EXPECT_EQ(service->requests[2].second, Value::object({{"prompt", 3}}));
  EXPECT_EQ(service->requests[3].second, Value::object({{"prompt", "q3"}}));
  EXPECT_EQ(service->requests[4].second, Value::object({{"prompt", "q4"}}));
  // Only the infer calls with a string prompt asked the memory engine; the number 3 and the
  // classify prompt q3 left no query.
  EXPECT_THAT(memory->queries, ElementsAre("q1", "q2", "q4"));
}

TEST_F(DispatchTest, ConsolidationNeedsAMemoryEngineAndRecordsItsEvents) {
  install([](const SeenCall&) { return ok(Value("executor")); });
  rt->attachments.inference_service = std::make_shared<FakeInference>();
  // An executor and an inference service are both attached, yet neither is asked: this name
  // depends on the memory engine alone.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"memory.consolidate"})"),
            err("memory.consolidate requires memgine (attach with with_learning)"));

  auto memory = std::make_shared<FakeMemory>();
  rt->attachments.memory_engine = share_memory_engine(memory);
  // Taking the executor away shows that consolidation runs without one.
  run(with_tool_executor(*rt, nullptr));
  auto out = dispatch(R"({"type":"tool_call","tool":"memory.consolidate"})");

  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value()["total_edges"], Value(20));
  EXPECT_EQ(out.value()["duration_ms"], Value(1.5)) << "the whole report is the output";
  // One summary event comes first, followed by an event for each promoted and then each rejected
  // candidate, in the order of the report's lists.
  EXPECT_THAT(event_kinds(*rt), ElementsAre("consolidated", "candidate_promoted",
                                            "candidate_promoted", "candidate_rejected"));
  auto events = kiv::testing::events_of(*rt);
  EXPECT_FALSE(events[0].action_id.has_value());
  EXPECT_FALSE(events[0].proposal_id.has_value());
  // The summary event leaves out the candidate lists, which have events of their own, and the
  // duration, which appears only in the output.
  EXPECT_EQ(Value(events[0].data),
            Value::object({{"expired_pruned", 1},
                           {"superseded_gc", 2},
                           {"stale_embeddings_removed", 3},
                           {"nodes_embedded", 4},
                           {"domains_evolved", Value::array({"math", "art"})},
                           {"total_nodes", 10},
                           {"total_edges", 20}}));
  EXPECT_EQ(Value(events[1].data), Value::object({{"candidate", "p1"}}));
  EXPECT_EQ(Value(events[2].data), Value::object({{"candidate", "p2"}}));
  EXPECT_EQ(Value(events[3].data), Value::object({{"candidate", "r1"}}));

  // The consolidation output is never cached.
  ir::ToolSchema schema = ir::tool_schema_named("memory.consolidate");
  schema.cache_ttl_secs = 60;
  run(register_tool_schema(*rt, schema));
  dispatch(R"({"type":"tool_call","tool":"memory.consolidate"})");
  dispatch(R"({"type":"tool_call","tool":"memory.consolidate"})");
  // One run came before the time to live was registered and two after it. A cached answer would
  // have left the count at 2.
  EXPECT_EQ(memory->consolidations, 3);
}

// ---- detached invocations ----------------------------------------------------------------------

TEST_F(DispatchTest, DetachedCallsNeedAnExecutorThatStreams) {
  // No executor is attached yet, so this is refused for lack of one. The next case has an executor
  // that offers no stream and gets a different error.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"search","invocation_mode":"streaming"})"),
            err("tool 'search': detached invocation requires a tool executor"));

  install([](const SeenCall&) { return ok(Value()); });
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"search","invocation_mode":"long_running"})"),
            err("tool 'search': this executor does not support streaming/long-running invocation"));
}

TEST_F(DispatchTest, DetachedCallAnswersAtOnceWithItsHandle) {
  auto& ex = install([](const SeenCall&) { return ok(Value()); });
  // Giving the fake its chunks is what makes it able to stream; without them the call is refused,
  // as in the test before.
  ex.stream_chunks = std::vector<ToolChunk>{text_chunk("partial"), final_chunk(Value("done"))};
  ir::ToolSchema schema = ir::tool_schema_named("search");
  // The time to live would make an ordinary call cacheable, so the second dispatch below really
  // tests that detached calls pass the cache by.
  schema.cache_ttl_secs = 60;
  run(register_tool_schema(*rt, schema));

  auto out = dispatch(R"({"id":"d1","type":"tool_call","tool":"search","invocation_mode":"streaming"})");

  ASSERT_TRUE(out.ok()) << out.error();
  const std::string* handle = out.value()["tool_handle"].get_string();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->size(), 36u);
  EXPECT_EQ(out.value()["status"], Value("running"));
  // The chunks are taken in after the dispatch has answered, so the record is polled until it is
  // completed rather than read once.
  ASSERT_TRUE(kiv::testing::eventually([&] {
    auto record = run(tool_handle_snapshot(*rt->surface.tool_handles, *handle));
    return record && record->status == ToolHandleStatus::completed;
  }));
  auto record = run(tool_handle_snapshot(*rt->surface.tool_handles, *handle));
  EXPECT_EQ(record->tool, "search");
  EXPECT_EQ(record->action_id, "d1");
  // The value of the final chunk becomes the result, and that chunk also stays in the list beside
  // the partial one.
  EXPECT_EQ(record->result, Value("done"));
  EXPECT_EQ(record->chunks.size(), 2u);

  // A second detached call starts again: the cache plays no part.
  auto again = dispatch(R"({"type":"tool_call","tool":"search","invocation_mode":"streaming"})");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value()["tool_handle"], out.value()["tool_handle"]);
  EXPECT_EQ(ex.call_count(), 2u);
}

TEST(InferenceToolNames, AreTheSixServiceNames) {
  for (auto name : {"classify", "infer", "embed", "transcribe", "synthesize", "infer.grounded"}) {
    EXPECT_TRUE(is_inference_tool_name(name)) << name;
  }
  // The whole name must match, with its case: sharing the "infer." prefix is not enough.
  EXPECT_FALSE(is_inference_tool_name("infer.other"));
  EXPECT_FALSE(is_inference_tool_name("Infer"));
}

}  // namespace
}  // namespace kiv::engine
