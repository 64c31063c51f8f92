// Conversation compaction on a Memgine with a scripted model: trim, summaries, grounding,
// fact ids, fallbacks and promotion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/memgine/compaction_text.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace compaction_test {

using namespace fixture;
using kiv::testing::run;

// Token counts here come out as characters divided by four, rounded down, with at least 1 per
// node. "Hello there" plus the pad is 171 characters, so 42 tokens, while "ok" counts as 1.
const std::string kPad(160, ' ');  // 40 tokens of nothing salient

struct Fixture {
  // Declared before m, which is built with it, so it is also destroyed after m.
  base::ManualClock clock;
  std::unique_ptr<Memgine> m;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();

  // The promotion threshold is compared with how full the budget is. The default of 10.0 keeps
  // promotion out of the way: the fullest conversation here, 139 tokens on a budget of 60, reaches
  // only about 2.3.
  explicit Fixture(std::uint64_t budget, double promotion = 10.0, bool with_model = true) {
    MemgineSettings s = kiv::testing::memgine_settings();
    s.default_total_budget = budget;
    s.conversation_share = 1.0;
    // With a share of 1.0 the pressure limit is 0.8 times the budget: 48 tokens for a budget of
    // 60, and 44 for 55.
    s.compaction_threshold = 0.8;
    s.summary_promotion_threshold = promotion;
    // The newest turn is spared from compaction, which is why most tests end with a one-token
    // "ok": every earlier turn is then a candidate.
    s.recent_turns_kept = 1;
    s.chunk_max_turns = 5;
    m = std::make_unique<Memgine>(s, clock);
    if (with_model) m->set_embedder(model);
  }
  NodeIndex add_turn(std::int64_t second, std::string content) {
    return m->insert_node(turn(at(second), std::move(content)));
  }
  std::optional<std::string> content_of(std::string_view id) const {
    auto n = m->lookup_node_by_id(id);
    if (!n) return std::nullopt;
    return n->second->content;
  }
  // Layer 3 holds turns as well as summaries, so the kind has to be checked.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& [i, n] : m->nodes_of_layer(3)) {
      if (n->kind == NodeKind::ConversationSummary) out.push_back(n->content);
    }
    return out;
  }
};

TEST(Compaction, NothingHappensBelowThePressureOrWithoutABudget) {
  Fixture f(1000);
  f.add_turn(1, "Hello there" + kPad);
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats, (CompactionStats{.tokens_before = 42, .tokens_after = 42}));
  EXPECT_TRUE(f.model->requests.empty());

  // With no budget the run returns before it counts anything: the statistics stay at zero although
  // the turn weighs 41 tokens, and the node is kept.
  Fixture none(0);
  none.add_turn(1, "Hello" + kPad);
  EXPECT_EQ(run(none.m->compact_conversation()), CompactionStats{});
  EXPECT_EQ(none.m->nodes_of_layer(3).size(), 1u);
}

TEST(Compaction, ATrimThatRelievesThePressureEndsTheRun) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  // The limit is 44. The two turns weigh 45 + 1 = 46, so the run starts, and dropping the covered
  // turn leaves 1, which ends it before any model request.
  Fixture f(55);
  const std::string covered = "We will not use Redis" + kPad;
  const NodeIndex fact = f.m->ingest_fact(fact_input("f1", "db", covered));
  // The fact's vector is written straight into the table, while the turn's comes from the scripted
  // model, looked up by the exact turn text. Both strings must therefore match, padding included.
  f.m->embeddings()[fact] = {1.0f, 0.0f};
  f.model->vectors[covered] = {1.0f, 0.0f};
  f.add_turn(1, covered);
  f.add_turn(2, "ok");
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats.redundant_dropped, 1u);
  EXPECT_EQ(stats.tokens_before, 46u);
  EXPECT_EQ(stats.tokens_after, 1u);
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_TRUE(f.model->requests.empty());
  const auto done = capture->find_event("conversation compaction completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->field_text("layer"), "trim");
  // 1 token left of 46 is 0.0217, reported with two decimals.
  EXPECT_EQ(done->field_text("compression_ratio"), "0.02");
  ASSERT_TRUE(capture->find_event("dropping a turn fully covered by a fact"));
}

TEST(Compaction, ACoveringFactMustKeepEveryKeyTermAndATurnNeedsAVector) {
  // The turns weigh 45 + 44 + 1 = 90 tokens against a limit of 48, so the trim is really tried and
  // its refusal is what the test sees.
  Fixture f(60);
  const NodeIndex fact = f.m->ingest_fact(fact_input("f1", "db", "We will use Redis" + kPad));
  f.m->embeddings()[fact] = {1.0f, 0.0f};
  f.model->vectors["We will not use Redis" + kPad] = {1.0f, 0.0f};
  f.add_turn(1, "We will not use Redis" + kPad);  // loses "not": kept
  f.add_turn(2, "We will use Redis" + kPad);      // no vector scripted: never covered
  f.add_turn(3, "ok");
  f.model->replies = {std::nullopt};
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats.redundant_dropped, 0u);
}

TEST(Compaction, ChunksAreSummarisedAndOnlyGroundedFactsAreMinted) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  // 45 + 6 + 1 = 52 tokens exceed the limit of 48. The last turn is kept and the other two fit one
  // chunk of at most five, hence a single summary and a single request.
  Fixture f(60);
  f.add_turn(100, "Alice talked about Q3" + kPad);
  f.add_turn(101, "Alice liked the Q3 numbers");
  f.add_turn(102, "ok");
  // The reply wraps its JSON in prose and a code fence, so the run also depends on the parser
  // finding the fenced object. Bob appears in neither turn; Alice and Q3 appear in both.
  f.model->replies = {"Sure:\n```json\n{\"summary\": \"S\", \"key_facts\": [\"Alice approved Q3\", "
                      "\"Bob approved Q3\", \"Alice confirmed Q3\"]}\n```"};
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats.turns_summarized, 2u);
  EXPECT_EQ(stats.summaries_created, 1u);
  EXPECT_EQ(stats.facts_extracted, 2u);
  EXPECT_EQ(stats.facts_rejected_ungrounded, 1u);
  // Ids count the minted facts only, from the first turn's second.
  const std::int64_t secs = 1704067200 + 100;
  EXPECT_EQ(f.content_of("compacted:conv:" + std::to_string(secs) + ":0"), "Alice approved Q3");
  EXPECT_EQ(f.content_of("compacted:conv:" + std::to_string(secs) + ":1"), "Alice confirmed Q3");
  EXPECT_THAT(f.summaries(), ::testing::ElementsAre("S"));
  EXPECT_EQ(f.m->nodes_of_layer(3).size(), 2u);  // the summary and the kept recent turn
  const auto refused = capture->find_event("refusing to mint a durable fact that the summarized turns do not support");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field_text("fact"), "Bob approved Q3");
  EXPECT_EQ(refused->field_text("missing"), "[bob]");
  ASSERT_EQ(f.model->requests.size(), 1u);
  EXPECT_EQ(f.model->requests[0].prompt,
            build_chunk_prompt({"Alice talked about Q3" + kPad, "Alice liked the Q3 numbers"}));
  EXPECT_DOUBLE_EQ(f.model->requests[0].params.temperature, 0.2);
  EXPECT_EQ(f.model->requests[0].params.max_tokens.value, 1024u);
  EXPECT_EQ(capture->find_event("conversation compaction completed")->field_text("layer"), "semantic");
}

TEST(Compaction, AfterATrimTheLessImportantHalfIsCompacted) {
  // The turns weigh 49 + 46 + 43 + 1 = 139 tokens. Dropping the covered one leaves 96, still above
  // 48, so the run goes on to rank the two turns that are neither dropped nor recent, and half of
  // two is one.
  Fixture f(60);
  const std::string covered = "Carol covers it" + kPad;
  const NodeIndex fact = f.m->ingest_fact(fact_input("f1", "c", covered));
  f.m->embeddings()[fact] = {1.0f, 0.0f};
  f.model->vectors[covered] = {1.0f, 0.0f};
  const std::string low = "we decided the budget plan" + kPad;              // 0.45
  const std::string high = "we decided the budget plan and deadline" + kPad;  // 0.6
  f.add_turn(1, high);
  f.add_turn(2, low);
  f.add_turn(3, covered);
  f.add_turn(4, "ok");
  f.model->replies = {std::nullopt};  // the model fails: a one-turn chunk is its own summary
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats.redundant_dropped, 1u);
  EXPECT_EQ(stats.turns_summarized, 1u);
  // The summary is the turn's text unchanged, trailing spaces included.
  EXPECT_THAT(f.summaries(), ::testing::ElementsAre(low));
  std::vector<std::string> turns;
  for (const auto& [i, n] : f.m->nodes_of_layer(3)) {
    if (n->kind == NodeKind::ConversationTurn) turns.push_back(n->content);
  }
  EXPECT_THAT(turns, ::testing::UnorderedElementsAre(high, "ok"));
}

TEST(Compaction, ImportantTurnsWithoutATrimAreLeftAlone) {
  Fixture f(60, 10.0, false);
  f.add_turn(1, "we decided the budget plan" + kPad);
  f.add_turn(2, "ok");
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_EQ(stats.tokens_after, stats.tokens_before);
}

TEST(Compaction, HighPressurePromotesEverySummaryWithoutAModel) {
  Fixture f(60, 0.8, false);
  // The turns alone weigh 42 + 2 + 1 = 45 tokens, below the limit of 48. The 14 of this older
  // summary bring the total to 59, so summaries count towards the pressure too.
  MemoryNode old = node_of(NodeKind::ConversationSummary, "summary", "The Alpha launch budget plan is confirmed for Monday. Fine.", 3);
  old.timestamp = at(0);
  f.m->insert_node(old);
  f.add_turn(10, "Dana talked" + kPad);
  f.add_turn(11, "Dana again");
  f.add_turn(12, "ok");
  const CompactionStats stats = run(f.m->compact_conversation());
  EXPECT_EQ(stats.summaries_created, 1u);
  // Both the older summary and the one created in this run are promoted. Promotion replaces them
  // with facts, so no summary remains.
  EXPECT_EQ(stats.summaries_promoted, 2u);
  EXPECT_TRUE(f.summaries().empty());
  // Promoted facts take their id from the clock's current second, unlike facts minted from a
  // chunk, which use the second of its first turn. "Fine." yields no fact.
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(f.clock.system_now().time_since_epoch()).count();
  EXPECT_EQ(f.content_of("compacted:summary:" + std::to_string(now) + ":0"), "The Alpha launch budget plan is confirmed for Monday.");
}

TEST(Compaction, TheConsolidationPassReportsItsCounts) {
  // 45 + 44 + 42 + 1 = 132 tokens are well over the limit of 48. Without a model the three older
  // turns form one chunk, and its summary and facts are extracted from the text itself.
  Fixture f(60, 10.0, false);
  f.add_turn(1, "Erin talked about Q3" + kPad);
  f.add_turn(2, "Erin confirmed it" + kPad);
  f.add_turn(3, "Erin again" + kPad);
  f.add_turn(4, "ok");
  const MaintenanceReport report = run(f.m->consolidate());
  EXPECT_EQ(report.turns_compacted, 3u);
  EXPECT_EQ(report.summaries_created, 1u);
  EXPECT_EQ(report.conv_facts_extracted, 1u);  // "Erin confirmed it." from the middle turn
  EXPECT_EQ(report.total_nodes, 3u);           // the summary, the fact and the recent turn
  EXPECT_TRUE(report.domains_evolved.empty());
}

}  // namespace
}  // namespace kiv::memgine
