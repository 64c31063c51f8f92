// Fact ingestion: unique ids, classification, indexing, links and supersession.
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/memgine/memgine.hpp"

namespace kiv::memgine {
namespace {

constexpr std::string_view kIngestTarget = "kiv_memgine::engine";

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += ids[i];
  }
  out += "]";
  return out;
}

}  // namespace

std::string Memgine::unique_fact_id(const std::string& fact_id) {
  std::uint64_t& count = fact_id_counts_[fact_id];
  ++count;
  std::string id = count == 1 ? fact_id : fmt::format("{}-{}", fact_id, count);
  // A made id may already name a live node (a caller's own "x-2" after two facts "x", or the
  // other way round): counting on keeps supersession by id pointed at the one fact it names.
  while (id_index_.contains(id)) {
    ++count;
    id = fmt::format("{}-{}", fact_id, count);
  }
  return id;
}

NodeIndex Memgine::ingest_fact(FactInput fact) {
  // The span's fields are formatted only when someone collects them.
  const bool traced = base::diag::current_collector() != nullptr;
  const std::string ts_text = traced ? json::format_rfc3339(fact.ts) : std::string();
  const std::string depends_text = traced ? join_ids(fact.depends_on) : std::string();
  base::diag::Span span(kIngestTarget, "memgine.ingest_fact",
                        {{"_source_type", fact.source_type},
                         {"authority", fact.authority},
                         {"ts", ts_text},
                         {"scope", fact.scope},
                         {"supersedes", fact.supersedes ? std::string_view(*fact.supersedes) : std::string_view()},
                         {"depends_on", depends_text},
                         {"is_constraint", fact.is_constraint},
                         {"fact_id", fact.fact_id},
                         {"key", fact.key}});

  MemoryNode node;
  node.id = unique_fact_id(fact.fact_id);
  node.content_kind = detect_content_kind(fact.content);
  node.key = fact.key;
  node.content = std::move(fact.content);
  node.scope = std::move(fact.scope);
  node.authority = std::move(fact.authority);
  node.timestamp = fact.ts;
  node.is_constraint = fact.is_constraint;
  node.kind = NodeKind::Fact;
  node.layer = 2;
  const std::string new_id = *node.id;
  const NodeIndex added = insert_node(std::move(node));

  queue_pending_embedding(added);

  for (const std::string& dependency : fact.depends_on) {
    if (auto found = lookup_node_by_id(dependency)) add_edge(added, found->first, EdgeKind::DependsOn, 1.0f);
  }

  // The live facts with the same key are exactly the entries of its key list that are facts of
  // the knowledge list, in the same order; the key list saves a walk over every live fact.
  auto is_live_fact = [&](NodeIndex i) {
    const MemoryNode* n = graph_.find(i);
    return n != nullptr && n->kind == NodeKind::Fact && layer_list_of(n->layer) == 1;
  };
  // A RelatedTo edge to each of them, read from the key's group: the knowledge-list nodes of the
  // key, linkable while they are facts.
  graph_.link_key_group(added, MemoryEdge{EdgeKind::RelatedTo, 0.5f, now()});

  if (fact.supersedes) {
    const std::string& s = *fact.supersedes;
    std::optional<std::string> target;
    if (lookup_node_by_id(s)) {
      target = s;
    } else if (auto by_key = key_index_.find(s); by_key != key_index_.end()) {
      for (const NodeIndex candidate : by_key->second) {
        if (!is_live_fact(candidate)) continue;
        target = graph_.node(candidate).id;  // none when that first fact has no id
        break;
      }
    }
    if (target) {
      for (const NodeIndex touched : supersede_fact_by_id(added, *target)) {
        const MemoryNode* n = graph_.find(touched);
        if (n != nullptr && n->id && *n->id != new_id) outdated_ids_.insert(*n->id);
      }
    }
  }
  return added;
}

}  // namespace kiv::memgine
