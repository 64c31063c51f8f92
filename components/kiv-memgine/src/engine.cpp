// The embedding queue and the engine's view of the store: the consolidation pass and the context.
#include <fmt/format.h>

#include <optional>

#include "kiv/base/diag.hpp"
#include "kiv/memgine/memgine.hpp"

namespace kiv::memgine {
namespace {

constexpr std::string_view kEngineTarget = "kiv_memgine::engine";

}  // namespace

boost::asio::awaitable<std::size_t> Memgine::embed_pending() {
  std::vector<NodeIndex> taken = std::exchange(pending_embeddings_, {});
  if (taken.empty() || !embedder_) co_return 0;

  std::vector<NodeIndex> work;
  std::vector<std::string> texts;
  for (const NodeIndex index : taken) {
    if (embeddings_.contains(index)) continue;
    const MemoryNode* node = graph_.find(index);
    if (node == nullptr) continue;
    work.push_back(index);
    texts.push_back(fmt::format("{}: {}", node->key, node->content));
  }
  if (work.empty()) co_return 0;

  const std::shared_ptr<FactEmbedder> embedder = embedder_;  // kept for the whole call
  std::vector<std::vector<float>> vectors;
  std::optional<std::string> error;
  try {
    vectors = co_await embedder->embed_batch(texts);
  } catch (const inference::InferenceError& e) {
    error = e.display();
  } catch (...) {
    // Not an embedding failure (a cancellation, a broken embedder): it goes on to the caller,
    // and the queue keeps its work.
    pending_embeddings_.insert(pending_embeddings_.end(), work.begin(), work.end());
    throw;
  }
  if (error) {
    pending_embeddings_.insert(pending_embeddings_.end(), work.begin(), work.end());
    base::diag::warn(kEngineTarget, "embed_pending failed, nodes re-queued",
                     {{"error", *error}, {"nodes_requeued", work.size()}});
    co_return 0;
  }
  const std::size_t pairs = std::min(work.size(), vectors.size());
  for (std::size_t i = 0; i < pairs; ++i) embeddings_.insert_or_assign(work[i], std::move(vectors[i]));
  co_return pairs;
}

boost::asio::awaitable<MaintenanceReport> Memgine::consolidate() {
  const base::diag::Span span(base::diag::Span::Detached{}, kEngineTarget, "memgine.consolidate");
  MaintenanceReport report;

  const std::size_t before = graph_.node_count();
  prune_expired_nodes(now());
  report.expired_pruned = before - graph_.node_count();
  report.superseded_gc = gc_superseded_nodes(1);

  const CompactionStats compaction = co_await compact_conversation();
  report.turns_compacted = compaction.turns_summarized;
  report.summaries_created = compaction.summaries_created;
  report.conv_facts_extracted = compaction.facts_extracted;

  // Vectors whose slot is vacant. Every removal drops its node's vector, so only vectors stored
  // from outside for vacant slots are found here.
  std::vector<NodeIndex> stale;
  for (const auto& [index, vector] : embeddings_) {
    if (!graph_.contains(index)) stale.push_back(index);
  }
  for (const NodeIndex index : stale) embeddings_.erase(index);
  report.stale_embeddings_removed = stale.size();

  report.nodes_embedded = co_await embed_pending();

  // Domain evolution of every tenant's failing domains. The pass has no failure events to show,
  // so no model is asked and nothing is reset; a domain is listed (without its tenant) only when
  // its evolution proposed skills.
  for (ScopeKey& key : domains_below(settings_.success_rate_threshold, true)) {
    std::optional<std::string> tenant = std::move(key.tenant);
    std::string domain = key.domain;
    std::vector<engine::SkillTraceEvent> no_failures;
    const std::vector<DistilledSkill> proposed =
        co_await evolve_domain_skills(std::move(tenant), std::move(domain), std::move(no_failures));
    if (!proposed.empty()) report.domains_evolved.push_back(std::move(key.domain));
  }

  GateResult gate = run_skill_promotion_gate();
  report.candidates_promoted = std::move(gate.promoted);
  report.candidates_rejected = std::move(gate.rejected);
  report.total_nodes = graph_.node_count();
  report.total_edges = graph_.edge_count();
  report.embedding_coverage = embedding_coverage();
  co_return report;
}

boost::asio::awaitable<json::Value> Memgine::run_consolidation() {
  co_return maintenance_report_to_value(co_await consolidate());
}

boost::asio::awaitable<std::string> Memgine::build_full_context(std::string_view query) {
  LayeredContext built = co_await build_context_with_mode(std::string(query), std::nullopt, ContextMode::Full,
                                                          std::nullopt, false);
  co_return std::move(built.text);
}

}  // namespace kiv::memgine
