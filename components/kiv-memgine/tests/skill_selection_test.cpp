// Skill selection for a task: the score terms, global and domain places, challengers, tenants.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/memgine_settings.hpp"

namespace kiv::memgine {
namespace skill_selection_test {

// Checks which skills are chosen for a task, in what order and with what score. Each test
// describes its skills as SkillSetup values, one helper turns them into graph nodes with patched
// metadata, and select_task_skills returns pairs of metadata and score, best first. Apart from the
// score table, the tests mostly leave the request empty, so the success rates set the order and
// another helper reduces the result to names.
struct SkillSetup {
  std::string name;
  std::vector<std::string> keywords;
  // Member order is part of the interface: the first score rows fill name, keywords, s and f by
  // position, and designated initialisers must follow the order of declaration.
  std::uint64_t s = 0, f = 0;
  SkillScope scope = SkillScope::global();
  std::string persona;
  std::string url_pattern;
  std::optional<std::string> tenant;
  SkillStatus status = SkillStatus::active;
  std::optional<std::string> incumbent;
  bool degraded = false;
  bool broken = false;
};

// insert_skill_nodes covers only name, trigger and scope; counters, flags, tenant, status and
// incumbent are written into the metadata afterwards. The returned index allows later changes to
// the same node.
NodeIndex add(Memgine& m, const SkillSetup& setup) {
  SkillTrigger t;
  t.persona = setup.persona;
  t.url_pattern = setup.url_pattern;
  t.task_keywords = setup.keywords;
  const NodeIndex index = m.insert_skill_nodes(setup.name, "", "macos", t, "", setup.scope, "");
  SkillMeta meta = *m.skill_meta_of_node(index);
  meta.stats.success_count = setup.s;
  meta.stats.fail_count = setup.f;
  meta.stats.degraded = setup.degraded;
  meta.stats.broken_for_repair = setup.broken;
  meta.tenant_id = setup.tenant;
  meta.status = setup.status;
  meta.incumbent = setup.incumbent;
  m.set_content(index, skill_meta_to_json(meta));
  return index;
}

// Keeps the order of the selection, so comparing the result also checks the ranking.
std::vector<std::string> names(const std::vector<std::pair<SkillMeta, double>>& got) {
  std::vector<std::string> out;
  for (const auto& [meta, score] : got) out.push_back(meta.name);
  return out;
}

Memgine make() { return Memgine(kiv::testing::memgine_settings()); }  // min_observations 5

TEST(SkillSelection, WorkedScores) {
  struct Case {
    SkillSetup setup;
    std::string persona, url, task;
    // The score without its graph term, which is worked out and subtracted in the loop.
    double score;
  };
  // The rows follow 0.4 x success rate + 0.4 x trigger match, with a rate of 0.5 when there are no
  // outcomes. The match adds 0.4 for the persona, 0.3 for the URL and 0.3 x the share of keywords
  // found. First row: rate 3/4 gives 0.30; the empty persona counts as a match and one of two
  // keywords is found, so 0.4 x (0.4 + 0.15) = 0.22, together 0.52. Persona "x" keeps the persona
  // part out. URL patterns match anywhere but respect case, keywords match inside words ("LOG" in
  // "catalog"), and personas ignore case for ASCII letters only.
  const Case cases[] = {
      {{"deploy", {"deploy", "rollback"}, 3, 1}, "", "", "Deploy the service", 0.52},
      {{"deploy", {"deploy", "rollback"}}, "", "", "Deploy the service", 0.42},
      {{.name = "c", .persona = "x", .url_pattern = "*/checkout/*"}, "", "shop/checkout/step1", "", 0.2 + 0.3 * 0.4},
      {{.name = "c", .persona = "x", .url_pattern = "a*b"}, "", "xaby", "", 0.2 + 0.3 * 0.4},
      {{.name = "c", .persona = "x", .url_pattern = "a*b"}, "", "AB", "", 0.2},
      {{.name = "k", .keywords = {"LOG"}, .persona = "x"}, "", "", "Update the catalog", 0.2 + 0.3 * 0.4},
      {{.name = "p", .persona = "analyst"}, "Analyst", "", "", 0.2 + 0.4 * 0.4},
      {{.name = "p", .persona = "\xc3\xa9tude"}, "\xc3\x89tude", "", "", 0.2},
  };
  for (const Case& c : cases) {
    Memgine m = make();
    const NodeIndex index = add(m, c.setup);
    // The skill's own node matches the request text here, so its graph term comes on top of the
    // worked score: 0.2 x its expansion score from the request's seeds.
    const ScoredNodes seeds = m.score_facts_for_query(c.persona + " " + c.url + " " + c.task, 10);
    // Stays zero when the request finds no seeds or the expansion does not reach the skill.
    double graph_term = 0.0;
    if (!seeds.indices.empty()) {
      for (const ExpandedNode& e : m.expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f)) {
        // Widened to double before weighting, as the comparison below allows a difference of only
        // 1e-12. The cap at 1 limits the term to 0.2.
        if (e.index == index) graph_term = 0.2 * std::min(static_cast<double>(e.score), 1.0);
      }
    }
    const auto got = m.select_task_skills(c.persona, c.url, c.task, 3, std::nullopt);
    ASSERT_EQ(got.size(), 1u) << c.setup.name;
    EXPECT_NEAR(got[0].second - graph_term, c.score, 1e-12) << c.setup.name << " " << c.url << c.task;
  }
}

TEST(SkillSelection, GlobalSkillsFirstDomainSkillsFillTheRest) {
  Memgine m = make();
  add(m, {.name = "g", .s = 1, .f = 1});
  // Rates are 0, 1/2, 2/3, 3/4 and 4/5 for d0 to d4. With three places, "g" holds one as a global
  // skill despite its rate of 1/2, and d4 and d3 take the other two; the result is then ordered by
  // score, which puts "g" last. The cast is needed because braces refuse a narrowing from int.
  for (int i = 0; i < 5; ++i) add(m, {.name = "d" + std::to_string(i), .s = static_cast<std::uint64_t>(i), .f = 1, .scope = SkillScope::of_domain("web")});
  EXPECT_EQ(names(m.select_task_skills("", "", "", 3, std::nullopt)), (std::vector<std::string>{"d4", "d3", "g"}));

  Memgine four = make();
  for (int i = 0; i < 4; ++i) add(four, {.name = "g" + std::to_string(i)});
  add(four, {.name = "d", .s = 9, .scope = SkillScope::of_domain("web")});
  // Global skills are not cut to the limit: all four come back for a limit of 3, and the domain
  // skill gets no place even with a perfect rate. Equal scores keep the order of insertion.
  EXPECT_EQ(names(four.select_task_skills("", "", "", 3, std::nullopt)), (std::vector<std::string>{"g0", "g1", "g2", "g3"}));
}

TEST(SkillSelection, ChallengersAreServedInPlaceOfTheirIncumbent) {
  // Both skills have a success rate of 1, so the number of outcomes alone decides. With 2 the
  // trial is still open and the challenger is served; with 5 it has reached min_observations and
  // the incumbent is served again.
  for (std::uint64_t outcomes : {2u, 5u}) {
    Memgine m = make();
    add(m, {.name = "deploy", .s = 1});
    add(m, {.name = "deploy@cand", .s = outcomes, .status = SkillStatus::provisional, .incumbent = "deploy"});
    const auto got = m.select_task_skills("", "", "", 3, std::nullopt);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.name, outcomes < 5 ? "deploy@cand" : "deploy");
  }
  Memgine m = make();
  add(m, {.name = "free@cand", .status = SkillStatus::provisional});
  add(m, {.name = "bad", .degraded = true});
  add(m, {.name = "broken", .broken = true});
  // A provisional skill without an incumbent is served in its own right, while degraded skills and
  // those marked broken for repair are left out.
  EXPECT_EQ(names(m.select_task_skills("", "", "", 3, std::nullopt)), std::vector<std::string>{"free@cand"});
}

TEST(SkillSelection, TenantFilter) {
  Memgine m = make();
  add(m, {.name = "none"});
  add(m, {.name = "t1", .tenant = "t1"});
  add(m, {.name = "t2", .tenant = "t2"});
  // The three filters differ: a named tenant sees its own skills and not the tenantless ones, an
  // empty string selects the tenantless ones, and no value turns the filter off.
  EXPECT_EQ(names(m.select_task_skills("", "", "", 9, std::string("t1"))), std::vector<std::string>{"t1"});
  EXPECT_EQ(names(m.select_task_skills("", "", "", 9, std::string())), std::vector<std::string>{"none"});
  EXPECT_EQ(names(m.select_task_skills("", "", "", 9, std::nullopt)), (std::vector<std::string>{"none", "t1", "t2"}));
  EXPECT_TRUE(make().select_task_skills("", "", "x", 3, std::nullopt).empty());
}

// Skills are read once per change of their node: every later change shows in the next selection.
TEST(SkillSelection, FollowsChangesBetweenSelections) {
  Memgine m = make();
  add(m, {.name = "a", .s = 2, .f = 1});
  const NodeIndex b = add(m, {.name = "b", .s = 1, .f = 1});
  EXPECT_EQ(names(m.select_task_skills("", "", "", 3, std::nullopt)), (std::vector<std::string>{"a", "b"}));
  // Lifts "b" from 1 of 2 to 4 of 5, past the 2 of 3 of "a".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.record_skill_outcome("b", std::nullopt, true));
  EXPECT_EQ(names(m.select_task_skills("", "", "", 3, std::nullopt)), (std::vector<std::string>{"b", "a"}));
  // Unreadable content takes the skill out of the selection without an error, though its node
  // still exists.
  m.set_content(b, "{");
  EXPECT_EQ(names(m.select_task_skills("", "", "", 3, std::nullopt)), std::vector<std::string>{"a"});
  // A new skill in the vacated slots is read as itself.
  m.remove_skill_nodes(b, "b");
  // If the reading kept for the removed node were reused, "c" would be missing or show up as "b";
  // its 9 of 9 must put it ahead of "a".
  add(m, {.name = "c", .s = 9});
  EXPECT_EQ(names(m.select_task_skills("", "", "", 3, std::nullopt)), (std::vector<std::string>{"c", "a"}));
}

}  // namespace
}  // namespace kiv::memgine
