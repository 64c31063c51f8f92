// Conversation compaction: trim covered turns, summarise unimportant ones, promote summaries.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kiv/base/diag.hpp"
#include "kiv/memgine/compaction_text.hpp"
#include "kiv/memgine/memgine.hpp"

namespace kiv::memgine {
namespace {

// Passed as the target of the debug and trace events in this namespace; the closing event of a
// compaction goes out under a target of its own.
constexpr std::string_view kCompactionTarget = "memgine.compaction";
// A strict lower bound: find_covering_fact wants a similarity above it and also no missing key
// term, so closeness alone does not drop a turn.
constexpr float kCoveringSimilarity = 0.85f;
// Turns that score below this are summarised. One decision keyword and a digit give 0.15 + 0.1 =
// 0.25 and go; two keywords give 0.30, which is not below the cutoff, and stay.
constexpr float kImportanceCutoff = 0.3f;
// The share of tokens_before that dropping covered turns must save before the compaction may stop
// without summarising.
constexpr double kMinimumTrimSaving = 0.2;
constexpr float kChunkSimilarity = 0.65f;

// Compares b with the room left above a, so the test itself cannot overflow; a sum past the range
// stays at the largest value instead of wrapping to a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Uses floor rather than a cast so that times before the epoch also round to the earlier second:
// -0.5 s gives -1, not 0.
std::int64_t unix_seconds(DateTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Shared by the chunk prompt and the summary merge prompt, so a change to these sampling values
// affects both.
inference::GenerateRequest compaction_request(std::string prompt) {
  inference::GenerateRequest request;
  request.prompt = std::move(prompt);
  request.params.temperature = 0.2;
  request.params.top_p = 0.9;
  request.params.max_tokens = {1024, true};
  return request;
}

// Reports each ungrounded fact with `message`, at debug (the compaction leaves it out and counts
// it in its closing event); answers how many there were.
std::size_t report_ungrounded(const std::vector<std::pair<std::string, std::vector<std::string>>>& ungrounded,
                              std::string_view message);

// Gives "[a, b]" for two items and "[]" for none.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "]";
}

std::size_t report_ungrounded(const std::vector<std::pair<std::string, std::vector<std::string>>>& ungrounded,
                              std::string_view message) {
  for (const auto& [text, missing] : ungrounded) {
    base::diag::debug(kCompactionTarget, message, {{"fact", text}, {"missing", list_text(missing)}});
  }
  return ungrounded.size();
}

}  // namespace

// Both exits of compact_conversation that changed turns end here, with `layer` telling them apart:
// "trim" or "semantic". Stays silent when no turn was summarised or dropped and no fact was
// refused.
void log_compaction_completed(const CompactionStats& s, std::string_view layer) {
  if (s.turns_summarized == 0 && s.redundant_dropped == 0 && s.facts_rejected_ungrounded == 0) return;
  // Tokens after over tokens before, so smaller means more was saved: 400 of 1000 gives "0.40".
  // Nothing before gives "1.00" and avoids dividing by zero.
  const std::string ratio =
      s.tokens_before == 0
          ? std::string("1.00")
          : fmt::format("{:.2f}", static_cast<double>(s.tokens_after) / static_cast<double>(s.tokens_before));
  base::diag::info("kiv_memgine::compaction", "conversation compaction completed",
                   {{"layer", layer},
                    {"tokens_before", s.tokens_before},
                    {"tokens_after", s.tokens_after},
                    {"turns_summarized", s.turns_summarized},
                    {"summaries_created", s.summaries_created},
                    {"facts_extracted", s.facts_extracted},
                    {"summaries_promoted", s.summaries_promoted},
                    {"redundant_dropped", s.redundant_dropped},
                    {"facts_rejected_ungrounded", s.facts_rejected_ungrounded},
                    {"compression_ratio", ratio}});
}

// Runs in stages: measure the pressure on the conversation budget, drop old turns that a live fact
// already covers, summarise the unimportant ones in chunks, then turn summaries into facts when
// the pressure was high enough. It may return after the measurement or after the drop. The
// coroutine suspends at each co_await, so nodes are looked up again by index afterwards instead of
// being held by reference.
boost::asio::awaitable<CompactionStats> Memgine::compact_conversation() {
  CompactionStats stats;
  // A share of 0.2 of a total of 8000 gives a budget of 1600 tokens.
  const double product = settings_.conversation_share * static_cast<double>(settings_.default_total_budget);
  std::uint64_t budget = 0;
  if (product > 0.0) {
    // The constant is 2^64. Converting a double at or above it to a 64-bit integer is undefined,
    // so such a product is clamped first.
    budget = product >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(product);
  }
  // The budget is a divisor from here on, so zero must leave now. A negative, zero or NaN product
  // ends here too, since it fails the test above.
  if (budget == 0) co_return stats;

  // Reads the layer index afresh on every call, so the token counts taken after a removal or an
  // insertion see the new state. Indices whose node is gone are skipped.
  auto conversation_nodes = [this] {
    std::vector<NodeIndex> out;
    for (const NodeIndex i : layer_index_[2]) {
      const MemoryNode* n = graph_.find(i);
      if (n != nullptr && is_conversation(n->kind)) out.push_back(i);
    }
    return out;
  };
  // Counts turns and summaries alike, whatever is_conversation accepts, so a new summary counts
  // against what its turns saved.
  auto conversation_tokens = [&] {
    std::uint64_t total = 0;
    for (const NodeIndex i : conversation_nodes()) total = saturating_add(total, estimate_tokens(graph_.node(i)));
    return total;
  };
  // Ingests every key fact that is not ungrounded as "{prefix}:{n}", n counting the minted ones.
  auto mint_facts = [&](const std::vector<std::string>& key_facts,
                        const std::vector<std::pair<std::string, std::vector<std::string>>>& ungrounded,
                        const std::string& prefix, DateTime minted_at) {
    // Advances for minted facts alone, so the ids have no gaps: of three facts with the second
    // refused, the others become ":0" and ":1".
    std::uint64_t minted = 0;
    for (const std::string& text : key_facts) {
      // Refused facts are matched by their whole text, so a repeat of a refused text is skipped as
      // well.
      if (std::any_of(ungrounded.begin(), ungrounded.end(), [&](const auto& u) { return u.first == text; })) continue;
      FactInput in;
      in.fact_id = fmt::format("{}:{}", prefix, minted++);
      in.key = "conversation_extract";
      in.content = text;
      in.source_type = "compaction";
      in.authority = "derived";
      in.ts = minted_at;
      in.scope = "global";
      ingest_fact(std::move(in));
      ++stats.facts_extracted;
    }
  };
  // Reaching the threshold exactly counts as over, the same rule as the pressure test below.
  auto over = [&](std::uint64_t tokens) {
    return static_cast<double>(tokens) / static_cast<double>(budget) >= settings_.compaction_threshold;
  };

  std::vector<NodeIndex> order = conversation_nodes();
  // Oldest first, because the walk below spares the tail of this list. The sort is stable, so
  // turns with equal times keep their order in the layer.
  std::stable_sort(order.begin(), order.end(), [this](NodeIndex a, NodeIndex b) {
    const auto& ta = graph_.node(a).timestamp;
    const auto& tb = graph_.node(b).timestamp;
    // A node without a time counts as older than one with a time. Two without a time compare as
    // equal, which the sort needs for a consistent order.
    if (!ta || !tb) return !ta && tb.has_value();
    return *ta < *tb;
  });
  stats.tokens_before = conversation_tokens();
  const double pressure = static_cast<double>(stats.tokens_before) / static_cast<double>(budget);
  // Written as a negated >= so that a threshold that is not a number also ends the compaction
  // here.
  if (!(pressure >= settings_.compaction_threshold)) {
    stats.tokens_after = stats.tokens_before;
    co_return stats;
  }

  // Vectors come first because the covering test gives up without them and the chunking groups by
  // them. Only turns that have none yet are queued, and nothing is awaited if none was.
  if (embedder_) {
    bool queued = false;
    for (const NodeIndex i : order) {
      if (!embeddings_.contains(i)) {
        pending_embeddings_.push_back(i);
        queued = true;
      }
    }
    if (queued) co_await embed_pending();
  }

  // The facts and their vectors, copied: the walk below removes nothing until it is done.
  std::vector<std::pair<std::string, std::optional<std::vector<float>>>> fact_copies;
  // Facts without a vector are copied too, but find_covering_fact passes over them.
  for (const auto& [index, node] : live_facts()) {
    auto e = embeddings_.find(index);
    fact_copies.emplace_back(node->content,
                             e == embeddings_.end() ? std::nullopt : std::optional<std::vector<float>>(e->second));
  }
  std::vector<FactView> facts;
  facts.reserve(fact_copies.size());
  // Each view holds a pointer to a vector inside fact_copies, so that list must be complete before
  // this loop and must not change while `facts` is in use.
  for (const auto& [content, embedding] : fact_copies) facts.push_back({content, embedding ? &*embedding : nullptr});

  std::vector<NodeIndex> dropped;
  std::vector<std::pair<NodeIndex, float>> scored;
  // The newest recent_turns_kept entries are neither dropped nor summarised: with 12 entries and 5
  // kept, the oldest 7 are examined. The comparison keeps the unsigned subtraction from wrapping
  // when there are fewer.
  const std::size_t examined = order.size() > settings_.recent_turns_kept ? order.size() - settings_.recent_turns_kept : 0;
  for (std::size_t k = 0; k < examined; ++k) {
    const NodeIndex i = order[k];
    const MemoryNode& node = graph_.node(i);
    auto e = embeddings_.find(i);
    const std::vector<float>* embedding = e == embeddings_.end() ? nullptr : &e->second;
    // A covered turn is dropped without a summary, since the fact holds its key terms. It skips
    // the scoring, so `dropped` and `scored` share no node.
    if (auto covering = find_covering_fact(node.content, embedding, facts, kCoveringSimilarity)) {
      base::diag::trace(kCompactionTarget, "dropping a turn fully covered by a fact",
                        {{"covering_fact", std::string(facts[*covering].content)}});
      dropped.push_back(i);
      continue;
    }
    // Edges in both directions count, since a turn that other nodes are linked to is worth more
    // than its text alone shows.
    std::size_t edges = 0;
    for (EdgeIndex x = graph_.first_outgoing(i); x != kNoSlot; x = graph_.next_outgoing(x)) ++edges;
    for (EdgeIndex x = graph_.first_incoming(i); x != kNoSlot; x = graph_.next_incoming(x)) ++edges;
    // A text score of 0.25 with five edges becomes 0.25 + 0.5 = 0.75 and clears the cutoff; with
    // two edges the bonus is 0 and the turn is a candidate for a summary.
    scored.emplace_back(i, decision_score(node.content) + connectivity_bonus(edges));
  }

  if (!dropped.empty()) {
    stats.redundant_dropped = dropped.size();
    // Removal waits until the walk has ended, because the walk holds references to nodes and
    // follows their edges.
    remove_nodes(dropped);
    const std::uint64_t now_tokens = conversation_tokens();
    // Clamped at 0 so that a count that has not fallen cannot wrap into a huge saving.
    const std::uint64_t saved = stats.tokens_before > now_tokens ? stats.tokens_before - now_tokens : 0;
    // The trim is enough only if it brings the conversation under the threshold and saves a fifth
    // of it. With a budget of 1000, a threshold of 0.8 and 900 tokens before, 700 after passes
    // (saved 0.22), while 750 after does not (saved 0.17) and goes on to summarising.
    if (!over(now_tokens) &&
        static_cast<double>(saved) / static_cast<double>(std::max<std::uint64_t>(stats.tokens_before, 1)) >=
            kMinimumTrimSaving) {
      // This exit also skips the promotion of summaries, however high the pressure was at the
      // start.
      stats.tokens_after = now_tokens;
      log_compaction_completed(stats, "trim");
      co_return stats;
    }
  }

  std::vector<NodeIndex> candidates;
  for (const auto& [i, importance] : scored) {
    if (importance < kImportanceCutoff) candidates.push_back(i);
  }
  // With nothing below the cutoff and nothing dropped, the step is skipped and only the promotion
  // is left to consider.
  bool summarise = !(candidates.empty() && dropped.empty());
  // Covered turns were dropped, but not enough, and the rest all score at or above the cutoff. If
  // the conversation is still over the threshold, the less important half is summarised anyway.
  if (summarise && candidates.empty()) {
    if (over(conversation_tokens())) {
      std::vector<std::pair<NodeIndex, float>> by_importance = scored;
      std::stable_sort(by_importance.begin(), by_importance.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      // Rounds down: five scored turns give two candidates, and a single one gives none, which
      // turns summarising off below.
      for (std::size_t k = 0; k < scored.size() / 2; ++k) candidates.push_back(by_importance[k].first);
    }
    summarise = !candidates.empty();
  }

  if (summarise) {
    std::vector<ChunkItem> items;
    for (const NodeIndex i : candidates) {
      auto e = embeddings_.find(i);
      // Vectors are copied into the items, so the chunking does not depend on embeddings_ staying
      // unchanged.
      items.push_back({i, e == embeddings_.end() ? std::nullopt : std::optional<std::vector<float>>(e->second)});
    }
    const std::vector<std::vector<NodeIndex>> chunks = chunk_turns(items, settings_.chunk_max_turns, kChunkSimilarity);
    // Groups with no surviving member are cleared out before the loop looks for a group that
    // matches a chunk.
    std::erase_if(node_groups_, [this](const NodeGroup& g) {
      return std::none_of(g.members.begin(), g.members.end(), [this](NodeIndex m) { return graph_.contains(m); });
    });

    for (const std::vector<NodeIndex>& chunk : chunks) {
      // Takes the group out of the store. Its ready summary and key facts then stand in for a
      // model call for this chunk.
      std::optional<NodeGroup> group = remove_group_matching_nodes(chunk);
      std::vector<std::string> contents;
      std::optional<DateTime> first_time;
      bool first = true;
      for (const NodeIndex i : chunk) {
        const MemoryNode* n = graph_.find(i);
        // Earlier rounds of this loop may have suspended, so a node can be gone by the time its
        // chunk comes up.
        if (n == nullptr) continue;
        contents.push_back(n->content);
        if (first) first_time = n->timestamp;
        first = false;
      }
      if (contents.empty()) continue;
      // The time of the first node found stands for the chunk; the present is used if that node
      // has none.
      const DateTime chunk_time = first_time.value_or(now());

      CompactionResult result;
      if (group) {
        result = {group->summary, group->key_facts};
      } else if (!embedder_) {
        // Without a model the summary is cut from the turns' own sentences.
        result = summarize_turns_extractive(contents);
      } else {
        // A local owner keeps the embedder alive until the reply arrives, even if embedder_ is
        // replaced meanwhile.
        const std::shared_ptr<FactEmbedder> embedder = embedder_;
        const inference::GenerateRequest request = compaction_request(build_chunk_prompt(contents));
        std::optional<std::string> reply;
        // A failed generation is not passed on: `reply` stays empty and the extractive summary
        // takes its place, so one failure does not end the compaction.
        try {
          reply = co_await embedder->generate(request);
        } catch (const inference::InferenceError&) {
        }
        result = reply ? parse_compaction_result(*reply) : summarize_turns_extractive(contents);
      }

      if (!result.summary.empty()) {
        MemoryNode summary;
        summary.key = "summary";
        summary.content = result.summary;
        summary.scope = "global";
        summary.authority = "derived";
        // The summary takes the time of its turns, not of the compaction, so it sorts where they
        // stood.
        summary.timestamp = chunk_time;
        summary.kind = NodeKind::ConversationSummary;
        summary.content_kind = ContentKind::Prose;
        summary.layer = 3;
        // Only queued here; the embed_pending call after the loop handles the new summaries
        // together.
        queue_pending_embedding(insert_node(std::move(summary)));
        ++stats.summaries_created;
      }
      // The check runs for all three sources of a result, a stored group's facts included, against
      // the text of the turns themselves.
      const auto ungrounded = find_ungrounded_facts(result.key_facts, contents);
      stats.facts_rejected_ungrounded += report_ungrounded(
          ungrounded, "refusing to mint a durable fact that the summarized turns do not support");
      const DateTime minted_at = now();
      // A chunk time of 1000 seconds gives ids such as "compacted:conv:1000:0", while the facts'
      // own time is the moment of minting.
      mint_facts(result.key_facts, ungrounded, fmt::format("compacted:conv:{}", unix_seconds(chunk_time)), minted_at);
      stats.turns_summarized += chunk.size();
    }
    // The turns go only after every chunk has been handled, because their contents are read inside
    // the loop.
    remove_nodes(candidates);
  }

  if (embedder_) co_await embed_pending();
  // Uses the pressure measured at the start, not what is left now, so a single run can both write
  // summaries and promote them.
  if (pressure >= settings_.summary_promotion_threshold) {
    std::vector<NodeIndex> summaries;
    std::vector<std::string> contents;
    for (const NodeIndex i : layer_index_[2]) {
      const MemoryNode* n = graph_.find(i);
      if (n == nullptr || n->kind != NodeKind::ConversationSummary) continue;
      summaries.push_back(i);
      contents.push_back(n->content);
    }
    if (!summaries.empty()) {
      // Empty means that no reply came, which is different from a reply with no facts: the first
      // falls back to sentence extraction below, the second stands as it is.
      std::optional<std::vector<std::string>> key_facts;
      if (embedder_) {
        const std::shared_ptr<FactEmbedder> embedder = embedder_;
        const inference::GenerateRequest request = compaction_request(build_summary_merge_prompt(contents));
        try {
          const std::string reply = co_await embedder->generate(request);
          // The merged summary in the reply is not used; the facts take the place of the
          // summaries.
          key_facts = parse_compaction_result(reply).key_facts;
        } catch (const inference::InferenceError&) {
        }
      }
      if (!key_facts) {
        key_facts.emplace();
        for (const std::string& c : contents) {
          for (std::string& s : extract_key_sentences(c)) key_facts->push_back(std::move(s));
        }
      }
      // Grounded against the summaries, since the turns behind them may have been removed already.
      const auto ungrounded = find_ungrounded_facts(*key_facts, contents);
      stats.facts_rejected_ungrounded +=
          report_ungrounded(ungrounded, "refusing to mint a durable fact the summaries do not support");
      const DateTime minted_at = now();
      mint_facts(*key_facts, ungrounded, fmt::format("compacted:summary:{}", unix_seconds(minted_at)), minted_at);
      // Their content was read into `contents` first, so the facts could be checked and minted
      // before the summaries go.
      remove_nodes(summaries);
      stats.summaries_promoted = summaries.size();
    }
  }
  stats.tokens_after = conversation_tokens();
  log_compaction_completed(stats, "semantic");
  co_return stats;
}

}  // namespace kiv::memgine
