// Graph expansion: personalized PageRank from seed nodes over the whole memory graph.
#include <algorithm>
#include <cmath>
#include <set>

#include "kiv/memgine/memgine.hpp"
#include "ranking.hpp"

namespace kiv::memgine {
namespace {

constexpr int kMaxIterations = 30;
constexpr float kEpsilon = 1e-6f;
constexpr float kSeedCap = 0.4f;

// The factor of an edge kind (by value, 0 to 8) and whether the kind is also walked backwards.
struct KindFactor {
  float factor;
  bool backward;
};
constexpr KindFactor kFactors[9] = {
    {0.3f, false},  // Supersedes
    {0.8f, true},   // DependsOn
    {0.6f, true},   // RelatedTo
    {0.9f, true},   // HasTrigger
    {0.5f, false},  // Next
    {0.85f, true},  // kind 5
    {0.9f, true},   // kind 6
    {0.4f, true},   // kind 7
    {0.85f, false}, // DerivedFrom
};

KindFactor factor_of(EdgeKind kind) noexcept {
  const auto k = static_cast<std::size_t>(kind);
  return k < 9 ? kFactors[k] : KindFactor{0.0f, false};
}

}  // namespace

std::vector<ExpandedNode> Memgine::expand_via_graph(std::span<const NodeIndex> seeds,
                                                    std::optional<std::span<const float>> seed_weights,
                                                    std::size_t limit, bool partition_filter,
                                                    float damping) const {
  if (seeds.empty()) return {};

  // Candidates: every occupied slot, ascending; `position` maps a slot to its candidate number.
  std::vector<NodeIndex> candidates;
  std::vector<std::uint32_t> position(graph_.node_bound(), kNoSlot);
  for (NodeIndex i = 0; i < graph_.node_bound(); ++i) {
    if (graph_.contains(i)) {
      position[i] = static_cast<std::uint32_t>(candidates.size());
      candidates.push_back(i);
    }
  }
  const std::size_t n = candidates.size();
  if (n == 0) return {};

  std::vector<float> p(n, 0.0f);
  float total = 0.0f;
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    if (seeds[s] >= position.size() || position[seeds[s]] == kNoSlot) continue;
    const float w = seed_weights && s < seed_weights->size() ? (*seed_weights)[s] : 1.0f;
    p[position[seeds[s]]] = w;
    total += w;
  }
  if (total > 0.0f) {
    for (float& v : p) v /= total;
  }
  bool capped = false;
  for (float& v : p) {
    if (v > kSeedCap) {
      v = kSeedCap;
      capped = true;
    }
  }
  if (capped) {
    float sum = 0.0f;
    for (const float v : p) sum += v;
    if (sum > 0.0f) {
      for (float& v : p) v /= sum;
    }
  }

  // One pass over the edge lists makes a compact copy of every transfer: per candidate, in the
  // order the walk adds them (outgoing edges newest first, then the incoming edges walked
  // backwards, newest first), the candidate it reaches and its transfer weight. The iterations
  // then read contiguous arrays; the float operations and their order are those of the walk.
  std::vector<std::uint32_t> first(n + 1, 0);
  std::vector<std::uint32_t> reach;
  std::vector<float> transfer;
  reach.reserve(graph_.edge_count() * 2);
  transfer.reserve(graph_.edge_count() * 2);
  std::vector<float> out_weight(n, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    const NodeIndex node = candidates[j];
    float w = 0.0f;
    for (EdgeIndex e = graph_.first_outgoing(node); e != kNoSlot; e = graph_.next_outgoing(e)) {
      const MemoryEdge& edge = graph_.edge(e);
      const float t = edge.weight * factor_of(edge.kind).factor;
      reach.push_back(position[graph_.edge_target(e)]);
      transfer.push_back(t);
      w += t;
    }
    for (EdgeIndex e = graph_.first_incoming(node); e != kNoSlot; e = graph_.next_incoming(e)) {
      const MemoryEdge& edge = graph_.edge(e);
      const KindFactor f = factor_of(edge.kind);
      if (!f.backward) continue;
      const float t = edge.weight * f.factor;
      reach.push_back(position[graph_.edge_source(e)]);
      transfer.push_back(t);
      w += t;
    }
    out_weight[j] = w;
    first[j + 1] = static_cast<std::uint32_t>(reach.size());
  }

  std::vector<float> r = p;
  std::vector<float> next(n, 0.0f);
  const float teleport = 1.0f - damping;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    for (std::size_t j = 0; j < n; ++j) next[j] = teleport * p[j];
    for (std::size_t j = 0; j < n; ++j) {
      if (r[j] < kEpsilon || out_weight[j] == 0.0f) continue;
      const float share = damping * r[j];
      for (std::uint32_t k = first[j]; k < first[j + 1]; ++k) next[reach[k]] += transfer[k] * share / out_weight[j];
    }
    float delta = 0.0f;
    for (std::size_t j = 0; j < n; ++j) delta += std::fabs(r[j] - next[j]);
    std::swap(r, next);
    if (delta < kEpsilon) break;
  }

  std::vector<ExpandedNode> results;
  for (std::size_t j = 0; j < n; ++j) {
    if (!is_inactive(graph_.node(candidates[j]).kind) && r[j] >= kEpsilon) results.push_back({candidates[j], r[j]});
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const ExpandedNode& a, const ExpandedNode& b) { return ranks_before(a.score, b.score); });

  if (partition_filter && !partition_of_.empty()) {
    // A node without an entry, or whose entry lacks its first text, has the absent value.
    auto partition_value = [&](NodeIndex node) -> std::optional<std::string> {
      auto it = partition_of_.find(node);
      return it == partition_of_.end() ? std::nullopt : it->second.first;
    };
    std::set<std::optional<std::string>> allowed;
    for (const NodeIndex seed : seeds) allowed.insert(partition_value(seed));
    std::erase_if(results, [&](const ExpandedNode& e) { return !allowed.contains(partition_value(e.index)); });
  }
  if (results.size() > limit) results.resize(limit);
  return results;
}

}  // namespace kiv::memgine
