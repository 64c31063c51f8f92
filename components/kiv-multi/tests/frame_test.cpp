/*
 * Checks the parts that the coordination patterns share. Outputs are charged to a budget, which in
 * turn decides whether the next agent is admitted; metered usage also goes to the event log.
 * Further tests pin the fixed error texts, the runtimes that share or isolate the state of a run,
 * the opening and closing of mailbox channels, and the quoting of answers in prompt lines. In many
 * cases the numbers sit exactly on a limit, or one step to either side of it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/multi/task_context.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace frame_test {

using kiv::json::Value;
using kiv::testing::run;

// The answer and duration are fixed, so cases differ just in usage and tools.
AgentOutput used(std::string name, std::uint64_t in, std::uint64_t out, double cost,
                 std::vector<std::string> tools = {}) {
  AgentOutput output;
  output.name = std::move(name);
  output.answer = "x";
  output.duration_ms = 12.5;
  output.tokens = TokenAccounting{in, out, cost, std::nullopt};
  output.tools_used = std::move(tools);
  return output;
}

// Takes the limits as JSON, so a table row can show them as text and use the same text to label a
// failure.
SharedInfra limited(const char* limits_json) {
  return with_budget(new_shared_infra(), kiv::json::read<BudgetLimits>(limits_json));
}

// Returns a copy made under the lock, so events added later don't show up in it. Call it when no
// one else holds the log.
std::vector<kiv::eventlog::Event> events(const SharedInfra& infra) {
  auto log = infra.event_log->try_lock();
  return (*log)->events();
}

// 0.0000005 dollars is half a micro and becomes 1, while 0.0000004 is 0.4 of one and becomes 0.
// Negative amounts, infinity and NaN count as 0, but a finite amount too large for 64 bits stops
// at the maximum. Converting such a double straight to an integer would be undefined.
TEST(Budget, ToMicrosRoundsHalvesAwayFromZeroAndRefusesTheRest) {
  const struct {
    double usd;
    std::uint64_t micros;
  } cases[] = {
      {0.0000005, 1}, {0.0000004, 0}, {0.5, 500000}, {1.2345675, 1234568}, {0.0, 0}, {-0.0, 0}, {-1.0, 0},
      {std::numeric_limits<double>::infinity(), 0}, {std::nan(""), 0}, {1e300, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(to_micros(c.usd), c.micros) << c.usd;
}

// The order is input, output, total, cost. With all four caps reached the text names the input
// cap; raising that cap from 10 to 11 brings up the output cap, and so on. Equality is enough: 15
// tokens reach a total cap of 15 but not one of 16. A cap of zero or less is therefore reached
// before anything is spent.
TEST(Budget, LimitsAreCheckedInOrderAndReachedAtEquality) {
  const struct {
    const char* limits;
    std::vector<AgentOutput> charged;
    std::optional<std::string> reason;
  } cases[] = {
      {"{}", {used("a", 1000, 1000, 5.0)}, std::nullopt},
      {R"({"max_input_tokens":0})", {}, "input tokens 0 >= limit 0"},
      {R"({"max_input_tokens":10,"max_output_tokens":5,"max_total_tokens":1,"max_cost_usd":0.1})",
       {used("a", 10, 5, 1.0)}, "input tokens 10 >= limit 10"},
      {R"({"max_input_tokens":11,"max_output_tokens":5,"max_total_tokens":1,"max_cost_usd":0.1})",
       {used("a", 10, 5, 1.0)}, "output tokens 5 >= limit 5"},
      {R"({"max_output_tokens":6,"max_total_tokens":15,"max_cost_usd":0.1})", {used("a", 10, 5, 1.0)},
       "total tokens 15 >= limit 15"},
      {R"({"max_total_tokens":16})", {used("a", 10, 5, 1.0)}, std::nullopt},
      {R"({"max_cost_usd":0.5})", {used("a", 0, 0, 0.25), used("b", 0, 0, 0.25)}, "cost $0.5000 >= limit $0.5000"},
      {R"({"max_cost_usd":0.5})", {used("a", 0, 0, 0.4999)}, std::nullopt},
      {R"({"max_cost_usd":0})", {}, "cost $0.0000 >= limit $0.0000"},
      {R"({"max_cost_usd":-2})", {}, "cost $0.0000 >= limit $-2.0000"},
      // A negative cost adds nothing.
      {R"({"max_cost_usd":0.000001})", {used("a", 0, 0, -5.0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    const SharedInfra infra = limited(c.limits);
    // Cost adds up in whole micros: two charges of 0.25 give 250000 + 250000 = 500000, which
    // reaches a cap of 0.5 exactly. A charge of -5.0 counts as 0, so it can't win back room under
    // a cap.
    for (const AgentOutput& output : c.charged) charge_usage(infra, output);
    // The check returns the bare reason. The refusal from admit_agent() carries the same reason
    // behind a fixed prefix.
    EXPECT_EQ(check_budget_limits(*infra.budget), c.reason);
    const auto refusal = infra.admit_agent();
    if (c.reason) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(budget_refusal_text(*refusal), "coordination budget exhausted: " + *c.reason);
      // A refused agent is not counted as started.
      EXPECT_EQ(infra.budget->agents_started(), 0u);
    } else {
      EXPECT_FALSE(refusal);
      EXPECT_EQ(infra.budget->agents_started(), 1u);
    }
  }
}

TEST(Budget, TheAgentCapRefusesTheThirdAndCountsWithoutLimits) {
  const SharedInfra capped = limited(R"({"max_agents":2})");
  // admit_agent() returns the refusal, so an empty result means that the agent was admitted and
  // counted.
  EXPECT_FALSE(capped.admit_agent());
  EXPECT_FALSE(capped.admit_agent());
  const auto third = capped.admit_agent();
  ASSERT_TRUE(third);
  // The agent cap has its own kind of refusal and its own text, apart from the caps on usage.
  EXPECT_EQ(*third, BudgetRefusal(AgentCapReached{2, 2}));
  EXPECT_EQ(budget_refusal_text(*third), "coordination budget agent cap reached: 2 of 2 agents already started");

  const SharedInfra open = new_shared_infra();
  // Agents are counted even with no cap set.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(open.admit_agent());
  EXPECT_EQ(open.budget->agents_started(), 5u);
}

// Eight threads make 8000 attempts on 100 places. If checking the cap and counting the agent were
// two separate steps, two threads could both see 99 and both get in.
TEST(Budget, TheCapHoldsUnderManyConcurrentAdmissions) {
  const SharedInfra infra = limited(R"({"max_agents":100})");
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  // Declared after the two atomics, so on an early exit the threads are joined before the values
  // they use are destroyed.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) {
        if (!infra.admit_agent()) admitted.fetch_add(1);
      }
    });
  }
  // The threads spin until this point, so that they compete for places rather than run one after
  // another as they are created.
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 100);
  // Equal to the cap, so the 7900 refused attempts left nothing behind in the count.
  EXPECT_EQ(infra.budget->agents_started(), 100u);
}

TEST(Budget, WithBudgetLeavesEarlierCopiesTheOldBudget) {
  const SharedInfra before = new_shared_infra();
  // Gives the new copy a budget of its own, while the state and the event log stay the same
  // objects for both. The cap of 0 therefore refuses an agent on the new copy and not on the old
  // one.
  const SharedInfra after = with_budget(before, kiv::json::read<BudgetLimits>(R"({"max_agents":0})"));
  EXPECT_FALSE(before.admit_agent());
  EXPECT_TRUE(after.admit_agent());
  EXPECT_EQ(before.state, after.state);
  EXPECT_EQ(before.event_log, after.event_log);
}

TEST(Budget, UsageIsRecordedAsOneMeteredEventOnlyWithTokens) {
  const SharedInfra infra = new_shared_infra();
  // Has no tokens, which means that usage is unknown; nothing is logged for it.
  AgentOutput silent;
  silent.name = "quiet";
  run(record_agent_usage(infra, silent));
  EXPECT_TRUE(events(infra).empty());

  // The two tool names are joined with a comma. The second output used no tools, and its event
  // leaves the member out rather than giving an empty text.
  run(record_agent_usage(infra, used("a", 7, 3, 0.25, {"x", "y"})));
  run(record_agent_usage(infra, used("b", 1, 1, 0.0)));
  const auto log = events(infra);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(kiv::eventlog::event_kind_name(log[0].kind), "inference_metered");
  EXPECT_FALSE(log[0].action_id);
  EXPECT_FALSE(log[0].proposal_id);
  EXPECT_EQ(Value(log[0].data), kiv::json::parse(
                                    R"({"agent":"a","cost_usd":0.25,"duration_ms":12.5,"tokens_in":7,"tokens_out":3,"tools":"x,y"})"));
  EXPECT_FALSE(log[1].data.contains("tools"));
  // 7 + 1 input and 3 + 1 output tokens: recording an event also charges the budget, so a caller
  // must not charge the same output again.
  EXPECT_EQ(infra.budget->input_tokens_used(), 8u);
  EXPECT_EQ(infra.budget->output_tokens_used(), 4u);
  EXPECT_EQ(infra.budget->cost_micros_used(), 250000u);

  // Charging alone writes nothing.
  charge_usage(infra, used("c", 1, 1, 1.0));
  EXPECT_EQ(events(infra).size(), 2u);
  // 250000 from before plus 1000000 for the dollar just charged, with the log still at two events.
  EXPECT_EQ(infra.budget->cost_micros_used(), 1250000u);
}

// An agent that was refused still yields an output, so results keep a place for it. The refusal
// text appears as the error, the summary and both pieces of evidence, and the mark budget_skipped
// tells this stop from others. Having no tokens, the output adds nothing to the usage.
TEST(Budget, TheSkippedOutputCarriesTheRefusal) {
  const AgentOutput output = budget_skipped_output("late", AgentCapReached{2, 2});
  const std::string text = "coordination budget agent cap reached: 2 of 2 agents already started";
  EXPECT_EQ(output.name, "late");
  EXPECT_EQ(output.answer, "");
  EXPECT_EQ(output.error, text);
  EXPECT_FALSE(output.tokens);
  EXPECT_TRUE(output.tools_used.empty());
  ASSERT_TRUE(output.outcome);
  EXPECT_EQ(output.outcome->status, kiv::ir::OutcomeStatus::give_up);
  EXPECT_EQ(output.outcome->summary, text);
  ASSERT_EQ(output.outcome->evidence.size(), 2u);
  EXPECT_EQ(output.outcome->evidence[0], (kiv::ir::Evidence{kiv::ir::EvidenceKind::self_assessment, text, std::nullopt}));
  EXPECT_EQ(output.outcome->evidence[1],
            (kiv::ir::Evidence{kiv::ir::EvidenceKind::stop_reason, text, Value::object({{"budget_skipped", true}})}));
}

// Sets by hand just the members that the text of each kind uses. The kinds for a failed agent and
// an exhausted budget have maker functions, which are used directly in the table.
TEST(MultiErrors, TextsAreFixed) {
  MultiError advisor;
  advisor.kind = MultiError::Kind::advisor_exhausted;
  advisor.used = 3;
  advisor.allowed = 2;
  MultiError rounds;
  rounds.kind = MultiError::Kind::max_rounds_exceeded;
  rounds.used = 4;
  MultiError specialist;
  specialist.kind = MultiError::Kind::unknown_specialist;
  specialist.name = "sql";
  MultiError timeout;
  timeout.kind = MultiError::Kind::mailbox_recv_timeout;
  timeout.name = "a";
  MultiError send;
  send.kind = MultiError::Kind::mailbox_send;
  send.detail = "closed";
  MultiError none;
  none.kind = MultiError::Kind::no_output;
  MultiError gate;
  gate.kind = MultiError::Kind::gate_aborted;
  gate.detail = "L0";
  const std::pair<MultiError, const char*> cases[] = {
      {MultiError::agent_failed("a", "Python agent error: boom"), "agent 'a' failed: Python agent error: boom"},
      {advisor, "advisor exhausted: used 3 of 2 allowed consultations"},
      {send, "mailbox send error: closed"},
      {timeout, "mailbox recv timeout for agent 'a'"},
      {specialist, "unknown specialist: 'sql'"},
      {none, "no agents produced output"},
      {rounds, "max rounds exceeded: 4"},
      {MultiError::budget_exhausted("input tokens 1 >= limit 1"), "coordination budget exhausted: input tokens 1 >= limit 1"},
      {gate, "concurrency gate aborted the run: L0"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Agent, specialist and tool names from the caller or a model are quoted by their first 200
// bytes and their length.
TEST(MultiErrors, LongNamesAreQuotedByAnExcerpt) {
  // A name can come from a model and be of any size, so an error text must not grow with it. For
  // quoted names the note on the length stands outside the quotes; the list of missing answers
  // shows names without quotes.
  const std::string name(2'000'000, 'n');
  const std::string shown = std::string(200, 'n') + " (first 200 of 2000000 bytes)";
  MultiError specialist;
  specialist.kind = MultiError::Kind::unknown_specialist;
  specialist.name = name;
  MultiError timeout;
  timeout.kind = MultiError::Kind::mailbox_recv_timeout;
  timeout.name = name;
  const std::string quoted = "'" + std::string(200, 'n') + "' (first 200 of 2000000 bytes)";
  const std::pair<std::string, std::string> cases[] = {
      {MultiError::agent_failed(name, "boom").text(), "agent " + quoted + " failed: boom"},
      {specialist.text(), "unknown specialist: " + quoted},
      {timeout.text(), "mailbox recv timeout for agent " + quoted},
      {no_answer_error("agent", {error_output(name, "boom")}), "no agent produced an answer: " + shown + ": boom"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(MultiErrors, NoAnswerNamesTheFirstThreeOutputsWithBoundedErrors) {
  AgentOutput empty;
  empty.name = "e";
  // The two bytes of é are the 300th and 301st, so a cut after 300 bytes would split it. The cut
  // moves back to the start of the character and leaves 299 bytes, which keeps the text valid
  // UTF-8.
  const std::string long_error = std::string(299, 'x') + "\xC3\xA9" + std::string(1000, 'y');  // é over byte 300
  const std::vector<AgentOutput> many = {error_output("a", "boom"), empty, error_output("l", long_error),
                                         error_output("d", "late"), error_output("f", "later")};
  // Five outputs give three entries and "and 2 more". An output with neither error nor answer is
  // described as "empty answer". The first argument is just the word used for the role, as "voter"
  // shows below.
  EXPECT_EQ(no_answer_error("agent", many),
            "no agent produced an answer: a: boom; e: empty answer; l: " + std::string(299, 'x') + "; and 2 more");
  EXPECT_EQ(no_answer_error("voter", {}), "no voter produced an answer: none ran");
}

TEST(SharedParts, AgentRuntimesShareTheRunsPartsAndIsolatedOnesCommitLater) {
  SharedInfra infra = enable_concurrency_context(new_shared_infra());
  ASSERT_TRUE(infra.concurrency);
  EXPECT_EQ(infra.concurrency->clock->load(), 0u);
  EXPECT_EQ(infra.concurrency->policy.abort_at_or_below, kiv::verify::ConsistencyLevel::l0);
  EXPECT_EQ(infra.concurrency->policy.require_approval_at_or_below, kiv::verify::ConsistencyLevel::l1);

  const auto a = new_agent_runtime(infra);
  const auto b = new_agent_runtime(infra);
  // These compare pointers: both runtimes must hold the very same state, log and policies, not
  // equal copies.
  EXPECT_EQ(a->state, infra.state);
  EXPECT_EQ(a->event_log, infra.event_log);
  EXPECT_EQ(a->governance.policies, infra.policies);
  // Each runtime has its own tools, so one agent's tools can differ from another's within the same
  // run.
  EXPECT_NE(a->surface.tools, b->surface.tools);

  // The isolated runtime writes to a private store but is still bound by the shared policies. Its
  // writes reach the shared state when the context is committed.
  auto [isolated, context] = new_isolated_agent_runtime(infra, "iso");
  EXPECT_NE(isolated->state, infra.state);
  EXPECT_EQ(isolated->governance.policies, infra.policies);
  // An empty private store commits nothing.
  commit_task_context(context);
  EXPECT_TRUE(infra.state->store_keys().empty());

  (void)isolated->state->store_set("k", Value(1), "x");
  (void)isolated->state->store_set("j", Value("v"), "x");
  // Before the commit the shared store must not show the write.
  EXPECT_FALSE(infra.state->store_get("k"));
  commit_task_context(context);
  EXPECT_EQ(infra.state->store_get("k"), Value(1));
  EXPECT_EQ(infra.state->store_get("j"), Value("v"));
  // The private writes were made under "x", but the shared journal names "iso", the id given when
  // the runtime was made.
  EXPECT_EQ(infra.state->journal_since(0).back().action_id, "iso");
  // Committing copies the entries and leaves the private store as it was.
  EXPECT_EQ(isolated->state->store_keys().size(), 2u);
}

// Answers "echo" with its parameters and fails every other tool.
class EchoTools final : public kiv::engine::ToolExecutor {
 public:
  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool, const Value& parameters) override {
    if (tool == "echo") co_return kiv::engine::ToolOutcome::success(parameters);
    co_return kiv::engine::ToolOutcome::failure("unknown tool " + std::string(tool));
  }
};

TEST(FakeRunner, ToolCallsGoThroughTheTurnsRuntime) {
  kiv::testing::FakeAgentRunner runner([](const AgentSpec& spec, const std::string&) {
    kiv::testing::FakeReply reply = kiv::testing::answer(spec, "done");
    reply.tools = {{"echo", Value::object({{"n", 1}})}, {"nope", Value::object()}};
    return reply;
  });
  const SharedInfra infra = new_shared_infra();
  const auto runtime = new_agent_runtime(infra);
  // The executor has to be in place before the turn starts, because the fake sends its tool calls
  // through this runtime.
  run(kiv::engine::with_tool_executor(*runtime, std::make_shared<EchoTools>()));
  const auto mailbox = new_mailbox();
  const AgentResult result = run(runner.run_agent(agent_spec("a", ""), "go", *runtime, *mailbox));
  ASSERT_TRUE(result.has_value());
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].tool_results.size(), 2u);
  // Results stand in the order of the calls, with a success held as a Value and a failure as a
  // string. The failed second call does not fail the turn.
  EXPECT_EQ(std::get<Value>(calls[0].tool_results[0]), Value::object({{"n", 1}}));
  EXPECT_EQ(std::get<std::string>(calls[0].tool_results[1]), "unknown tool nope");
}

TEST(Mailbox, RegistrationReplacesAndUnregistrationClosesChannels) {
  // Uses EXPECT throughout, since gtest's ASSERT macros contain a plain return, which a coroutine
  // may not have. The lambda captures nothing, so the coroutine does not depend on the closure.
  run([]() -> boost::asio::awaitable<void> {
    const auto mailbox = new_mailbox();
    EXPECT_EQ(mailbox->capacity(), 64u);
    // Removing a name that was never registered must do nothing.
    co_await mailbox->unregister_agent_channel("nobody");
    auto first = co_await mailbox->register_agent_channel("a");
    auto second = co_await mailbox->register_agent_channel("a");
    // Names are exact: neither of these replaces "a".
    auto upper = co_await mailbox->register_agent_channel("A");
    auto blank = co_await mailbox->register_agent_channel(" a");
    // The first channel lost its only sender; the second is open.
    EXPECT_EQ(co_await first.recv(), std::nullopt);
    // Tests the state without receiving: recv() on an open, empty channel would wait and hang the
    // test.
    EXPECT_FALSE(second.is_finished());
    // Closes the second channel and leaves "A" and " a" open, as names are neither trimmed nor
    // matched without regard to case.
    co_await mailbox->unregister_agent_channel("a");
    EXPECT_EQ(co_await second.recv(), std::nullopt);
    EXPECT_FALSE(upper.is_finished());
    EXPECT_FALSE(blank.is_finished());
    co_await mailbox->unregister_agent_channel(" a");
    EXPECT_TRUE(blank.is_finished());
    EXPECT_FALSE(upper.is_finished());
  }());
}

TEST(Lines, AnswersAreQuotedWithTheirCutsAndFilters) {
  AgentOutput ok;
  ok.name = "ok";
  // As in the error texts, é lies across byte 300, so the cut after 300 bytes falls back to 299.
  ok.answer = std::string(299, 'x') + "\xC3\xA9" + std::string(300, 'y');
  AgentOutput failed;
  failed.name = "bad";
  failed.answer = "partial";
  failed.error = "boom";
  AgentOutput empty;
  empty.name = "empty";
  const std::vector<AgentOutput> outputs{ok, failed, empty};
  // The labelled and bracketed forms drop failed and empty outputs.
  EXPECT_EQ(format_labeled_output_lines(outputs), std::vector<std::string>{"- ok: " + std::string(299, 'x')});
  EXPECT_EQ(format_bracketed_output_lines(outputs), std::vector<std::string>{"- [ok] " + std::string(299, 'x')});
  // The short form keeps every output, cuts at 200 bytes and shows the partial answer of a failed
  // one, not its error.
  EXPECT_EQ(format_short_result_lines(outputs),
            (std::vector<std::string>{"- ok: " + std::string(200, 'x'), "- bad: partial", "- empty: "}));
  // The first 500 bytes are 299 x, the two bytes of é and 199 y, so this cut splits no character
  // and a plain substr gives the same text.
  EXPECT_EQ(labeled_lines(outputs, 500), std::vector<std::string>{"- ok: " + ok.answer.substr(0, 500)});
  AgentSpec spec = agent_spec("m", "");
  // Only the exact name is removed, each time it occurs. The one with a trailing space stays, and
  // the order and the repeated "a" are kept.
  spec.tools = {"spawn_subtask", "a", "spawn_subtask ", "a", "spawn_subtask"};
  EXPECT_EQ(collect_tool_names_except_spawn_subtask(spec), (std::vector<std::string>{"a", "spawn_subtask ", "a"}));
}

}  // namespace
}  // namespace kiv::multi
