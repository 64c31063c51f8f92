// The embedding queue with scripted embedders, and the store attached to an engine runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/events.hpp"
#include "memgine_fixture.hpp"

namespace kiv::memgine {
namespace embedding_test {

using namespace fixture;
using ::testing::ElementsAre;
using kiv::testing::run;

// Without an embedder the queue stays empty whichever way a node might enter it: ingest_fact
// leaves nothing there, and neither does the direct call after it. embed_pending then has no work
// and reports 0.
TEST(EmbeddingQueue, NothingIsQueuedOrEmbeddedWithoutAnEmbedder) {
  auto m = make_memgine();
  const NodeIndex n = m->ingest_fact(fact_input("a", "k", "v"));
  m->queue_pending_embedding(n);
  EXPECT_TRUE(m->pending_embeddings().empty());
  EXPECT_EQ(run(m->embed_pending()), 0u);
}

// Walks one queue through four embedder calls: a failure that is swallowed, a success, an
// exception that gets out, and a retry. In both bad cases the nodes must still be queued
// afterwards, or their vectors would be lost.
TEST(EmbeddingQueue, FailingThenRecoveringEmbedder) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  auto m = make_memgine();
  auto embedder = std::make_shared<ScriptedEmbedder>();
  // One step is played for each embedder call: the first fails, the second answers normally.
  // Failed calls are recorded in calls too, so the successful batch is found at calls[1].
  embedder->steps = {{.fail = true}, {}};
  m->set_embedder(embedder);
  const NodeIndex a = m->ingest_fact(fact_input("a", "ka", "alpha"));
  const NodeIndex b = m->ingest_fact(fact_input("b", "kb", "beta"));

  // The failure is not thrown to the caller, who sees only a count of 0. The warning checked below
  // is what tells it apart from an empty queue.
  EXPECT_EQ(run(m->embed_pending()), 0u);
  EXPECT_THAT(m->pending_embeddings(), ElementsAre(a, b)) << "the work goes back on the queue";
  EXPECT_TRUE(m->embeddings().empty());
  const auto warning = capture->find_event("embed_pending failed, nodes re-queued");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, base::diag::Level::warn);
  EXPECT_EQ(warning->target, "kiv_memgine::engine");
  EXPECT_EQ(warning->field_text("error"), "inference failed: embedding service down");
  EXPECT_EQ(warning->field_text("nodes_requeued"), "2");

  // Both nodes go out in one call, in the order they were ingested, each as "key: content".
  EXPECT_EQ(run(m->embed_pending()), 2u);
  EXPECT_THAT(embedder->calls[1], ElementsAre("ka: alpha", "kb: beta"));
  EXPECT_EQ(m->embeddings().at(a), (std::vector<float>{9.0f, 1.0f}));
  EXPECT_TRUE(m->pending_embeddings().empty());
  // Anything else thrown by the embedder reaches the caller, and the queue keeps its work.
  const NodeIndex c = m->ingest_fact(fact_input("c", "kc", "gamma"));
  embedder->steps.push_back({.abort = true});
  EXPECT_THROW(run(m->embed_pending()), std::runtime_error);
  EXPECT_THAT(m->pending_embeddings(), ElementsAre(c));
  // The script has no step left here, and the embedder answers normally, so the kept node c gets
  // its vector without being queued again.
  EXPECT_EQ(run(m->embed_pending()), 1u);
  // Embedded nodes are never sent again.
  m->queue_pending_embedding(a);
  EXPECT_EQ(run(m->embed_pending()), 0u);
  // Four calls: the failure, the batch of a and b, the abort and the retry of c. Since a already
  // has a vector, the last embed_pending does not call the embedder at all.
  EXPECT_EQ(embedder->calls.size(), 4u);
}

TEST(EmbeddingQueue, ShortAnswersDuplicatesAndRemovedNodes) {
  auto m = make_memgine();
  auto embedder = std::make_shared<ScriptedEmbedder>();
  // The first answer holds one vector although two texts are sent. It belongs to the first text,
  // so a gets it and b goes without.
  embedder->steps = {{.count = 1}};
  m->set_embedder(embedder);
  const NodeIndex a = m->ingest_fact(fact_input("a", "k", "1"));
  const NodeIndex b = m->ingest_fact(fact_input("b", "k", "2"));
  // The result counts the vectors received, here 1, and not the two nodes taken off the queue.
  EXPECT_EQ(run(m->embed_pending()), 1u);
  EXPECT_TRUE(m->embeddings().contains(a));
  EXPECT_FALSE(m->embeddings().contains(b));
  EXPECT_TRUE(m->pending_embeddings().empty()) << "nodes left without a vector are not queued again";

  // Queued twice before its first vector: two items. A removed node is skipped.
  const NodeIndex c = m->ingest_fact(fact_input("c", "k", "3"));
  // b still has no vector, so it is accepted again, and the queue does not fold the repeat. The
  // batch is "k: 2" twice and the count is 2, although both answers belong to the same node.
  m->queue_pending_embedding(b);
  m->queue_pending_embedding(b);
  m->remove_node(c);
  EXPECT_EQ(run(m->embed_pending()), 2u);
  EXPECT_THAT(embedder->calls[1], ElementsAre("k: 2", "k: 2"));
}

// The engine side: the store in the runtime's memory slot, "memory.consolidate" through a run.
TEST(AttachedToTheEngine, ConsolidationRunsUnderTheEngineLock) {
  // The collector has to be in place before the run, because the span is looked up in it
  // afterwards.
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  auto memgine = std::make_shared<Memgine>(kiv::testing::memgine_settings());
  auto embedder = std::make_shared<ScriptedEmbedder>();
  memgine->set_embedder(embedder);
  // Already due when consolidation runs, so it is the one node counted under expired_pruned. It
  // shares no key or edge with the three facts below.
  MemoryNode expired = fact("old", "expired long ago");
  expired.expires_at = at(0);
  memgine->insert_node(expired);
  memgine->ingest_fact(fact_input("a", "k", "v1"));
  // The three facts form a chain, c over b over a. Only c stays live, b is one step away from it
  // and a two steps, which decides below what is collected.
  FactInput newer = fact_input("b", "k", "v2");
  newer.supersedes = "a";
  memgine->ingest_fact(newer);
  FactInput newest = fact_input("c", "k", "v3");
  newest.supersedes = "b";
  memgine->ingest_fact(newest);

  auto runtime = engine::new_runtime();
  // The test keeps its own pointer to the store it shares with the runtime, so it can ask the same
  // store for its context after the run.
  runtime->attachments.memory_engine = engine::share_memory_engine(memgine);
  run(engine::register_tool_schema(*runtime, ir::tool_schema_named("memory.consolidate")));
  const auto proposal = json::read<ir::ActionProposal>(
      R"({"id":"p1","actions":[{"id":"c1","type":"tool_call","tool":"memory.consolidate"}]})");
  const ir::ProposalResult result = run(engine::proposal_run_entry(*runtime, proposal));

  ASSERT_EQ(result.results.size(), 1u);
  const ir::ActionResult& action = result.results[0];
  ASSERT_TRUE(action.output) << action.error.value_or("");
  // The whole report is compared, so the fields not set here must come out as zero or empty. The
  // numbers also depend on the order of steps: expiry and collection come before embedding,
  // otherwise a would be sent as well, and the totals are taken at the end.
  MaintenanceReport expected;
  expected.expired_pruned = 1;
  expected.superseded_gc = 1;  // a; b stays while c is active
  expected.nodes_embedded = 2;  // b and c: a went with the collection
  expected.total_nodes = 2;
  expected.total_edges = 2;  // c -> b: related and supersedes
  expected.embedding_coverage = 2.0;  // b still has its vector; one live fact
  EXPECT_EQ(*action.output, maintenance_report_to_value(expected));
  // One call with the two remaining facts; "k: v1" is missing because a was collected while its
  // text was still waiting.
  EXPECT_THAT(embedder->calls, ElementsAre(ElementsAre("k: v2", "k: v3")));
  // The run also leaves one event in the runtime, and its number must agree with the report.
  const auto consolidated = kiv::testing::events_of_kind(*runtime, "consolidated");
  ASSERT_EQ(consolidated.size(), 1u);
  EXPECT_EQ(json::Value(consolidated[0].data)["nodes_embedded"], json::Value(2));
  const auto span = capture->find_span("memgine.consolidate");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "kiv_memgine::engine");
  EXPECT_TRUE(span->closed);

  // The context shows the current fact and its outdated predecessor.
  EXPECT_EQ(run(memgine->build_full_context("anything")),
            "## Current Facts\n- [c] [usr] k: v3 (changed from: v2)\n\n## Outdated\n⚠️ OUTDATED [b]: v2 — may no longer be accurate");
}

}  // namespace
}  // namespace kiv::memgine
