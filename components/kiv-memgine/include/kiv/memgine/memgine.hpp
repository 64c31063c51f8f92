// Memgine: the in-memory store of the memory engine.
//
// One directed multigraph of memory items (kiv/memgine/graph.hpp) with its indexes: by id, by key
// and by context layer (four lists: identity, knowledge, conversation, environment), the tail of
// the conversation time chain (`Next` edges, earlier -> later), the queue of nodes awaiting an
// embedding and the vectors themselves, plus the settings the memory operations read.
//
// Operations: the graph's own (insert, removal, lookups, layer views), fact ingestion, the
// embedding queue, lexical scoring (kiv/memgine/scoring.hpp), graph expansion by personalized
// PageRank, supersession, pruning of expired nodes and collection of superseded ones.
//
// Per-slot tables (`embeddings`, `surfaced`, `partition_of`, queued embeddings) belong to the
// node in the slot: every removal clears them, so a node that later takes the slot starts with
// none of them.
//
// Construction: from explicit settings (`MemgineSettings` has no defaults; the program that makes
// the engine chooses every value). A new `Memgine` is empty and has no embedder.
//
// Scoring reads a word index of the active nodes (each word with the ascending slots that hold
// it), brought up to date on first use after a change: a node's words are taken again only when
// it is new in its slot (each insertion starts a new generation of the slot), its content was
// replaced (a new generation too) or it turned active; a node's key and content kind never change
// in place. The results are those of extracting every node's words afresh on every call.
//
// Thread safety: none of its own, not even for the const operations (scoring brings its word
// index up to date, skill selection and the conversation keep what they read of a node until it
// changes). The engine keeps it behind the async mutex of its
// `SharedMemoryEngine` (kiv/engine/services.hpp) and each memory operation holds that lock for its
// whole run, across awaits. Node references returned by lookups borrow the store and are valid
// until the next change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/engine/execution/distill.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/memgine/fact_embedder.hpp"
#include "kiv/memgine/graph.hpp"
#include "kiv/memgine/maintenance_report.hpp"
#include "kiv/memgine/skill.hpp"

namespace kiv::memgine {

// The tuning numbers of the memory engine (context building, conversation compaction, the skill gate
// and domain evolution), fixed when the engine is made. No member has a default.
struct MemgineSettings {
  // Context building.
  std::uint64_t default_total_budget;
  double fact_share;
  double conversation_share;
  std::uint64_t environment_items;
  std::uint64_t skill_limit;
  double code_token_divisor;
  double structured_token_divisor;
  std::uint64_t reserved_tokens;
  double window_share;
  double usage_bonus_weight;
  double usage_exploration;
  // Conversation compaction.
  double compaction_threshold;
  double summary_promotion_threshold;
  std::uint64_t recent_turns_kept;
  std::uint64_t chunk_max_turns;
  // Skill gate and domain evolution.
  double success_rate_threshold;
  std::uint64_t min_observations;
  double wilson_z;
  double stats_carry_over;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// A partition mark: a node whose entry lacks the first text is in the default partition.
using Partition = std::pair<std::optional<std::string>, std::string>;

using NodeRef = std::pair<NodeIndex, const MemoryNode*>;

// Results of `score_facts_for_query`, best first.
struct ScoredNodes {
  std::vector<NodeIndex> indices;
  std::vector<float> scores;
  bool operator==(const ScoredNodes&) const = default;
};

struct ExpandedNode {
  NodeIndex index;
  float score;
  bool operator==(const ExpandedNode&) const = default;
};

// What `ingest_fact` takes, in the order of its operation.
struct FactInput {
  std::string fact_id;
  std::string key;
  std::string content;
  std::string source_type;  // recorded in the trace only
  std::string authority;
  DateTime ts{};
  std::string scope;
  std::optional<std::string> supersedes;  // id or key of the fact this one replaces
  std::vector<std::string> depends_on;    // ids of the facts this one depends on
  bool is_constraint = false;
};

enum class ContextMode : std::uint8_t { Full = 0, Fast = 1 };

// A built context text; `stable_prefix_len` bytes of `text` are its identity and constraint
// sections (0 when there are none).
struct LayeredContext {
  std::string text;
  std::uint64_t stable_prefix_len = 0;
};

enum class QueryComplexity : std::uint8_t { SimpleLookup = 0, ConstraintCheck = 1, Repair = 2, Temporal = 3, Aggregation = 4 };

struct QueryProfile {
  std::vector<std::string> matched_patterns;
  std::array<double, 4> layer_weights{};  // identity, knowledge, conversation, environment
  QueryComplexity complexity = QueryComplexity::SimpleLookup;
};

// The class of a query by the first pattern group it contains (lower-cased).
QueryProfile classify_query(std::string_view query);
struct LayerShares {
  double fact;
  double conversation;
  double environment;
};
LayerShares layer_budget_shares(const QueryProfile& profile, double fact_share, double conversation_share);
// A word that names a file: it holds '/' or '.', and ends in a known source extension or holds
// "src/", "lib/" or "crates/".
bool looks_like_path(std::string_view word);
std::vector<std::string> query_paths(std::string_view query);
std::unordered_set<std::string> query_ids(std::string_view query);

// The counters of one conversation compaction run.
struct CompactionStats {
  std::uint64_t turns_summarized = 0;
  std::uint64_t summaries_created = 0;
  std::uint64_t facts_extracted = 0;
  std::uint64_t summaries_promoted = 0;
  std::uint64_t redundant_dropped = 0;
  std::uint64_t facts_rejected_ungrounded = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;

  bool operator==(const CompactionStats&) const = default;
};

// The info event "conversation compaction completed" (target "kiv_memgine::compaction") with the
// counters and the compression ratio; only when something was summarised, dropped or refused.
void log_compaction_completed(const CompactionStats& stats, std::string_view layer);

struct ScoredFact {
  NodeIndex index;
  float score;
};

// The outcomes counted for one (tenant, domain) since its last evolution.
struct DomainStats {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::optional<DateTime> last_evolved_at;  // none until the first evolution
  bool operator==(const DomainStats&) const = default;
};

// Also the engine's skill learner: after a run with learning on, the engine distils skills
// through the embedder's model and this store admits them as challengers and evolves the domains
// that fail too often (kiv/engine/execution/distill.hpp).
class Memgine final : public engine::MemoryEngine, public engine::SkillLearning {
 public:
  // `clock` stamps edge creation times and serves the consolidation pass's "now"; it must
  // outlive the engine. Throws std::invalid_argument when `chunk_max_turns` is 0 (a compaction
  // chunk holds at least one turn).
  explicit Memgine(MemgineSettings settings, const base::Clock& clock = base::real_clock());

  const MemgineSettings& settings() const noexcept { return settings_; }

  // ---- graph and indexes ----

  // Inserts the node: the id index (a later node with the same id takes the entry), the key
  // list, the layer list; a knowledge-list node joins its key's group in the graph (linkable
  // while it is a fact); a conversation turn or summary is linked into the time chain. It does
  // not queue the node for embedding.
  NodeIndex insert_node(MemoryNode node);
  // Removes the occupied nodes among `indices` (others are skipped) with their edges, then
  // rebuilds the time chain from the timestamped conversation nodes (always, even for an empty
  // list: every `Next` edge is made anew).
  void remove_nodes(std::span<const NodeIndex> indices);
  // Removes one node with its edges; false when the slot is out of range or vacant. The time
  // chain is not rebuilt; its tail is forgotten when it was this node.
  bool remove_node(NodeIndex index);

  std::optional<NodeRef> lookup_node_by_id(std::string_view id) const;
  std::vector<NodeRef> nodes_of_layer(std::uint8_t layer) const;
  // The knowledge-list entries of kind `Fact`, in list order.
  std::vector<NodeRef> live_facts() const;
  // Vectors stored / live facts (the latter taken as 1 when 0).
  double embedding_coverage() const;
  // Takes out and returns the first group with at least one and at least half (rounded down) of
  // its members among `indices`.
  std::optional<NodeGroup> remove_group_matching_nodes(std::span<const NodeIndex> indices);
  // content bytes / 4, at least 1.
  static std::uint64_t estimate_tokens(const MemoryNode& node) noexcept;
  // Changes the kind of an occupied node; false otherwise.
  bool set_kind(NodeIndex index, NodeKind kind);
  // Adds an edge created now; false (and nothing added) when either end is vacant.
  bool add_edge(NodeIndex source, NodeIndex target, EdgeKind kind, float weight);

  const StableGraph& graph() const noexcept { return graph_; }
  const std::array<std::vector<NodeIndex>, 4>& layer_index() const noexcept { return layer_index_; }
  std::optional<NodeIndex> last_sequence_node() const noexcept { return last_sequence_node_; }
  const StringMap<NodeIndex>& id_index() const noexcept { return id_index_; }
  const StringMap<std::vector<NodeIndex>>& key_index() const noexcept { return key_index_; }
  const std::vector<NodeIndex>& pending_embeddings() const noexcept { return pending_embeddings_; }
  const StringSet& outdated_ids() const noexcept { return outdated_ids_; }
  const StringMap<std::uint64_t>& fact_id_counts() const noexcept { return fact_id_counts_; }
  // Per-slot tables; entries for vacant slots are the consolidation pass's to clean.
  std::unordered_map<NodeIndex, Partition>& partition_of() noexcept { return partition_of_; }
  const std::unordered_map<NodeIndex, Partition>& partition_of() const noexcept { return partition_of_; }
  std::unordered_map<NodeIndex, std::vector<float>>& embeddings() noexcept { return embeddings_; }
  const std::unordered_map<NodeIndex, std::vector<float>>& embeddings() const noexcept { return embeddings_; }
  std::unordered_set<NodeIndex>& surfaced() noexcept { return surfaced_; }
  const std::unordered_set<NodeIndex>& surfaced() const noexcept { return surfaced_; }
  std::vector<NodeGroup>& node_groups() noexcept { return node_groups_; }
  const std::vector<NodeGroup>& node_groups() const noexcept { return node_groups_; }

  void set_embedder(std::shared_ptr<FactEmbedder> embedder) { embedder_ = std::move(embedder); }
  const std::shared_ptr<FactEmbedder>& embedder() const noexcept { return embedder_; }
  std::optional<std::string>& evolution_model() noexcept { return evolution_model_; }

  // ---- ingestion ----

  // Adds one fact: a unique id, its content kind, its indexes, its place in the embedding queue
  // (with an embedder), `DependsOn` edges to the ids it names, `RelatedTo` edges to the other
  // live facts with its key, and the supersession it asks for. Never fails.
  NodeIndex ingest_fact(FactInput fact);

  // Keeps the conversation layer within its share of the total budget: drops turns a stored fact
  // covers, summarises unimportant old turns chunk by chunk (the embedder's model, else
  // extractively) minting their grounded key facts, and under high pressure promotes every
  // conversation summary into durable facts. Never fails; suspends only in the embedding flushes
  // and model calls, during which the caller keeps exclusive access.
  boost::asio::awaitable<CompactionStats> compact_conversation();

  // ---- embeddings ----

  // Queues the node for embedding when an embedder is attached.
  void queue_pending_embedding(NodeIndex index);
  // Embeds the queued nodes that have no vector yet with one `embed_batch` call; yields the number
  // of vectors stored. A failed call puts the nodes back on the queue, logs the warning
  // "embed_pending failed, nodes re-queued" and yields 0.
  boost::asio::awaitable<std::size_t> embed_pending();

  // ---- retrieval ----

  // The eligible (active) nodes that mention the terms of `query`, with IDF-weighted scores in
  // (0, 1], best first, at most `limit`. Reads only.
  ScoredNodes score_facts_for_query(std::string_view query, std::size_t limit) const;
  // Personalized PageRank from the seeds over the whole graph; the active nodes with their
  // scores, best first, at most `limit`. Reads only.
  std::vector<ExpandedNode> expand_via_graph(std::span<const NodeIndex> seeds,
                                             std::optional<std::span<const float>> seed_weights,
                                             std::size_t limit, bool partition_filter, float damping) const;

  // ---- supersession and collection ----

  // Marks the node named `id` `Superseded` with a `Supersedes` edge from `new_node`, and its
  // `Derived` dependents `Outdated`; yields the touched nodes (the old node, its `DependsOn`
  // dependents and the nodes turned `Outdated`). Empty when the id is unknown.
  std::unordered_set<NodeIndex> supersede_fact_by_id(NodeIndex new_node, std::string_view id);
  // Removes every node whose expiry is not later than `now`, then rebuilds the time chain when
  // it removed any.
  void prune_expired_nodes(DateTime now);
  // Removes the inactive nodes that are not within `max_depth` supersessions of an active node;
  // yields their number. The time chain is rebuilt when any was removed.
  std::size_t gc_superseded_nodes(std::uint64_t max_depth);

  // ---- skill library ----
  // A skill is a node of kind `Skill` (key: its name, content: its `SkillMeta` as JSON, id
  // "skill:{name}") with a `HasTrigger` edge to a trigger node (key "skill_trigger:{name}").
  // A challenger on trial is a provisional skill named "{name}@cand". A node whose content does
  // not read holds no skill: it is never found, never a candidate and never decided.

  // The `SkillMeta` of a `Skill` or `RetiredSkill` node; none otherwise or when it does not read.
  std::optional<SkillMeta> skill_meta_of_node(NodeIndex index) const;
  // The active skill of that name whose tenant equals `tenant` exactly (none matches only none).
  std::optional<NodeIndex> lookup_active_skill(std::string_view name, const std::optional<std::string>& tenant) const;
  // Makes an active version-1 skill node and its trigger node; queues the skill node for
  // embedding when an embedder is attached.
  NodeIndex insert_skill_nodes(const std::string& name, const std::string& code, const std::string& platform,
                               const SkillTrigger& trigger, const std::string& description, const SkillScope& scope,
                               const std::string& when_to_apply);
  // Removes the trigger node of `name` (the first of its key) and the node at `index`.
  void remove_skill_nodes(NodeIndex index, std::string_view name);
  // Admits the skill as a provisional challenger "{name}@cand"; false when its name is empty,
  // it was rejected before in its tenant and domain, or a challenger of that name is on trial.
  bool ingest_distilled_skill(const DistilledSkill& skill, const std::optional<std::string>& tenant);
  std::size_t ingest_distilled_skill_batch(const std::vector<DistilledSkill>& skills,
                                           const std::optional<std::string>& tenant);
  // Decide the challenger whose node key is `name`.
  bool reject_skill_candidate(std::string_view name);
  std::optional<NodeIndex> promote_skill_candidate(std::string_view name);
  struct GateResult {
    std::vector<std::string> promoted;
    std::vector<std::string> rejected;
  };
  // Decides every challenger from its outcomes (Wilson lower bounds against its incumbent, or the
  // success rate threshold); leaves those with too few outcomes on trial.
  GateResult run_skill_promotion_gate();
  // Records one use of the skill whose node key is `name` (a challenger's key ends in "@cand")
  // for `tenant`: its success or failure count grows by one and its last use becomes now; a
  // domain skill's outcome also counts for its domain (`record_domain_outcome`). False when no
  // such skill reads.
  bool record_skill_outcome(std::string_view name, const std::optional<std::string>& tenant, bool success);
  // The skills that fit a request, best first: every usable global skill, and the best domain
  // skills in the places of `limit` the global ones leave free. A challenger with fewer than
  // `min_observations` outcomes is served in place of its incumbent. `tenant`: none lists every
  // tenant, empty only skills without a tenant, else only that tenant's. Reads only.
  std::vector<std::pair<SkillMeta, double>> select_task_skills(std::string_view persona, std::string_view url,
                                                               std::string_view task, std::size_t limit,
                                                               const std::optional<std::string>& tenant) const;
  const std::map<ScopeKey, std::vector<RejectedSkill>>& rejected_skills() const noexcept { return rejected_skills_; }
  // Replaces an occupied node's content; false otherwise.
  bool set_content(NodeIndex index, std::string content);

  // ---- domain evolution ----
  // Outcomes are counted per (tenant, domain); a domain with more than two outcomes whose success
  // rate is below the threshold needs evolution: a model is shown its current skills, the recent
  // failures and the skills rejected there before, and the skills it proposes are admitted as
  // challengers. An evolution that admits one resets the domain's counts.

  // Ordered by (tenant, domain); the tenant is none for an absent or empty tenant.
  const std::map<ScopeKey, DomainStats>& domain_stats() const noexcept { return domain_stats_; }
  // Counts one outcome for the domain (its entry made when new); counts saturate.
  void record_domain_outcome(const std::optional<std::string>& tenant, std::string_view domain, bool success);
  // Resets the domain's counts and stamps the evolution; nothing when it has no entry.
  void record_domain_evolution(const std::optional<std::string>& tenant, std::string_view domain);
  // Asks the model for new or refined skills of `domain` for `tenant` from the failures among
  // `events` (failed, rejected, policy violations) and admits them; yields every skill the reply
  // held, admitted or not. Without an embedder or without failures it yields none at once and
  // calls no model; a failed call yields none. Never fails otherwise.
  boost::asio::awaitable<std::vector<DistilledSkill>> evolve_domain_skills(
      std::optional<std::string> tenant, std::string domain, std::vector<engine::SkillTraceEvent> events);

  // ---- the engine's skill learner ----
  // `has_inference_engine`: an embedder is attached; the model is `evolution_model`, the
  // threshold `success_rate_threshold`. A skill crosses as its name and its `DistilledSkill` JSON
  // record; one whose record does not read is not admitted. Domains are selected and evolved
  // without a tenant.

  bool has_inference_engine() const override { return embedder_ != nullptr; }
  std::optional<std::string> distillation_model() const override { return evolution_model_; }
  double evolution_threshold() const override { return settings_.success_rate_threshold; }
  boost::asio::awaitable<base::Outcome<std::string>> generate(const engine::DistillationRequest& request) override;
  std::string format_succeeded_events(const std::vector<engine::SkillTraceEvent>& events) const override;
  std::string format_failed_events(const std::vector<engine::SkillTraceEvent>& events) const override;
  std::vector<engine::DistilledSkill> parse_distilled_skills(std::string_view reply) const override;
  boost::asio::awaitable<std::size_t> ingest_distilled_skill_batch(std::vector<engine::DistilledSkill> skills,
                                                                   std::optional<std::string> tenant_id) override;
  // The domains without a tenant with more than two outcomes and a success rate below `threshold`,
  // in (domain) order.
  boost::asio::awaitable<std::vector<std::string>> find_domains_needing_evolution(double threshold) override;
  boost::asio::awaitable<std::vector<engine::DistilledSkill>> evolve_domain_skills(
      const std::vector<engine::SkillTraceEvent>& failures, std::string_view domain) override;

  // ---- context ----

  // The layered context text. Full mode first flushes the embedding queue (awaited). Adds every
  // shown fact to `surfaced`. Never fails.
  boost::asio::awaitable<LayeredContext> build_context_with_mode(std::string query,
                                                                 std::optional<std::uint64_t> model_context_window,
                                                                 ContextMode mode, std::optional<std::string> tenant_filter,
                                                                 bool exclude_surfaced);
  // The build without its awaited flush; the number of facts it shows is recorded on `span`
  // (field facts_included) when one is given.
  LayeredContext assemble_context(std::string_view query, std::optional<std::uint64_t> model_context_window,
                                  ContextMode mode, const std::optional<std::string>& tenant_filter,
                                  bool exclude_surfaced, const base::diag::Span* span = nullptr);
  // The facts that may be shown, in ascending merit, fitted to `fact_budget` (the best always kept).
  std::vector<ScoredFact> select_fact_layer(ContextMode mode, std::string_view query,
                                            const std::optional<std::string>& tenant_filter, bool exclude_surfaced,
                                            std::uint64_t fact_budget) const;
  bool is_context_eligible(NodeIndex index, const std::optional<std::string>& tenant_filter, bool exclude_surfaced) const;
  // "## Current Facts", "## ⚠️ OUTDATED — Must Recalculate", "## Outdated" (Full), when not empty.
  std::vector<std::string> render_fact_sections(const std::vector<ScoredFact>& facts, ContextMode mode,
                                                const std::optional<std::string>& tenant_filter) const;
  std::optional<std::string> render_conversation(std::uint64_t conv_budget) const;
  std::optional<std::string> render_environment(std::uint64_t environment_max, DateTime now) const;
  std::optional<std::string> render_open_questions() const;

  // ---- the engine's view ----

  // The consolidation pass: pruning, collection, conversation compaction, stale vectors, the
  // embedding flush, domain evolution (every tenant's), the promotion gate and the graph's size
  // and coverage.
  boost::asio::awaitable<json::Value> run_consolidation() override;
  // The layered context text in Full mode, without window, tenant filter or exclusion.
  boost::asio::awaitable<std::string> build_full_context(std::string_view query) override;

  // The pass itself, as a record.
  boost::asio::awaitable<MaintenanceReport> consolidate();

 private:
  DateTime now() const;
  void unindex_node(NodeIndex index, const MemoryNode& node);
  // Removes the given occupied nodes (others skipped) from the indexes, the per-slot tables and
  // the graph, in order; returns how many it removed.
  std::size_t remove_batch(std::span<const NodeIndex> indices);
  void rebuild_time_chain();
  std::string unique_fact_id(const std::string& fact_id);
  // The entries with more than two outcomes and a success rate below `threshold`, in key order;
  // with `tenants` false only those without a tenant.
  std::vector<ScopeKey> domains_below(double threshold, bool tenants) const;

  // The word index of the active nodes: for each word, the ascending slots whose text holds it in
  // one of five roles. Slots are marked where a node is inserted, removed, changes kind or
  // content; the index takes their words in (or out) before it is next read.
  enum WordRole : std::uint8_t {
    kKeyword = 0,    // the keywords of the node's content kind
    kStem = 1,       // the stems of those
    kPiece = 2,      // the pieces split at white space and , - . / : _ (no other word spans one)
    kToken = 3,      // the pieces split at white space and ASCII punctuation
    kTokenStem = 4,  // the stems of those
  };
  static constexpr std::size_t kWordRoles = 5;
  static constexpr std::uint32_t kNoWord = UINT32_MAX;
  struct IndexedSlot {
    std::uint64_t generation = 0;  // the generation whose words are in the index; 0: none
    // The word ids of the roles, role after role, up to `ends[role]`. A role whose words are
    // those of another (pieces and tokens the keywords, token stems the stems) has none of its
    // own, and the slot is in that role's lists only through the other's (`WordIndex::repeats`).
    std::vector<std::uint32_t> ids;
    std::array<std::uint32_t, kWordRoles> ends{};
    bool marked = false;

    std::span<const std::uint32_t> words(std::uint8_t role) const noexcept {
      const std::uint32_t begin = role == 0 ? 0 : ends[role - 1];
      return std::span<const std::uint32_t>(ids).subspan(begin, ends[role] - begin);
    }
  };
  struct WordIndex {
    StringMap<std::uint32_t> ids;
    std::vector<std::string> words;                                        // by id
    std::vector<std::uint32_t> stems;  // by id: the id of its stem, kNoWord until needed
    std::vector<std::array<std::vector<NodeIndex>, kWordRoles>> postings;  // by id
    std::vector<IndexedSlot> slots;                                        // by slot
    // By slot: bit r when its words in role r are those of its keywords (pieces, tokens) or of
    // its stems (token stems); the lists of role r then leave it out.
    std::vector<std::uint8_t> repeats;
    std::vector<NodeIndex> marked;
    // By text: the ids of the words that contain it, and how many words were looked at.
    StringMap<std::pair<std::size_t, std::vector<std::uint32_t>>> containing;
    std::vector<std::uint8_t> levels;  // scratch, by slot, all 0 between uses
  };
  void mark_for_index(NodeIndex index);
  // Takes the marked slots' words in or out.
  void update_word_index() const;
  // The slots holding `word` in `role` (after an update).
  const std::vector<NodeIndex>& slots_with(std::string_view word, WordRole role) const;
  // The ids of the indexed words that contain `text`.
  const std::vector<std::uint32_t>& words_containing(const std::string& text) const;
  // For each slot, the number of the query's words the node's text matches the way
  // `text_relevance_score` does (only active nodes are counted); `out` is sized to the slots.
  // Yields the query's word count.
  std::size_t relevance_matches(std::string_view query, std::vector<std::uint32_t>& out) const;

  // The `SkillMeta` of a `Skill` or `RetiredSkill` node, read once per generation of its slot;
  // null otherwise or when it does not read. Valid until the next change.
  const SkillMeta* cached_skill_meta(NodeIndex index) const;
  // `select_task_skills` from the search results `seeds` of its text (limit 10).
  std::vector<std::pair<const SkillMeta*, double>> rank_task_skills(const ScoredNodes& seeds, std::string_view persona,
                                                                    std::string_view url, std::string_view task,
                                                                    std::size_t limit,
                                                                    const std::optional<std::string>& tenant) const;
  // The phrases of the conversation renderers found in the lower-cased text of the node at
  // `index`, looked for once per generation of its slot.
  std::uint8_t turn_marks(NodeIndex index) const;
  // `select_fact_layer`; in Full mode from `seeds`, the search results of `query` (limit 5), when given.
  std::vector<ScoredFact> choose_facts(ContextMode mode, std::string_view query, const ScoredNodes* seeds,
                                       const std::optional<std::string>& tenant_filter, bool exclude_surfaced,
                                       std::uint64_t fact_budget) const;

  MemgineSettings settings_;
  const base::Clock* clock_;
  StableGraph graph_;
  std::array<std::vector<NodeIndex>, 4> layer_index_;
  std::optional<NodeIndex> last_sequence_node_;
  StringMap<NodeIndex> id_index_;
  StringMap<std::vector<NodeIndex>> key_index_;
  std::unordered_map<NodeIndex, Partition> partition_of_;
  std::vector<NodeIndex> pending_embeddings_;
  std::vector<NodeGroup> node_groups_;
  StringSet outdated_ids_;
  StringMap<std::uint64_t> fact_id_counts_;
  std::unordered_map<NodeIndex, std::vector<float>> embeddings_;
  std::unordered_set<NodeIndex> surfaced_;
  std::shared_ptr<FactEmbedder> embedder_;
  std::optional<std::string> evolution_model_;
  std::map<ScopeKey, std::vector<RejectedSkill>> rejected_skills_;
  std::map<ScopeKey, DomainStats> domain_stats_;
  std::vector<std::uint64_t> slot_generation_;  // by slot: the generation of its current node
  std::uint64_t next_generation_ = 1;
  mutable WordIndex word_index_;
  struct CachedSkill {
    std::uint64_t generation = 0;
    std::optional<SkillMeta> meta;
  };
  mutable std::unordered_map<NodeIndex, CachedSkill> skill_cache_;  // by slot
  // By slot: the generation whose text was read, and the marks found in it.
  mutable std::unordered_map<NodeIndex, std::pair<std::uint64_t, std::uint8_t>> turn_marks_;
};

}  // namespace kiv::memgine
