// Per-domain outcomes, domain evolution with a scripted model, the store as the engine's skill
// learner after a run, and the consolidation pass through "memory.consolidate".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/memgine/distillation.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/events.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace domain_evolution_test {

using namespace fixture;
using engine::SkillTraceEvent;
using json::Value;
using kiv::testing::run;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store on a clock the test moves by hand, with a model that gives prepared replies and records
// the requests it gets. The clock must stay declared before the store: members are initialised in
// declaration order, and the store's initialiser uses the clock.
struct Learner {
  base::ManualClock clock;
  std::unique_ptr<Memgine> m = std::make_unique<Memgine>(kiv::testing::memgine_settings(), clock);
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();

  // Without a model the store gets no embedder, but the model object still exists, so a test can
  // check that it received no requests.
  explicit Learner(bool with_model = true) {
    if (with_model) m->set_embedder(model);
  }
  void outcomes(const std::optional<std::string>& tenant, const std::string& domain, int successes, int failures) {
    for (int i = 0; i < successes; ++i) m->record_domain_outcome(tenant, domain, true);
    for (int i = 0; i < failures; ++i) m->record_domain_outcome(tenant, domain, false);
  }
  std::vector<std::string> needing(double threshold) { return run(m->find_domains_needing_evolution(threshold)); }
  // A domain without an entry reads as a default DomainStats, so this alone can't tell "never
  // recorded" from zero counts. Tests that care also check the size of domain_stats().
  DomainStats stats(const std::optional<std::string>& tenant, const std::string& domain) const {
    auto it = m->domain_stats().find(ScopeKey{tenant, domain});
    return it == m->domain_stats().end() ? DomainStats{} : it->second;
  }
  std::vector<DistilledSkill> evolve(std::optional<std::string> tenant, std::string domain,
                                     std::vector<SkillTraceEvent> events) {
    return run(m->evolve_domain_skills(std::move(tenant), std::move(domain), std::move(events)));
  }
};

// Fields not set here keep their defaults. Once admitted, the skill is addressed by its name plus
// "@cand", for example "spam@cand".
DistilledSkill skill(std::string name, std::optional<std::string> domain, std::string description = "d") {
  DistilledSkill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.scope = SkillScope{std::move(domain)};
  return s;
}

// A model reply holding the skills as a fenced JSON array.
std::string reply_of(const std::vector<std::pair<std::string, std::string>>& name_and_scope) {
  // The scope is pasted in as raw JSON, so callers pass either a quoted "global" or an object such
  // as {"domain":"web"}. Names are not escaped. The sentences around the fence make the reader
  // find the array inside other text.
  std::string body = "Here you go:\n```json\n[";
  for (std::size_t i = 0; i < name_and_scope.size(); ++i) {
    if (i) body += ",";
    body += R"({"name":")" + name_and_scope[i].first + R"(","description":"d","when_to_apply":"w","scope":)" +
            name_and_scope[i].second + R"(,"source":"evolution","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";
  }
  return body + "]\n```\nDone.";
}

// Converts the clock's time to the nanosecond precision of DateTime, so that it can be compared
// exactly with a recorded evolution time.
DateTime stamp(const base::ManualClock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
}

// In an evolution prompt this event becomes the line "- tool=fetch, error=timeout".
const SkillTraceEvent kFailed{"action_failed", "a1", "fetch", Value(json::Object{{"error", Value("timeout")}})};
const SkillTraceEvent kSucceeded{"action_succeeded", "a0", "fetch", Value(json::Object{{"output", Value(1)}})};

// A domain is selected when it has at least three outcomes and its success rate is strictly below
// the threshold.
TEST(DomainStatistics, SelectionNeedsMoreThanTwoOutcomesAndNoTenant) {
  struct Case {
    int successes;
    int failures;
    double threshold;
    bool selected;
  };
  // With 1 success and 2 failures the rate is 1/3: below 0.34, but not below 1.0 / 3.0. The same
  // strict comparison keeps out a rate of 0 at threshold 0 and a rate of 1 at threshold 1. In the
  // last case 2/1000 = 0.002 is below 0.01.
  const Case cases[] = {
      {1, 1, 1.0, false},        // n = 2 is never enough
      {1, 2, 0.34, true},        // a third succeeded
      {1, 2, 1.0 / 3.0, false},  // the rate must be below the threshold
      {0, 3, 0.0, false},
      {5, 0, 1.0, false},
      {2, 998, 0.01, true},
  };
  for (const Case& c : cases) {
    Learner l;
    l.outcomes(std::nullopt, "web", c.successes, c.failures);
    // Nine failures would qualify at any threshold above 0, so a tenant entry that slipped through
    // would show up in the cases that expect an empty list.
    l.outcomes(std::string("t1"), "web", 0, 9);  // a tenant's domain is never returned here
    EXPECT_EQ(l.needing(c.threshold), c.selected ? std::vector<std::string>{"web"} : std::vector<std::string>{})
        << c.successes << "/" << c.failures << " at " << c.threshold;
  }

  // The skill library's outcomes count for a domain skill's domain, under its tenant; a global
  // skill's count for no domain. An empty tenant is none.
  Learner l;
  l.m->insert_skill_nodes("crawl", "", "p", {}, "d", SkillScope::of_domain("web"), "w");
  l.m->insert_skill_nodes("any", "", "p", {}, "d", SkillScope::global(), "w");
  // The failure under the empty tenant and the success under no tenant must land in the same
  // entry, which is why {1, 1} is expected below. The outcome of "any" leaves no entry at all, so
  // the size stays 1.
  ASSERT_TRUE(l.m->record_skill_outcome("crawl", std::string(""), false));
  ASSERT_TRUE(l.m->record_skill_outcome("crawl", std::nullopt, true));
  ASSERT_TRUE(l.m->record_skill_outcome("any", std::nullopt, false));
  EXPECT_EQ(l.m->domain_stats().size(), 1u);
  EXPECT_EQ(l.stats(std::nullopt, "web"), (DomainStats{1, 1, std::nullopt}));
}

// A reset clears both counts and stores the time, but must not create entries for domains that
// never had an outcome.
TEST(DomainStatistics, AnEvolutionResetsOnlyAnExistingEntry) {
  Learner l;
  l.outcomes(std::string("t1"), "web", 1, 4);
  // Moving the clock makes the expected evolution time differ from the time at which the outcomes
  // were recorded.
  l.clock.advance(std::chrono::seconds(30));
  l.m->record_domain_evolution(std::string("t1"), "web");
  l.m->record_domain_evolution(std::string(""), "mail");  // no entry: none is made
  EXPECT_EQ(l.m->domain_stats().size(), 1u);
  EXPECT_EQ(l.stats(std::string("t1"), "web"), (DomainStats{0, 0, stamp(l.clock)}));
  // A reset domain needs more than two new outcomes before it is selected again.
  l.outcomes(std::nullopt, "mail", 0, 2);
  // Two failures are still one outcome short, however bad the rate. The third makes 0/3, which is
  // below 0.5. The "web" entry belongs to a tenant and stays out of both lists.
  EXPECT_THAT(l.needing(0.5), IsEmpty());
  l.outcomes(std::nullopt, "mail", 0, 1);
  EXPECT_THAT(l.needing(0.5), ElementsAre("mail"));
}

// Follows one evolution from the seeded library through the request sent to the model to the
// admission of its reply and the reset of the domain's counts.
TEST(DomainEvolution, ShowsSkillsFailuresAndRejectionsAndAdmitsTheReply) {
  Learner l;
  l.m->evolution_model() = "evolver";
  // The seeds cover each reason to show or hide a skill: global and "web" skills are shown, while
  // another domain's and another tenant's are left out. An admitted challenger is listed too,
  // under its "@cand" name.
  l.m->insert_skill_nodes("g", "", "p", {}, "global rule", SkillScope::global(), "w");
  l.m->insert_skill_nodes("mail_rule", "", "p", {}, "other domain", SkillScope::of_domain("mail"), "w");
  l.m->insert_skill_nodes("crawl", "", "p", {}, "crawl politely", SkillScope::of_domain("web"), "w");
  ASSERT_TRUE(l.m->ingest_distilled_skill(skill("cache", "web", "cache pages"), std::nullopt));
  ASSERT_TRUE(l.m->ingest_distilled_skill(skill("theirs", "web"), std::string("t1")));  // another tenant
  ASSERT_TRUE(l.m->ingest_distilled_skill(skill("spam", "web"), std::nullopt));
  // The rejected challenger leaves the skill list but is remembered: it appears among the
  // rejections as "spam: d", and a later proposal with the same name is refused.
  ASSERT_TRUE(l.m->reject_skill_candidate("spam@cand"));
  l.outcomes(std::nullopt, "web", 1, 3);
  l.clock.advance(std::chrono::seconds(5));

  // The reply proposes one new skill and the rejected one again.
  l.model->replies = {reply_of({{"backoff", R"({"domain":"web"})"}, {"spam", R"({"domain":"web"})"}})};
  // The successful event must not reach the prompt. The other three each give a line, with "?" for
  // the missing tool and an empty error where there is none or it is not a string.
  const std::vector<SkillTraceEvent> events = {
      kSucceeded, kFailed, {"action_rejected", "a2", std::nullopt, Value(json::Object{})},
      {"policy_violation", std::nullopt, "post", Value(json::Object{{"error", Value(7)}})}};
  const std::vector<DistilledSkill> proposed = l.evolve(std::nullopt, "web", events);

  ASSERT_EQ(l.model->requests.size(), 1u);
  inference::GenerateRequest expected;
  expected.prompt = build_evolution_prompt("web",
                                           "- [global] g: global rule\n- [web] crawl: crawl politely\n"
                                           "- [web] cache@cand: cache pages",
                                           "- tool=fetch, error=timeout\n- tool=?, error=\n- tool=post, error=",
                                           "- spam: d");
  expected.model = "evolver";
  expected.params.temperature = 0.3;
  expected.params.top_p = 0.9;
  expected.params.max_tokens = {1024, true};
  // The whole request is compared, so the model name and the sampling settings are pinned along
  // with the prompt.
  EXPECT_EQ(l.model->requests[0], expected);

  ASSERT_EQ(proposed.size(), 2u);  // every proposed skill, admitted or not
  EXPECT_EQ(proposed[0].name, "backoff");
  EXPECT_EQ(proposed[1].name, "spam");
  // One admitted skill is enough to reset the domain, even though the other proposal was refused.
  EXPECT_TRUE(l.m->lookup_node_by_id("skill:backoff@cand"));
  EXPECT_FALSE(l.m->lookup_node_by_id("skill:spam@cand"));
  EXPECT_EQ(l.stats(std::nullopt, "web"), (DomainStats{0, 0, stamp(l.clock)}));
}

// Covers the ways an evolution can end without a new skill. In each of them the graph and the
// domain's counts must stay as they were, so the domain's failures still count towards a later
// selection.
TEST(DomainEvolution, NothingIsAdmittedOrResetWithoutAnUsableAnswer) {
  struct Case {
    std::string name;
    bool with_model;
    std::vector<SkillTraceEvent> events;
    std::optional<std::string> reply;  // none: the model fails
    std::size_t requests;
    std::size_t proposed;
  };
  const std::string rejected_again = reply_of({{"spam", R"({"domain":"web"})"}});
  // The first three cases stop before the model is asked, hence 0 requests. In the last one the
  // reply is readable and its skill is returned, so 1 is proposed, but it was rejected before:
  // nothing is admitted and no reset follows.
  const Case cases[] = {
      {"no model", false, {kFailed}, "[]", 0, 0},
      {"no events", true, {}, "[]", 0, 0},
      {"only successes", true, {kSucceeded}, "[]", 0, 0},
      {"model fails", true, {kFailed}, std::nullopt, 1, 0},
      {"reply is an object", true, {kFailed}, R"({"name":"x"})", 1, 0},
      {"only rejected skills", true, {kFailed}, rejected_again, 1, 1},
  };
  for (const Case& c : cases) {
    Learner l(c.with_model);
    ASSERT_TRUE(l.m->ingest_distilled_skill(skill("spam", "web"), std::nullopt));
    ASSERT_TRUE(l.m->reject_skill_candidate("spam@cand"));
    l.outcomes(std::nullopt, "web", 0, 3);
    l.model->replies = {c.reply};
    // Counted after the setup, so that only nodes added or removed by the evolution itself can
    // change it.
    const std::size_t nodes = l.m->graph().node_count();

    EXPECT_EQ(l.evolve(std::nullopt, "web", c.events).size(), c.proposed) << c.name;
    EXPECT_EQ(l.model->requests.size(), c.requests) << c.name;
    EXPECT_EQ(l.m->graph().node_count(), nodes) << c.name;
    // The missing evolution time matters as much as the counts: it shows that no reset took place.
    EXPECT_EQ(l.stats(std::nullopt, "web"), (DomainStats{0, 3, std::nullopt})) << c.name;
  }
}

TEST(DomainEvolution, EmptyLibraryAndNoRejectionsHaveTheirOwnTexts) {
  Learner l;
  // This skill has the right domain but no tenant, so the evolution for "t1" must still report an
  // empty library.
  l.m->insert_skill_nodes("theirs", "", "p", {}, "d", SkillScope::of_domain("web"), "w");
  // A tenant's evolution sees only that tenant's skills and rejections.
  l.model->replies = {"[]"};
  EXPECT_THAT(l.evolve(std::string("t1"), "web", {kFailed}), IsEmpty());
  ASSERT_EQ(l.model->requests.size(), 1u);
  EXPECT_EQ(l.model->requests[0].prompt,
            build_evolution_prompt("web", "No skills exist yet for this domain.", "- tool=fetch, error=timeout", "(none)"));
  // No evolution model was set in this test, so the request names none.
  EXPECT_EQ(l.model->requests[0].model, std::nullopt);
}

// ---- through an engine runtime ----------------------------------------------------------------

// "fetch" answers, "post" fails with "timeout".
class Tools final : public engine::ToolExecutor {
 public:
  // Every tool but "post" succeeds with "page". The consolidation test gets maintenance reports as
  // output, so "memory.consolidate" is not answered here.
  boost::asio::awaitable<engine::ToolOutcome> execute_tool(std::string_view tool, const Value&) override {
    if (tool == "post") co_return engine::ToolOutcome::failure("timeout");
    co_return engine::ToolOutcome::success(Value("page"));
  }
};

// The runtime shares the store with the test, which can therefore inspect it after a run. Tools
// are registered by name in addition to the executor that runs them.
std::shared_ptr<engine::Runtime> runtime_over(const std::shared_ptr<Memgine>& memgine) {
  auto rt = engine::new_runtime();
  rt->attachments.memory_engine = engine::share_memory_engine(memgine);
  run(engine::with_tool_executor(*rt, std::make_shared<Tools>()));
  for (const char* tool : {"fetch", "post", "memory.consolidate"}) run(engine::register_tool(*rt, tool));
  return rt;
}

// Waits for the run to finish, so the parsed proposal outlives all use of it by the run.
ir::ProposalResult run_plan(engine::Runtime& rt, std::string_view json_text) {
  const auto proposal = json::read<ir::ActionProposal>(json_text);
  return run(engine::proposal_run_entry(rt, proposal));
}

// One run with a success and a failure leads to three model requests in a fixed order: skills from
// the success, skills from the failure, then the evolution of "web".
TEST(LearningRuntime, ARunDistilsItsSkillsAndEvolvesAFailingDomain) {
  auto memgine = std::make_shared<Memgine>(kiv::testing::memgine_settings());
  auto model = std::make_shared<ScriptedModel>();
  memgine->set_embedder(model);
  memgine->evolution_model() = "evolver";
  // One success and two failures give "web" the three outcomes a selection needs, at a rate of
  // 1/3, before the run starts.
  memgine->record_domain_outcome(std::nullopt, "web", true);
  memgine->record_domain_outcome(std::nullopt, "web", false);
  memgine->record_domain_outcome(std::nullopt, "web", false);
  // Replies are used in the order of the requests. The second also holds a skill without a name,
  // which is counted as distilled but not admitted.
  model->replies = {reply_of({{"cache_results", R"("global")"}}),
                    reply_of({{"retry_on_timeout", R"({"domain":"web"})"}, {"", R"("global")"}}),
                    reply_of({{"backoff", R"({"domain":"web"})"}})};
  auto rt = runtime_over(memgine);
  rt->run_settings.learning_enabled = true;

  const ir::ProposalResult result = run_plan(*rt, R"({"id":"p1","actions":[
      {"id":"a1","type":"tool_call","tool":"fetch"},
      {"id":"a2","type":"tool_call","tool":"post"}]})");
  ASSERT_EQ(result.results.size(), 2u);

  // Stops the test here if a request is missing, since the checks below index all three.
  ASSERT_EQ(model->requests.size(), 3u) << json::write(result);
  EXPECT_EQ(model->requests[0].prompt,
            format_succeeded_events({{"action_succeeded", "a1", "fetch", Value(json::Object{{"output", Value("page")}})}}));
  EXPECT_NE(model->requests[1].prompt.find("- [a2] tool=post, error=timeout, data={\"error\":\"timeout\"}"),
            std::string::npos)
      << model->requests[1].prompt;
  // Distillation uses the same model setting as evolution.
  EXPECT_EQ(model->requests[1].model, "evolver");
  EXPECT_DOUBLE_EQ(model->requests[1].params.temperature, 0.3);
  // The evolution sees the challengers just admitted and the run's failure.
  EXPECT_EQ(model->requests[2].prompt,
            build_evolution_prompt("web", "- [global] cache_results@cand: d\n- [web] retry_on_timeout@cand: d",
                                   "- tool=post, error=timeout", "(none)"));

  const auto distilled = kiv::testing::events_of_kind(*rt, "skill_distilled");
  ASSERT_EQ(distilled.size(), 1u);
  EXPECT_EQ(distilled[0].proposal_id, "p1");
  // The totals span both distillation replies: 1 + 2 = 3 skills, of which 2 were admitted. The
  // evolution's skill is not among them; it is reported by its own event below.
  EXPECT_EQ(Value(distilled[0].data),
            Value::object({{"skills_count", 3},
                           {"provisional_ingested", 2},  // a skill without a name is never admitted
                           {"skill_names", Value::array({"cache_results", "retry_on_timeout", ""})}}));
  const auto evolved = kiv::testing::events_of_kind(*rt, "evolution_triggered");
  ASSERT_EQ(evolved.size(), 1u);
  EXPECT_EQ(Value(evolved[0].data), Value::object({{"domain", "web"}, {"new_skills", 1}}));
  EXPECT_TRUE(memgine->lookup_node_by_id("skill:backoff@cand"));
  // Admitting "backoff" reset the domain. The lookup uses at(), which throws if the entry has
  // vanished.
  EXPECT_EQ(memgine->domain_stats().at(ScopeKey{std::nullopt, "web"}).failures, 0u);
  check_consistency(*memgine);
}

// Three passes over one store: an empty one, one in which embedding fails, and one in which it
// succeeds. A failed embedding must not stop the rest of the pass or lose the facts that wait for
// vectors.
TEST(LearningRuntime, ConsolidationThroughTheEngineWithAFailingThenRecoveringEmbedder) {
  auto memgine = std::make_shared<Memgine>(kiv::testing::memgine_settings());
  auto model = std::make_shared<ScriptedModel>();
  model->embed_failures = 1;
  memgine->set_embedder(model);
  auto rt = runtime_over(memgine);
  const std::string consolidate = R"({"id":"c","actions":[{"id":"c1","type":"tool_call","tool":"memory.consolidate"}]})";

  // An empty store: every count 0, coverage 0.
  ir::ProposalResult result = run_plan(*rt, consolidate);
  ASSERT_TRUE(result.results.at(0).output) << result.results[0].error.value_or("");
  EXPECT_EQ(*result.results[0].output, maintenance_report_to_value(MaintenanceReport{}));

  // Two facts waiting for vectors; a tenant's challenger in a failing domain with enough
  // failures for the gate to reject it.
  memgine->ingest_fact(fact_input("f1", "k", "one"));
  memgine->ingest_fact(fact_input("f2", "k2", "two"));
  ASSERT_TRUE(memgine->ingest_distilled_skill(skill("scrape", "web"), std::string("t1")));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(memgine->record_skill_outcome("scrape@cand", std::string("t1"), false));
  // Forgets earlier embedding calls and arms one failure again, so the next pass is the one that
  // fails and its batch is the first recorded.
  model->embedded.clear();
  model->embed_failures = 1;

  result = run_plan(*rt, consolidate);
  ASSERT_TRUE(result.results.at(0).output);
  // The gate still rejects the challenger although embedding failed. Only the two facts remain,
  // neither with a vector, so the coverage is 0/2 = 0.
  MaintenanceReport expected;
  expected.candidates_rejected = {"scrape@cand"};
  expected.total_nodes = 2;
  expected.total_edges = 0;
  expected.embedding_coverage = 0.0;
  EXPECT_EQ(*result.results[0].output, maintenance_report_to_value(expected));
  EXPECT_TRUE(model->requests.empty()) << "the pass has no failures to show a model";
  // Rejecting the challenger does not reset its domain: all five failures stay on the tenant's
  // entry.
  EXPECT_EQ(memgine->domain_stats().at(ScopeKey{std::string("t1"), "web"}).failures, 5u);

  // The embedder recovers: the same facts are embedded by the next pass.
  result = run_plan(*rt, consolidate);
  ASSERT_TRUE(result.results.at(0).output);
  // The same report is reused with only the changed fields adjusted. Both facts now have vectors,
  // so the coverage is 2/2 = 1, and the totals stay the same.
  expected.candidates_rejected.clear();
  expected.nodes_embedded = 2;
  expected.embedding_coverage = 1.0;
  EXPECT_EQ(*result.results[0].output, maintenance_report_to_value(expected));
  ASSERT_EQ(model->embedded.size(), 2u);
  // A failed call is recorded too: its batch held the two facts and the challenger. The retry
  // holds only the facts, each embedded as "key: value".
  EXPECT_EQ(model->embedded[0].size(), 3u);  // the challenger too, before the gate removed it
  EXPECT_THAT(model->embedded[1], ElementsAre("k: one", "k2: two"));

  using kiv::testing::kinds_among;
  // In the second pass "consolidated" comes before the rejection it led to, so a reader of the
  // events can't take it as the last one of a pass.
  EXPECT_THAT(kinds_among(*rt, {"consolidated", "candidate_rejected", "candidate_promoted"}),
              ElementsAre("consolidated", "consolidated", "candidate_rejected", "consolidated"));
  const auto consolidated = kiv::testing::events_of_kind(*rt, "consolidated");
  // Index 1 is the pass with the failed embedding and index 2 the recovered one.
  EXPECT_EQ(Value(consolidated[1].data)["nodes_embedded"], Value(0));
  EXPECT_EQ(Value(consolidated[2].data)["nodes_embedded"], Value(2));
  // "web" is failing only under a tenant, and such domains are not selected for evolution.
  EXPECT_EQ(Value(consolidated[2].data)["domains_evolved"], Value::array({}));
  // The event carries the challenger's name but not its tenant.
  EXPECT_EQ(Value(kiv::testing::events_of_kind(*rt, "candidate_rejected")[0].data),
            Value::object({{"candidate", "scrape@cand"}}));
  check_consistency(*memgine);
}

}  // namespace
}  // namespace kiv::memgine
