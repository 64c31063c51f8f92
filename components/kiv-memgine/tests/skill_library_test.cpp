// The skill library: admission, rejection memory, the promotion gate, promotion and outcomes.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/memgine_settings.hpp"

namespace kiv::memgine {
namespace skill_library_test {

// Takes distilled skills through their whole life in the engine and checks the state each step
// leaves. Ingestion puts a skill on trial under its name plus "@cand"; outcomes are then recorded
// one by one or written straight into the metadata, and the gate or a direct call promotes or
// rejects it. A rejection leaves a fingerprint that later ingestions are checked against. An
// incumbent has to be inserted before its challenger is ingested, since the challenger's metadata
// names it from admission on. Nodes are found again through the key index.
const std::optional<std::string> kNone;

// The adjustment runs before the engine is built, so the engine starts with the changed settings.
// A plain function pointer accepts only lambdas without captures; tests whose settings depend on a
// loop variable build the Memgine themselves.
std::unique_ptr<Memgine> engine_with(void (*adjust)(MemgineSettings&) = nullptr) {
  MemgineSettings s = kiv::testing::memgine_settings();
  if (adjust) adjust(s);
  return std::make_unique<Memgine>(s);
}

// Source, hint and trigger keywords are fixed, so two skills made here can differ only by name,
// description, scope and code.
DistilledSkill distilled(std::string name, std::string description = "retry after a timeout",
                         SkillScope scope = SkillScope::global(), std::string code = "") {
  DistilledSkill d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.when_to_apply = "when a request times out";
  d.scope = std::move(scope);
  d.source = "failure";
  d.trigger.task_keywords = {"http", "retry"};
  d.code = std::move(code);
  return d;
}

// Sets the counters of the skill node with key `name`.
void set_counts(Memgine& m, std::string_view name, std::uint64_t s, std::uint64_t f, bool degraded = false) {
  // at() throws on a missing key, so the skill must be inserted first; for a candidate the key
  // includes the "@cand" suffix.
  const NodeIndex index = m.key_index().at(std::string(name)).front();
  // The metadata is copied out, changed and written back whole, which keeps the fields not set
  // here, such as tenant and incumbent. The dereference requires content that still reads as a
  // skill.
  SkillMeta meta = *m.skill_meta_of_node(index);
  meta.stats.success_count = s;
  meta.stats.fail_count = f;
  meta.stats.degraded = degraded;
  m.set_content(index, skill_meta_to_json(meta));
}

// Puts an active skill in place without a trial. insert_skill_nodes takes no tenant, counters or
// version, so these are patched into the metadata afterwards; the defaults give a tenantless skill
// of version 1 with no outcomes.
NodeIndex active_skill(Memgine& m, const std::string& name, std::optional<std::string> tenant = std::nullopt,
                       std::uint64_t s = 0, std::uint64_t f = 0, std::uint64_t version = 1) {
  const NodeIndex index = m.insert_skill_nodes(name, "", "macos", SkillTrigger{}, "old way", SkillScope::global(), "");
  SkillMeta meta = *m.skill_meta_of_node(index);
  meta.tenant_id = std::move(tenant);
  meta.stats.success_count = s;
  meta.stats.fail_count = f;
  meta.version = version;
  m.set_content(index, skill_meta_to_json(meta));
  return index;
}

TEST(SkillLibrary, SkillAndTriggerNodesAreLaidOut) {
  auto m = engine_with();
  SkillTrigger trigger;
  trigger.persona = "ops";
  trigger.task_keywords = {"deploy", "rollback"};
  const NodeIndex index = m->insert_skill_nodes("roll", "x()", "linux", trigger, "d", SkillScope::of_domain("ci"), "w");
  const MemoryNode& skill = m->graph().node(index);
  EXPECT_EQ(skill.kind, NodeKind::Skill);
  EXPECT_EQ(skill.content_kind, ContentKind::OtherCode);
  EXPECT_EQ(skill.id, "skill:roll");
  EXPECT_EQ(skill.authority, "system");
  const NodeIndex trig = m->key_index().at("skill_trigger:roll").front();
  // The trigger sets no url_pattern, and the expected text has two spaces between the persona and
  // the keywords.
  EXPECT_EQ(m->graph().node(trig).content, "ops  deploy rollback");
  EXPECT_EQ(m->graph().node(trig).kind, NodeKind::Fact);
  EXPECT_FALSE(m->skill_meta_of_node(trig).has_value());
  EXPECT_EQ(m->lookup_active_skill("roll", kNone), index);
  // A skill without a tenant is not found by a lookup for a named tenant; there is no fallback to
  // it.
  EXPECT_FALSE(m->lookup_active_skill("roll", std::string("t")).has_value());

  // A skill node whose content does not read holds no skill.
  m->set_content(index, "{not json");
  EXPECT_FALSE(m->skill_meta_of_node(index).has_value());
  EXPECT_FALSE(m->lookup_active_skill("roll", kNone).has_value());
  // The gate passes over the unreadable node rather than reporting it as rejected.
  EXPECT_TRUE(m->run_skill_promotion_gate().rejected.empty());
}

TEST(SkillLibrary, Admission) {
  auto m = engine_with();
  EXPECT_FALSE(m->ingest_distilled_skill(distilled(""), kNone));
  EXPECT_TRUE(m->ingest_distilled_skill(distilled("retry_on_timeout"), kNone));
  EXPECT_FALSE(m->ingest_distilled_skill(distilled("retry_on_timeout"), kNone));  // already on trial
  // The candidate is filed under the suffixed key, apart from any active skill of the plain name.
  const SkillMeta cand = *m->skill_meta_of_node(m->key_index().at("retry_on_timeout@cand").front());
  EXPECT_EQ(cand.status, SkillStatus::provisional);
  EXPECT_EQ(cand.platform, "distilled");
  EXPECT_FALSE(cand.incumbent.has_value());
  EXPECT_FALSE(cand.tenant_id.has_value());

  // An active skill of the name for another tenant is no incumbent; one for the same tenant is.
  active_skill(*m, "login", std::string("a"));
  ASSERT_TRUE(m->ingest_distilled_skill(distilled("login"), std::string("b")));
  EXPECT_FALSE(m->skill_meta_of_node(m->key_index().at("login@cand").front())->incumbent.has_value());
  // A fresh engine is needed because "login@cand" is already on trial in the first one.
  auto m2 = engine_with();
  active_skill(*m2, "login", std::string("a"));
  ASSERT_TRUE(m2->ingest_distilled_skill(distilled("login"), std::string("a")));
  const SkillMeta c2 = *m2->skill_meta_of_node(m2->key_index().at("login@cand").front());
  EXPECT_EQ(c2.incumbent, "login");
  EXPECT_EQ(c2.tenant_id, "a");
}

TEST(SkillLibrary, RejectionsAreRememberedByNormalisedFingerprintPerScope) {
  auto m = engine_with();
  ASSERT_TRUE(m->ingest_distilled_skill(distilled("retry", "Retry  after a\ttimeout", SkillScope::global(), "Go()"), std::string("t")));
  ASSERT_TRUE(m->reject_skill_candidate("retry@cand"));
  // Rejection removes both the skill node and its trigger node, so the name is free for a new
  // trial; only the remembered fingerprint stands in the way.
  EXPECT_FALSE(m->key_index().contains("retry@cand"));
  EXPECT_FALSE(m->key_index().contains("skill_trigger:retry@cand"));
  // Same after lower-casing and collapsing white space: refused in the same tenant and domain.
  EXPECT_FALSE(m->ingest_distilled_skill(distilled("RETRY", " retry after A timeout ", SkillScope::global(), "go()"), std::string("t")));
  // The same skill under another domain is admitted: a rejection counts only for the scope it was
  // made in.
  EXPECT_TRUE(m->ingest_distilled_skill(distilled("retry", "Retry after a timeout", SkillScope::of_domain("web"), "go()"), std::string("t")));
  EXPECT_TRUE(m->ingest_distilled_skill(distilled("retry2", "x"), std::string("u")));
  EXPECT_EQ(skill_fingerprint("A  b", "C", ""), skill_fingerprint("a b", " c\n", ""));
  // The parts are kept apart in the fingerprint; joined without a boundary, "ab" + "" and "a" +
  // "b" would collide.
  EXPECT_NE(skill_fingerprint("ab", "", ""), skill_fingerprint("a", "b", ""));

  // Sixteen kept per key: the 17th distinct rejection pushes out the oldest.
  auto r = engine_with();
  // Descriptions and code are equal here, so the names alone make the 17 fingerprints distinct.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(r->ingest_distilled_skill(distilled("s" + std::to_string(i)), kNone));
    ASSERT_TRUE(r->reject_skill_candidate("s" + std::to_string(i) + "@cand"));
  }
  const auto& list = r->rejected_skills().at(ScopeKey{std::nullopt, "global"});
  ASSERT_EQ(list.size(), 16u);
  // The list runs from oldest to newest: after s0 to s16 are rejected, s0 is gone and s1 leads.
  // That is why s0 is admitted again below while s1 is still refused.
  EXPECT_EQ(list.front().name, "s1");
  EXPECT_TRUE(r->ingest_distilled_skill(distilled("s0"), kNone));
  EXPECT_FALSE(r->ingest_distilled_skill(distilled("s1"), kNone));
}

TEST(SkillLibrary, GateDecisions) {
  struct Case {
    const char* what;
    std::uint64_t min_obs;
    double threshold;
    std::uint64_t s, f;
    bool degraded;
    bool with_incumbent;  // incumbent with 80 successes and 20 failures
    const char* expected;  // "promoted", "rejected" or "trial"
  };
  // With no outcomes the rate counts as 0.5, which meets a threshold of 0.5 but not 0.6. Against
  // an incumbent the Wilson lower bounds decide: at z = 1.96, 8 of 10 gives about 0.49 and 80 of
  // 100 about 0.71, so the equal rate loses, while 100 of 100 gives about 0.96 and wins. A
  // degraded candidate is rejected without waiting for min_observations. A comparison with NaN is
  // false, so such a threshold lets nothing through.
  const Case cases[] = {
      {"no outcomes, threshold 0.5", 0, 0.5, 0, 0, false, false, "promoted"},
      {"no outcomes, threshold 0.6", 0, 0.6, 0, 0, false, false, "rejected"},
      {"same rate, smaller sample", 5, 0.6, 8, 2, false, true, "rejected"},
      {"better lower bound", 5, 0.6, 100, 0, false, true, "promoted"},
      {"too few outcomes", 5, 0.6, 1, 0, false, false, "trial"},
      {"degraded with too few outcomes", 5, 0.6, 1, 0, true, false, "rejected"},
      {"threshold not a number", 0, std::nan(""), 5, 0, false, false, "rejected"},
  };
  for (const Case& c : cases) {
    MemgineSettings s = kiv::testing::memgine_settings();
    s.min_observations = c.min_obs;
    s.success_rate_threshold = c.threshold;
    s.wilson_z = 1.96;
    Memgine m(s);
    // Inserted before the ingestion so that the candidate is admitted as a challenger of "x".
    if (c.with_incumbent) active_skill(m, "x", std::nullopt, 80, 20);
    ASSERT_TRUE(m.ingest_distilled_skill(distilled("x"), kNone)) << c.what;
    set_counts(m, "x@cand", c.s, c.f, c.degraded);
    const Memgine::GateResult r = m.run_skill_promotion_gate();
    // The engine holds one candidate, so at most one of the lists has an entry; both empty means
    // the trial goes on.
    const std::string got = !r.promoted.empty() ? "promoted" : !r.rejected.empty() ? "rejected" : "trial";
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(SkillLibrary, PromotionCarriesOverAndRetiresTheIncumbent) {
  // The incumbent has 5 successes and 3 failures, the candidate 10 and 4. A share of 0.5 adds 2.5
  // and 1.5, and the sums 12.5 and 5.5 are cut to 12 and 5. Shares outside 0 to 1 are clamped: 2.0
  // adds all of 5 and 3, -1.0 adds nothing.
  const std::pair<double, std::pair<std::uint64_t, std::uint64_t>> carry[] = {
      {0.5, {12, 5}}, {2.0, {15, 7}}, {-1.0, {10, 4}}};
  for (const auto& [share, counts] : carry) {
    MemgineSettings s = kiv::testing::memgine_settings();
    s.stats_carry_over = share;
    Memgine m(s);
    const NodeIndex old = active_skill(m, "x", std::nullopt, 5, 3, 4);
    ASSERT_TRUE(m.ingest_distilled_skill(distilled("x", "new way"), kNone));
    // The candidate is marked degraded so that the check below shows promotion clearing the flag.
    // The direct call to promote_skill_candidate does not ask the gate, which would reject it.
    set_counts(m, "x@cand", 10, 4, true);
    const std::optional<NodeIndex> promoted = m.promote_skill_candidate("x@cand");
    ASSERT_TRUE(promoted);
    const SkillMeta meta = *m.skill_meta_of_node(*promoted);
    EXPECT_EQ(meta.stats.success_count, counts.first) << share;
    EXPECT_EQ(meta.stats.fail_count, counts.second) << share;
    EXPECT_FALSE(meta.stats.degraded);
    // One more than the incumbent's version 4.
    EXPECT_EQ(meta.version, 5u);
    EXPECT_EQ(meta.description, "new way");
    EXPECT_EQ(meta.status, SkillStatus::active);
    // The old node stays in the graph under its index with a new kind, so the edge from its
    // successor has something to point to.
    EXPECT_EQ(m.graph().node(old).kind, NodeKind::RetiredSkill);
    EXPECT_TRUE(m.key_index().contains("skill_trigger:x"));
    EXPECT_EQ(m.lookup_active_skill("x", kNone), promoted);
    bool supersedes = false;
    m.graph().for_each_edge([&](EdgeIndex, NodeIndex from, NodeIndex to, const MemoryEdge& e) {
      // Direction matters: the edge runs from the promoted skill to the one it replaces.
      if (e.kind == EdgeKind::Supersedes && from == *promoted && to == old) supersedes = true;
    });
    EXPECT_TRUE(supersedes);
    EXPECT_FALSE(m.key_index().contains("x@cand"));
  }

  // Both suffixes go when there is no incumbent.
  auto m = engine_with([](MemgineSettings& s) { s.min_observations = 0; s.success_rate_threshold = 0.5; });
  ASSERT_TRUE(m->ingest_distilled_skill(distilled("y@cand"), kNone));
  // The gate reports the candidate's key, here with the suffix twice because the ingested name
  // already ended in it; the promoted skill is found under the bare "y".
  EXPECT_EQ(m->run_skill_promotion_gate().promoted, std::vector<std::string>{"y@cand@cand"});
  EXPECT_TRUE(m->lookup_active_skill("y", kNone).has_value());
}

TEST(SkillLibrary, RecordedOutcomesMoveAChallengerOutOfItsTrial) {
  auto m = engine_with([](MemgineSettings& s) { s.min_observations = 3; s.success_rate_threshold = 0.6; });
  ASSERT_TRUE(m->ingest_distilled_skill(distilled("x"), std::string("t")));
  // An outcome from another tenant is refused and leaves the counters alone, as the totals of 2
  // and 1 below confirm.
  EXPECT_FALSE(m->record_skill_outcome("x@cand", std::string("other"), true));
  EXPECT_TRUE(m->record_skill_outcome("x@cand", std::string("t"), true));
  EXPECT_TRUE(m->record_skill_outcome("x@cand", std::string("t"), true));
  EXPECT_TRUE(m->run_skill_promotion_gate().promoted.empty());  // 2 outcomes: still on trial
  EXPECT_TRUE(m->record_skill_outcome("x@cand", std::string("t"), false));
  // Read before the next gate run, because promotion removes the "x@cand" key.
  const SkillMeta cand = *m->skill_meta_of_node(m->key_index().at("x@cand").front());
  EXPECT_EQ(cand.stats.success_count, 2u);
  EXPECT_EQ(cand.stats.fail_count, 1u);
  EXPECT_TRUE(cand.stats.last_used_at.has_value());
  // The third outcome completes min_observations, and 2 of 3, about 0.67, clears the threshold of
  // 0.6.
  EXPECT_EQ(m->run_skill_promotion_gate().promoted, std::vector<std::string>{"x@cand"});
  EXPECT_TRUE(m->lookup_active_skill("x", std::string("t")).has_value());
}

}  // namespace
}  // namespace kiv::memgine
