// The layered context: query classes and budgets, fact selection and lines, conversation,
// environment and open questions, and the build's sections, prefix and modes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/testing/async.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace context_test {

using fixture::at;

// Builds a node directly, without the ingest path, so a test controls kind, layer and time. Id,
// tenant and authority are not set here; nodes built with the default t share one timestamp.
MemoryNode node(NodeKind kind, std::string key, std::string content, std::uint8_t layer, std::int64_t t = 0) {
  MemoryNode n;
  n.kind = kind;
  n.key = std::move(key);
  n.content = std::move(content);
  n.layer = layer;
  n.scope = "global";
  n.timestamp = at(t);
  return n;
}

// Facts live in layer 2. Without an id a fact line shows "?" in its place.
MemoryNode fact(std::string key, std::string content, std::optional<std::string> id = std::nullopt, std::int64_t t = 0) {
  MemoryNode n = node(NodeKind::Fact, std::move(key), std::move(content), 2, t);
  n.id = std::move(id);
  return n;
}

TEST(ContextBudgets, ClassificationAndShares) {
  // Matching ignores case: "REVISED" is reported as the pattern "revised". The patterns come back
  // in the order now that, revised.
  const QueryProfile repair = classify_query("Can we go ahead now that the budget was REVISED?");
  EXPECT_EQ(repair.complexity, QueryComplexity::Repair);
  EXPECT_EQ(repair.matched_patterns, (std::vector<std::string>{"now that", "revised"}));
  const std::pair<std::string_view, QueryComplexity> classes[] = {
      {"is this allowed to proceed with", QueryComplexity::ConstraintCheck},
      {"what is the deadline", QueryComplexity::Temporal},
      {"how many orders", QueryComplexity::Aggregation},
      {"tell me about cats", QueryComplexity::SimpleLookup},
  };
  for (const auto& [q, c] : classes) EXPECT_EQ(classify_query(q).complexity, c) << q;

  // A simple lookup leaves the configured shares as they are, and the environment share is a
  // factor of 1.0.
  const LayerShares simple = layer_budget_shares(classify_query("cats"), 0.5, 0.3);
  EXPECT_DOUBLE_EQ(simple.fact, 0.5);
  EXPECT_DOUBLE_EQ(simple.conversation, 0.3);
  EXPECT_DOUBLE_EQ(simple.environment, 1.0);
  const LayerShares temporal = layer_budget_shares(classify_query("deadline"), 0.5, 0.3);
  // A temporal query raises the environment factor to about 2.25; rounding four times the value
  // avoids an exact comparison of doubles.
  EXPECT_EQ(std::llround(temporal.environment * 4), 9);
  // Fact and conversation shares may shift against each other, but their sum stays at 0.5 + 0.3.
  EXPECT_NEAR(temporal.fact + temporal.conversation, 0.8, 1e-12);
}

TEST(ContextFacts, QueryIdsAndPaths) {
  // An id mixes letters and digits and is returned in lower case. "abc" has no digit, "123" has no
  // letter, "x9" has two characters and the last token has 34; none of them counts.
  EXPECT_EQ(query_ids("status of INV-2024 in src/app.rs x9 abc 123 a123456789012345678901234567890123"),
            (std::unordered_set<std::string>{"inv-2024"}));
  EXPECT_EQ(query_paths("status of INV-2024 in src/app.rs"), std::vector<std::string>{"src/app.rs"});
  // All three kinds of quote are stripped and repeats are kept. "app.rs" and "e.g." have no slash
  // and "docs/" has nothing after it, so they are not paths, while "crates/x" needs no extension.
  EXPECT_EQ(query_paths("\"lib/util.py\" 'lib/util.py' `lib/util.py` \"app.rs\" e.g. docs/ crates/x"),
            (std::vector<std::string>{"lib/util.py", "lib/util.py", "lib/util.py", "crates/x"}));
}

TEST(ContextFacts, EligibilityOrderAndBudget) {
  auto m = fixture::make_memgine();
  MemoryNode draft = fact("a", "draft one");
  draft.scope = "Draft";
  m->insert_node(draft);
  // The scope is compared as a whole and without regard to case: "Draft" is excluded, but "drafts"
  // is an ordinary scope.
  MemoryNode drafts = fact("b", "drafts one", std::nullopt, 1);
  drafts.scope = "drafts";
  const NodeIndex kept = m->insert_node(drafts);
  MemoryNode acme = fact("c", "tenant one", std::nullopt, 2);
  acme.tenant = "acme";
  const NodeIndex acme_index = m->insert_node(acme);
  m->insert_node(fact("d", "[RESTRICTED: x] secret"));
  const NodeIndex newest = m->insert_node(fact("e", "newest", std::nullopt, 3));

  auto indices = [](const std::vector<ScoredFact>& f) {
    std::vector<NodeIndex> out;
    for (const ScoredFact& s : f) out.push_back(s.index);
    return out;
  };
  // Without a tenant filter, facts that belong to a tenant are left out, as are drafts and
  // restricted content. The result runs from the weakest to the best fact, so in Fast mode the
  // newest is last.
  EXPECT_EQ(indices(m->select_fact_layer(ContextMode::Fast, "", std::nullopt, false, 1000)),
            (std::vector<NodeIndex>{kept, newest}));
  // With a filter only the tenant's own facts remain; facts without a tenant are not added.
  EXPECT_EQ(indices(m->select_fact_layer(ContextMode::Fast, "", std::string("acme"), false, 1000)),
            std::vector<NodeIndex>{acme_index});
  // A budget of 0 keeps the best fact only (Fast: the newest).
  EXPECT_EQ(indices(m->select_fact_layer(ContextMode::Fast, "", std::nullopt, false, 0)), std::vector<NodeIndex>{newest});
  // Full mode: the key named by the query gains 2.0 and comes last.
  auto ids = fixture::make_memgine();
  const NodeIndex inv = ids->insert_node(fact("inv-2024", "open invoice"));
  ids->insert_node(fact("other", "status of nothing"));
  // Both facts share one timestamp, so age cannot explain which of them comes last.
  const auto full = ids->select_fact_layer(ContextMode::Full, "status of INV-2024", std::nullopt, false, 1000);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full.back().index, inv);
  EXPECT_GE(full.back().score, 2.0f);
}

TEST(ContextFacts, FactLines) {
  auto m = fixture::make_memgine();
  const NodeIndex f3 = m->insert_node(fact("base", "1000", "F3"));
  MemoryNode old = fact("budget", "4000", "F6");
  // The kind is set by hand, so this fact is superseded without going through ingest.
  old.kind = NodeKind::Superseded;
  const NodeIndex old_index = m->insert_node(old);
  MemoryNode f7 = fact("budget", "5000", "F7");
  f7.authority = "user";
  const NodeIndex f7_index = m->insert_node(f7);
  // Edges run from the newer or dependent fact to the older one or the premise. The line of F7
  // reads its "depends on" and "changed from" parts from these two edges.
  m->add_edge(f7_index, f3, EdgeKind::DependsOn, 1.0f);
  m->add_edge(f7_index, old_index, EdgeKind::Supersedes, 1.0f);
  MemoryNode anon = fact("k", "v");
  // The authority is matched exactly: "User" with a capital is not "user", so the line shows [ext]
  // and not [usr].
  anon.authority = "User";
  const NodeIndex anon_index = m->insert_node(anon);
  // Its kind is still Fact; the marker at the start of the content is what moves it to the second
  // section.
  const NodeIndex bad = m->insert_node(fact("x", "[INVALIDATED] y", "B1"));

  const auto sections = m->render_fact_sections({{f7_index, 0}, {anon_index, 0}, {bad, 0}}, ContextMode::Fast, std::nullopt);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], "## Current Facts\n- [F7] [usr] budget: 5000 (depends on: F3) (changed from: 4000)\n- [?] [ext] k: v");
  EXPECT_EQ(sections[1], "## ⚠️ OUTDATED — Must Recalculate\n❌ [B1] [INVALIDATED] y");
}

TEST(ContextFacts, RecalculationNotesAndOutdatedLines) {
  auto m = fixture::make_memgine();
  m->ingest_fact(fixture::fact_input("P1", "rate", "4%"));
  FactInput derived = fixture::fact_input("N1", "interest", "40");
  derived.depends_on = {"P1"};
  m->ingest_fact(derived);
  FactInput newer = fixture::fact_input("S1", "rate", "5%");
  // S1 names P1 as its predecessor by id. N1 was derived from P1, so superseding P1 makes N1
  // outdated although N1 itself was not touched.
  newer.supersedes = "P1";
  newer.ts = at(5);
  const NodeIndex s1 = m->ingest_fact(newer);
  ASSERT_TRUE(m->outdated_ids().contains("N1"));

  // S1 is passed twice to show that the recalculation note follows its first line only. The note
  // names S1, the current value, as the premise and not P1, on which N1 was built.
  const auto full = m->render_fact_sections({{s1, 0}, {s1, 0}}, ContextMode::Full, std::nullopt);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0],
            "## Current Facts\n- [S1] [usr] rate: 5% (changed from: 4%)\n  ⚠️ RECALCULATE [N1]: 40 (depends on: S1)\n"
            "    was based on old value — recalculate with current value above\n- [S1] [usr] rate: 5% (changed from: 4%)");
  EXPECT_EQ(full[1], "## Outdated\n⚠️ OUTDATED [P1]: 4% — may no longer be accurate");

  // Fast mode drops both the note and the outdated section but keeps the old value in the line.
  const auto fast = m->render_fact_sections({{s1, 0}}, ContextMode::Fast, std::nullopt);
  EXPECT_EQ(fast, std::vector<std::string>{"## Current Facts\n- [S1] [usr] rate: 5% (changed from: 4%)"});
  // Another tenant's build sees neither the note nor the outdated line of untenanted facts.
  const auto other = m->render_fact_sections({}, ContextMode::Full, std::string("t"));
  EXPECT_TRUE(other.empty());
}

TEST(ContextConversation, FiltersBudgetsEnvironmentAndQuestions) {
  struct Case {
    std::vector<std::string> turns;
    std::uint64_t budget;
    std::string expected;
  };
  // "Hold on" opens an aside that hides turns until one returns to the topic, and that returning
  // turn is shown. After a "[scope: ...]" tag the returning turn is hidden as well. The last two
  // cases test the budget of 10 tokens: 36 characters cost 9, so no older turn of 5 fits beside
  // them, and 44 characters cost 11, so nothing is shown, not even the newest turn.
  const Case cases[] = {
      {{"Plan the launch", "Hold on, the server is down", "Restarting it now", "OK, back to the launch", "Pick a date"},
       1000, "## Recent Context\n### Recent\nPlan the launch\nOK, back to the launch\nPick a date"},
      {{"Brainstorm [scope: side project]", "Idea one", "Back to real work now", "Schedule it"}, 1000,
       "## Recent Context\n### Recent\nSchedule it"},
      {{std::string(20, 'a'), std::string(20, 'b'), std::string(36, 'c')}, 10,
       "## Recent Context\n### Recent\n" + std::string(36, 'c')},
      {{std::string(44, 'c')}, 10, ""},
  };
  for (const Case& c : cases) {
    auto m = fixture::make_memgine();
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      m->insert_node(node(NodeKind::ConversationTurn, "user", c.turns[i], 3, static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ(m->render_conversation(c.budget).value_or(""), c.expected) << c.turns[0];
  }
  // Summaries take what the turns leave.
  auto m = fixture::make_memgine();
  m->insert_node(node(NodeKind::ConversationSummary, "system", "abcd", 3, 0));
  m->insert_node(node(NodeKind::ConversationSummary, "system", "efghijkl", 3, 1));
  m->insert_node(node(NodeKind::ConversationTurn, "user", std::string(44, 'c'), 3, 2));
  // The turn costs 11 tokens and does not fit, so both tokens of the budget are left for
  // summaries. They are taken from the oldest: "abcd" costs 1, and "efghijkl" would need 2 more.
  EXPECT_EQ(m->render_conversation(2).value_or(""), "## Recent Context\n### Earlier (summarized)\nabcd");

  auto env = fixture::make_memgine();
  MemoryNode expired = node(NodeKind::Observation, "cpu", "90%", 4, 5);
  expired.expires_at = at(10);
  env->insert_node(expired);
  env->insert_node(node(NodeKind::Observation, "disk", "full", 4, 1));
  // Expiry is inclusive: at second 10 a node that expires at 10 is already gone.
  EXPECT_EQ(env->render_environment(5, at(10)).value_or(""), "## Environment\n- disk: full");
  // One second earlier both are shown, with the newer observation first.
  EXPECT_EQ(env->render_environment(5, at(9)).value_or(""), "## Environment\n- cpu: 90%\n- disk: full");
  // A budget of 0 gives no section at all, not an empty heading.
  EXPECT_FALSE(env->render_environment(0, at(0)).has_value());

  auto q = fixture::make_memgine();
  const std::pair<const char*, const char*> turns[] = {
      {"user", "Which vendor? not decided"}, {"user", "  Who owns this? "}, {"user", "Who owns this?"},
      {"user", "The plan is TBD"},           {"assistant", "I do not know, not sure"}, {"user", "show me the logs?"}};
  std::int64_t t = 0;
  for (const auto& [role, text] : turns) q->insert_node(node(NodeKind::ConversationTurn, role, text, 3, t++));
  // Questions are trimmed before they are compared, so the two forms of "Who owns this?" give one
  // line. The assistant's turn is ignored although it voices doubt, and a turn without a question
  // mark counts when it says TBD.
  EXPECT_EQ(q->render_open_questions().value_or(""),
            "## Known Unknowns\n- Who owns this?\n- The plan is TBD\n- show me the logs?");
}

TEST(ContextBuild, SectionsPrefixModesAndSurfaced) {
  auto empty = fixture::make_memgine();
  // An empty store gives an empty text, with no headings.
  const LayeredContext none = empty->assemble_context("anything", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.stable_prefix_len, 0u);

  auto m = fixture::make_memgine();
  m->insert_node(node(NodeKind::Identity, "self", "I am the agent", 1));
  m->insert_node(node(NodeKind::Identity, "self", "Second identity", 1));
  MemoryNode c = fact("limit", "spend below 100", "C1");
  c.is_constraint = true;
  m->insert_node(c);
  // A restricted constraint stays out of the text even though constraints are otherwise listed
  // without regard to the query.
  MemoryNode restricted = fact("hidden", "[RESTRICTED: ops]");
  restricted.is_constraint = true;
  m->insert_node(restricted);
  // Each identity node gets its own heading. Identity and constraints together make up the stable
  // prefix, and here they are the whole text.
  const std::string prefix =
      "## Identity\nI am the agent\n\n## Identity\nSecond identity\n\n## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [C1] limit: spend below 100";
  LayeredContext only = m->assemble_context("q", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_EQ(only.text, prefix);
  EXPECT_EQ(only.stable_prefix_len, prefix.size());

  // A skill with global scope goes under the general strategies, one bound to a domain under the
  // task skills. The last argument becomes the "Apply" part, which is left out when it is empty.
  m->insert_skill_nodes("retry", "", "macos", SkillTrigger{}, "retry on timeout", SkillScope::global(), "requests fail");
  m->insert_skill_nodes("cache", "", "macos", SkillTrigger{}, "use the cache", SkillScope::of_domain("web"), "");
  m->insert_node(fact("budget", "5000", "F1"));
  // Gives the build a fact for the recalculation section, which a plain fact would not reach.
  m->insert_node(fact("[INVALIDATED]", "[INVALIDATED] old"));
  m->insert_node(node(NodeKind::ConversationTurn, "user", "who decides?", 3, 1));
  m->insert_node(node(NodeKind::Observation, "cpu", "10%", 4, 1));

  const LayeredContext full = m->assemble_context("budget", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_TRUE(full.text.starts_with(prefix + "\n\n## General Strategies\n- **retry**: retry on timeout | Apply: requests fail\n\n## Task Skills\n- **cache**: use the cache\n\n## Current Facts\n"))
      << full.text;
  // The prefix length is unchanged after skills, facts, turns and observations were added, so
  // everything after the constraints lies outside it. It is a length in bytes, in which the
  // warning signs count for several each.
  EXPECT_EQ(full.stable_prefix_len, prefix.size());
  const std::vector<std::string_view> order = {"## Current Facts", "## ⚠️ OUTDATED — Must Recalculate", "## Recent Context",
                                               "## Environment", "## Known Unknowns"};
  std::size_t pos = 0;
  for (std::string_view title : order) {
    // Each search starts where the previous heading was found, so a heading that is out of order
    // fails as if it were missing.
    const std::size_t at_title = full.text.find(title, pos);
    ASSERT_NE(at_title, std::string::npos) << title << "\n" << full.text;
    pos = at_title;
  }

  const LayeredContext fast = m->assemble_context("budget", std::nullopt, ContextMode::Fast, std::nullopt, false);
  // The line break in "## Outdated\n" ties the search to the full heading.
  for (std::string_view title : {"## General Strategies", "## Task Skills", "## Outdated\n", "## Known Unknowns"}) {
    EXPECT_EQ(fast.text.find(title), std::string::npos) << title;
  }
  EXPECT_NE(fast.text.find("## Current Facts"), std::string::npos);

  // Every fact shown so far is left out by a build that excludes surfaced facts.
  const LayeredContext again = m->assemble_context("budget", std::nullopt, ContextMode::Full, std::nullopt, true);
  EXPECT_EQ(again.text.find("## Current Facts"), std::string::npos);
  EXPECT_EQ(again.text.find("5000"), std::string::npos);
}

// The build's span carries its inputs from the start and the number of facts shown once known.
TEST(ContextBuild, SpanRecordsTheInputsAndTheFactsIncluded) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  auto m = fixture::make_memgine();
  // Two facts and a window of 8000 leave room for both, so the first build counts 2.
  m->insert_node(fact("budget", "5000", "F1"));
  m->insert_node(fact("owner", "finance", "F2"));
  struct Case {
    ContextMode mode;
    std::optional<std::uint64_t> window;
    bool exclude_surfaced;
    std::string window_text;
    std::uint64_t facts_included;
  };
  // The order matters: the first build marks both facts as surfaced, and the second leaves them
  // out for that reason.
  const std::vector<Case> cases = {
      {ContextMode::Fast, 8000, false, "8000", 2},
      {ContextMode::Full, std::nullopt, true, "", 0},  // both were surfaced by the first build
  };
  for (const Case& c : cases) {
    // Drops the previous build's span, so that the search below can find only the current one.
    capture->clear();
    kiv::testing::run(m->build_context_with_mode("what is the budget", c.window, c.mode, std::nullopt, c.exclude_surfaced));
    const auto span = capture->find_span("memgine.build_context");
    ASSERT_TRUE(span);
    EXPECT_TRUE(span->closed);
    std::vector<std::string> keys;
    for (const auto& f : span->fields) keys.push_back(f.key);
    // The list has every key, with facts_included last. The window and the tenant have a field
    // even when they are absent.
    EXPECT_EQ(keys, (std::vector<std::string>{"model_context_window", "mode", "tenant_filter", "exclude_surfaced",
                                              "query", "facts_included"}));
    EXPECT_EQ(span->field_text("model_context_window"), c.window_text);
    EXPECT_EQ(span->field_text("mode"), c.mode == ContextMode::Full ? "Full" : "Fast");
    EXPECT_EQ(span->field_text("exclude_surfaced"), c.exclude_surfaced ? "true" : "false");
    EXPECT_EQ(span->field_text("query"), "what is the budget");
    // The count is stored as an unsigned number, not as text: std::get throws if the field holds
    // another type.
    EXPECT_EQ(std::get<std::uint64_t>(*span->field("facts_included")), c.facts_included);
  }
}

TEST(ContextBuild, ConstraintsStayWithTheirTenant) {
  auto m = fixture::make_memgine();
  MemoryNode a = fact("rule", "tenant a only", "A1");
  a.is_constraint = true;
  a.tenant = "a";
  m->insert_node(a);
  MemoryNode shared = fact("rule", "everyone", "G1");
  shared.is_constraint = true;
  m->insert_node(shared);
  // Tenant b has no facts of its own, so it must not see the rule of tenant a.
  const LayeredContext for_b = m->assemble_context("q", std::nullopt, ContextMode::Fast, std::string("b"), false);
  EXPECT_EQ(for_b.text.find("tenant a only"), std::string::npos);
  const LayeredContext for_a = m->assemble_context("q", std::nullopt, ContextMode::Fast, std::string("a"), false);
  // The shared rule is missing here: a build for a tenant takes only that tenant's constraints and
  // adds none from outside.
  EXPECT_EQ(for_a.text, "## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [A1] rule: tenant a only");
  const LayeredContext untenanted = m->assemble_context("q", std::nullopt, ContextMode::Full, std::nullopt, false);
  // The reverse also holds: without a tenant, only the constraint without a tenant is listed.
  EXPECT_EQ(untenanted.text, "## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [G1] rule: everyone");
}

TEST(ContextBuild, BadSettingsLeaveOnlyTheBestFact) {
  // Neither value can be used to divide a length into tokens, and the fact share is not a number
  // either. The build must still finish and show something.
  for (double divisor : {0.0, std::nan("")}) {
    MemgineSettings s = kiv::testing::memgine_settings();
    s.code_token_divisor = divisor;
    s.fact_share = std::nan("");
    Memgine m(s);
    for (int i = 0; i < 3; ++i) {
      MemoryNode code = fact("k" + std::to_string(i), "fn main() {}", std::nullopt, i);
      // The code divisor applies to code content, so the facts must be marked as code for it to
      // matter.
      code.content_kind = ContentKind::Rust;
      m.insert_node(code);
    }
    // A budget of 1000 would easily hold three such short facts. With an unusable divisor just the
    // best one stays, as with a budget of 0.
    EXPECT_EQ(m.select_fact_layer(ContextMode::Fast, "", std::nullopt, false, 1000).size(), 1u);
    const LayeredContext built = m.assemble_context("q", std::nullopt, ContextMode::Fast, std::nullopt, false);
    // One line break means one heading and one fact line.
    EXPECT_EQ(std::count(built.text.begin(), built.text.end(), '\n'), 1) << built.text;
  }
}

// The phrases of a turn are looked for once per change of its node: a replaced text, and a new
// turn in a vacated slot, are read as they are.
TEST(ContextConversation, FollowsChangesBetweenRenderings) {
  auto m = fixture::make_memgine();
  const NodeIndex first = m->insert_node(node(NodeKind::ConversationTurn, "user", "Plan the launch", 3, 0));
  const NodeIndex second = m->insert_node(node(NodeKind::ConversationTurn, "user", "Pick a date", 3, 1));
  EXPECT_EQ(m->render_conversation(1000).value_or(""), "## Recent Context\n### Recent\nPlan the launch\nPick a date");
  EXPECT_FALSE(m->render_open_questions().has_value());
  // The new text opens an aside, which hides the second turn as well. Nothing is left to render,
  // so there is no section.
  m->set_content(first, "Hold on, who owns this?");
  EXPECT_FALSE(m->render_conversation(1000).has_value());
  // Open questions ignore asides: the hidden turn is still read for its question.
  EXPECT_EQ(m->render_open_questions().value_or(""), "## Known Unknowns\n- Hold on, who owns this?");
  // Closes the aside, so this turn shows again while the first stays hidden.
  m->set_content(second, "Back to it");
  EXPECT_EQ(m->render_conversation(1000).value_or(""), "## Recent Context\n### Recent\nBack to it");
  m->remove_node(first);
  // Its time of 0 puts the new turn before "Back to it", although it was inserted later. The scope
  // tag then hides both, because the turn that returns from a tagged scope is left out too.
  m->insert_node(node(NodeKind::ConversationTurn, "user", "[scope: aside] what now?", 3, 0));
  EXPECT_FALSE(m->render_conversation(1000).has_value());
  EXPECT_EQ(m->render_open_questions().value_or(""), "## Known Unknowns\n- [scope: aside] what now?");
}

}  // namespace
}  // namespace kiv::memgine
