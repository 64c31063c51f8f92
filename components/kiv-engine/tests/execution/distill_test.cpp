// Skill distillation after a pass, through a memory engine that also learns skills.

#include "kiv/engine/execution/distill.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execution/execution_pass.hpp"
#include "kiv/engine/services.hpp"
#include "proposal_test_support.hpp"

namespace kiv::engine {
namespace distill_test {

using namespace proposal_testing;
using ir::ActionStatus;
using json::Value;

// A memory engine whose model replies are scripted: "skills: a, b" parses into skills a and b.
class LearningMemory final : public MemoryEngine, public SkillLearning {
 public:
  boost::asio::awaitable<json::Value> run_consolidation() override { co_return Value(); }
  boost::asio::awaitable<std::string> build_full_context(std::string_view) override {
    co_return std::string();
  }

  // Gate for the whole learning step: when a test sets this to false, the pass is expected to make
  // no generate call at all.
  bool has_inference_engine() const override { return inference; }
  std::optional<std::string> distillation_model() const override { return model; }
  // 0.25 is exact in binary, so the test can compare the threshold that comes back with plain
  // equality.
  double evolution_threshold() const override { return 0.25; }

  boost::asio::awaitable<Outcome<std::string>> generate(const DistillationRequest& request) override {
    // Recorded before a reply is chosen, so a request that ends in a model error still counts; the
    // "model error" case expects exactly one.
    requests.push_back(request);
    // Samples the shared event log at the moment the model is asked. The counter must stay 0,
    // because a lock held here would block other users of the log for the length of a model call.
    if (log != nullptr && log->is_locked()) ++generated_under_log_lock;
    // The reply is picked by the prefix that format_succeeded_events writes, so the two must
    // change together. "ok:2" gets success_reply; "failed:2", or any other prompt, gets
    // failure_reply.
    if (request.prompt.starts_with("ok:")) co_return success_reply;
    co_return failure_reply;
  }
  std::string format_succeeded_events(const std::vector<SkillTraceEvent>& events) const override {
    // The prompt carries only the number of events, which lets a test read from the recorded
    // prompt how many results were sent: two successes give "ok:2".
    return "ok:" + std::to_string(events.size());
  }
  std::string format_failed_events(const std::vector<SkillTraceEvent>& events) const override {
    return "failed:" + std::to_string(events.size());
  }
  std::vector<DistilledSkill> parse_distilled_skills(std::string_view reply) const override {
    std::vector<DistilledSkill> skills;
    // A reply without the prefix parses to an empty list, not an error; the "reply without skills"
    // case relies on that.
    if (!reply.starts_with("skills:")) return skills;
    std::string rest(reply.substr(7));
    // For "skills: fetch, parse" rest is " fetch, parse", 13 characters long. The first comma is
    // at 6, giving "fetch" and start 7; no further comma sets end to 13, giving "parse", and start
    // 14 ends the loop.
    for (std::size_t start = 0; start < rest.size();) {
      std::size_t end = rest.find(',', start);
      if (end == std::string::npos) end = rest.size();
      std::string name = rest.substr(start, end - start);
      name.erase(0, name.find_first_not_of(' '));
      skills.push_back(DistilledSkill{name, Value(name)});
      start = end + 1;
    }
    return skills;
  }
  boost::asio::awaitable<std::size_t> ingest_distilled_skill_batch(
      std::vector<DistilledSkill> skills, std::optional<std::string> tenant_id) override {
    // One entry per call, so ingested.size() counts batches, not skills. The list is copied rather
    // than moved because its size is still needed for the return value.
    ingested.push_back(skills);
    ingest_tenant = tenant_id;
    co_return skills.size();
  }
  boost::asio::awaitable<std::vector<std::string>> find_domains_needing_evolution(
      double threshold) override {
    seen_threshold = threshold;
    co_return domains;
  }
  boost::asio::awaitable<std::vector<DistilledSkill>> evolve_domain_skills(
      const std::vector<SkillTraceEvent>& failures, std::string_view domain) override {
    evolved_domains.emplace_back(domain);
    if (log != nullptr && log->is_locked()) ++evolved_under_log_lock;
    // Overwritten on each call, so after several domains it holds the failures passed for the last
    // one.
    evolved_with = failures;
    // Only "grows" yields a skill. Other names return an empty list, which lets a test tell a
    // domain that was tried from one that gained something.
    if (domain == "grows") co_return std::vector<DistilledSkill>{{"new", Value()}};
    co_return std::vector<DistilledSkill>{};
  }

  bool inference = true;
  std::optional<std::string> model;
  Outcome<std::string> success_reply = Outcome<std::string>::success("skills: fetch, parse");
  Outcome<std::string> failure_reply = Outcome<std::string>::failure("model down");
  std::vector<std::string> domains;
  // Not owned: it points into the runtime's event log. LearningFixture holds both the runtime and
  // this engine, which keeps the pointer valid during a test.
  const SharedEventLog* log = nullptr;

  std::vector<DistillationRequest> requests;
  std::vector<std::vector<DistilledSkill>> ingested;
  std::optional<std::string> ingest_tenant;
  double seen_threshold = 0.0;
  std::vector<std::string> evolved_domains;
  std::vector<SkillTraceEvent> evolved_with;
  int generated_under_log_lock = 0;
  int evolved_under_log_lock = 0;
};

struct LearningFixture {
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<LearningMemory> memory = std::make_shared<LearningMemory>();
  std::shared_ptr<Runtime> rt;

  LearningFixture() {
    executor->on("ok", answers(Value("done")));
    executor->on("fail", fails("boom"));
    // Only these two tools are registered, so an action naming another tool is rejected instead of
    // run.
    rt = runtime_with(executor, {"ok", "fail"});
    // The engine is shared with the runtime, so a test can still change the scripted replies and
    // read the recorded calls through memory.
    rt->attachments.memory_engine = share_memory_engine(memory);
    rt->run_settings.learning_enabled = true;
    // Has to follow the creation of rt, since the log belongs to it.
    memory->log = rt->event_log.get();
  }

  // The tests inspect the recorded calls as soon as this returns, so they depend on distillation
  // being finished within the pass.
  void pass(const ir::ActionProposal& plan, const std::optional<RuntimeScope>& scope = {}) {
    const std::optional<base::CancellationToken> token;
    run(execute_proposal_once(*rt, plan, std::nullopt, scope, token));
  }
};

TEST(SkillDistillation, SuccessfulPassIngestsTheDistilledSkills) {
  LearningFixture f;
  f.memory->model = "small-model";
  // With "grows" listed, an evolve call would produce a skill, so the empty checks at the end
  // cannot pass merely for lack of a domain.
  f.memory->domains = {"grows"};
  const std::optional<RuntimeScope> scope = RuntimeScope{std::nullopt, "t1", {}};

  f.pass(plan_of("p", {tool_action("a", "ok"), tool_action("b", "ok")}), scope);

  // One request, not two: without failures no failure prompt is sent.
  ASSERT_EQ(f.memory->requests.size(), 1u);
  DistillationRequest expected;
  expected.prompt = "ok:2";
  expected.model = "small-model";
  EXPECT_EQ(f.memory->requests[0], expected);
  EXPECT_EQ(f.memory->generated_under_log_lock, 0);
  ASSERT_EQ(f.memory->ingested.size(), 1u);
  EXPECT_EQ(f.memory->ingest_tenant, "t1");
  const auto distilled = events_of_kind(*f.rt, "skill_distilled");
  ASSERT_EQ(distilled.size(), 1u);
  EXPECT_EQ(distilled[0].proposal_id, "p");
  EXPECT_EQ(distilled[0].data,
            (eventlog::EventData{{"skills_count", Value(2)},
                                 {"provisional_ingested", Value(2)},
                                 {"skill_names", Value::array({Value("fetch"), Value("parse")})}}));
  // Domains are looked up, but evolved only from failures; this pass had none.
  EXPECT_EQ(f.memory->seen_threshold, 0.25);
  EXPECT_TRUE(f.memory->evolved_domains.empty());
  EXPECT_TRUE(events_of_kind(*f.rt, "evolution_triggered").empty());
}

TEST(SkillDistillation, FailuresAreDistilledAndEvolveTheirDomains) {
  LearningFixture f;
  f.memory->domains = {"grows", "stays"};
  // The default failure reply is an error, so it is replaced here to let the failures contribute a
  // skill.
  f.memory->failure_reply = Outcome<std::string>::success("skills: retry");

  // No action may abort, so all three are handled: a succeeds, b fails and c is rejected for its
  // unknown tool, hence "ok:1" and "failed:2". b uses retry because a failing action with skip
  // ends as skipped, and skipped results are not distilled.
  f.pass(plan_of("p", {tool_action("a", "ok", ir::FailureBehavior::skip),
                       tool_action("b", "fail", ir::FailureBehavior::retry),
                       tool_action("c", "unregistered", ir::FailureBehavior::skip)}));

  ASSERT_EQ(f.memory->requests.size(), 2u);
  EXPECT_EQ(f.memory->requests[0].prompt, "ok:1");
  EXPECT_EQ(f.memory->requests[1].prompt, "failed:2");
  EXPECT_EQ(f.memory->requests[1].model, std::nullopt);
  const auto distilled = events_of_kind(*f.rt, "skill_distilled");
  ASSERT_EQ(distilled.size(), 1u);
  // Both replies end up in one event, with the names from the successes ahead of those from the
  // failures.
  EXPECT_EQ(distilled[0].data.at("skill_names"),
            Value::array({Value("fetch"), Value("parse"), Value("retry")}));
  EXPECT_EQ(f.memory->evolved_domains, (std::vector<std::string>{"grows", "stays"}));
  // Model work never holds up the shared event log.
  EXPECT_EQ(f.memory->generated_under_log_lock, 0);
  EXPECT_EQ(f.memory->evolved_under_log_lock, 0);
  ASSERT_EQ(f.memory->evolved_with.size(), 2u);
  EXPECT_EQ(f.memory->evolved_with[0],
            (SkillTraceEvent{"action_failed", "b", "fail", Value(json::Object{{"error", Value("boom")}})}));
  EXPECT_EQ(f.memory->evolved_with[1].kind, "action_rejected");
  const auto evolved = events_of_kind(*f.rt, "evolution_triggered");
  // Both domains were tried, but "stays" returned no skills and so gets no event.
  ASSERT_EQ(evolved.size(), 1u);
  EXPECT_EQ(evolved[0].data,
            (eventlog::EventData{{"domain", Value("grows")}, {"new_skills", Value(1)}}));
}

TEST(SkillDistillation, TraceEventsCarryErrorAndOutputEachWhenPresent) {
  // The results below carry no tool name. The trace event takes "t" from the plan, through the
  // action id "a" that all four results share.
  ir::ActionProposal plan = plan_of("p", {tool_action("a", "t", ir::FailureBehavior::skip)});
  auto result = [](std::optional<std::string> error, std::optional<Value> output) {
    ir::ActionResult r;
    r.action_id = "a";
    r.status = ActionStatus::failed;
    r.error = std::move(error);
    r.output = std::move(output);
    return r;
  };
  const std::vector<ir::ActionResult> results = {
      result("boom", Value("partial")), result("boom", std::nullopt), result(std::nullopt, Value(3)),
      result(std::nullopt, std::nullopt)};
  const auto events = build_trace_events(results, plan);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].data, Value(json::Object{{"error", Value("boom")}, {"output", Value("partial")}}));
  EXPECT_EQ(events[1].data, Value(json::Object{{"error", Value("boom")}}));
  EXPECT_EQ(events[2].data, Value(json::Object{{"output", Value(3)}}));
  // With neither error nor output the data is an empty object, not null.
  EXPECT_EQ(events[3].data, Value(json::Object{}));
  EXPECT_EQ(events[0].tool, "t");
}

TEST(SkillDistillation, NothingHappensWithoutSomethingToLearnFrom) {
  struct Case {
    std::string name;
    std::function<void(LearningFixture&)> arrange;
    ir::ActionProposal plan;
    // Separates the cases stopped before the model is asked (0) from those where the model was
    // asked but gave nothing usable (1).
    std::size_t requests;
  };
  const auto ok_plan = plan_of("p", {tool_action("a", "ok")});
  const std::vector<Case> cases = {
      {"learning off", [](LearningFixture& f) { f.rt->run_settings.learning_enabled = false; }, ok_plan, 0},
      {"no inference engine", [](LearningFixture& f) { f.memory->inference = false; }, ok_plan, 0},
      {"only skipped results",
       [](LearningFixture&) {},
       plan_of("p", {tool_action("a", "fail", ir::FailureBehavior::skip)}), 0},
      {"model error", [](LearningFixture& f) {
         f.memory->success_reply = Outcome<std::string>::failure("down");
       }, ok_plan, 1},
      {"reply without skills", [](LearningFixture& f) {
         f.memory->success_reply = Outcome<std::string>::success("nothing useful");
       }, ok_plan, 1},
  };
  for (const auto& c : cases) {
    LearningFixture f;
    f.memory->domains = {"grows"};
    // Runs after the fixture's constructor, which turns learning on, so a case can switch it off
    // again.
    c.arrange(f);
    f.pass(c.plan);
    EXPECT_EQ(f.memory->requests.size(), c.requests) << c.name;
    EXPECT_TRUE(f.memory->ingested.empty()) << c.name;
    EXPECT_TRUE(f.memory->evolved_domains.empty()) << c.name;
    EXPECT_TRUE(events_of_kind(*f.rt, "skill_distilled").empty()) << c.name;
  }
}

TEST(SkillDistillation, MemoryEngineThatDoesNotLearnIsLeftAlone) {
  // Implements MemoryEngine without SkillLearning. Learning is enabled below, so the missing
  // interface is the only thing that keeps distillation from running, and the pass itself must
  // still succeed.
  class PlainMemory final : public MemoryEngine {
   public:
    boost::asio::awaitable<json::Value> run_consolidation() override { co_return Value(); }
    boost::asio::awaitable<std::string> build_full_context(std::string_view) override {
      co_return std::string();
    }
  };
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->on("ok", answers(Value("done")));
  auto rt = runtime_with(executor, {"ok"});
  rt->attachments.memory_engine = share_memory_engine(std::make_shared<PlainMemory>());
  rt->run_settings.learning_enabled = true;
  const std::optional<base::CancellationToken> token;
  const std::optional<RuntimeScope> scope;
  const auto out = run(execute_proposal_once(*rt, plan_of("p", {tool_action("a", "ok")}),
                                             std::nullopt, scope, token));
  EXPECT_TRUE(ir::all_actions_succeeded(out.result));
  EXPECT_TRUE(events_of_kind(*rt, "skill_distilled").empty());
}

}  // namespace
}  // namespace kiv::engine
