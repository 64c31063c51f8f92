// Memory retrieval at 1k, 10k and 100k facts (about 200 bytes and 3 edges each):
//   score_facts_for_query (limit 5) against a plain scan that counts the query terms in the same
//   lower-cased texts, and SQLite FTS5 with bm25 over them timed in the same iterations
//   (fts5_ratio = p50 / FTS5 p50; cold_us is the first search after the ingest, index_mib the
//   resident memory it added);
//   expand_via_graph (limit 50) against a plain power iteration over a compact copy of the graph,
//   and igraph's personalized PageRank for scale.
//   ingest_fact of 1k, 10k and 100k facts over 97 keys (each fact gets a RelatedTo edge to every
//   live fact of its key) against insert_node of the same nodes without those edges: µs and
//   resident bytes per fact of both, and the edges made.
// Each benchmark times its operation and its plain reference alternately in one run and reports
// p50 and p99 of both (microseconds) and ratio = p50 / reference p50.
#include <benchmark/benchmark.h>
#include <igraph/igraph.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "kiv/memgine/memgine.hpp"

namespace {

using namespace kiv::memgine;
using Clock = std::chrono::steady_clock;

MemgineSettings settings() {
  return MemgineSettings{.default_total_budget = 4000, .fact_share = 0.5, .conversation_share = 0.3,
                         .environment_items = 5, .skill_limit = 3, .code_token_divisor = 1.0,
                         .structured_token_divisor = 1.0, .reserved_tokens = 1000, .window_share = 0.25,
                         .usage_bonus_weight = 0.0, .usage_exploration = 0.0, .compaction_threshold = 0.8,
                         .summary_promotion_threshold = 0.9, .recent_turns_kept = 6, .chunk_max_turns = 10,
                         .success_rate_threshold = 0.6, .min_observations = 5, .wilson_z = 1.96,
                         .stats_carry_over = 0.5};
}

// A pseudo-word for each number: letters only, so prose keywords and FTS tokens agree.
std::string word(std::uint32_t n) {
  // Base-26 digits, lowest first: 40 becomes "obx", 700 "yabx", 3000 "klex". Testing at the end of
  // the loop gives 0 a letter as well, "ax".
  std::string w;
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n != 0);
  return w + "x";
}

// `lowered` has one text per fact, in the order of insertion. Its length equals the corpus size,
// and `fts5` and the cold-search record in `BM_ScoreFacts` use it as their key, so it must not
// change after the build.
struct Corpus {
  std::unique_ptr<Memgine> memgine = std::make_unique<Memgine>(settings());
  std::vector<std::string> lowered;  // key, space, content, lower-cased: the texts the scoring reads
  std::string query;
};

// Facts of ~200 bytes from a Zipf-like vocabulary of 5000 words; each links to 3 earlier facts.
const Corpus& corpus(std::size_t n) {
  // Each size is built once and shared by the benchmarks that ask for it. Whatever one of them
  // warms up inside the store is therefore already warm for the next.
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  std::mt19937 rng(42);
  std::vector<double> weights(5000);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::uint32_t> vocabulary(weights.begin(), weights.end());
  for (std::size_t i = 0; i < n; ++i) {
    MemoryNode node;
    node.key = "topic " + word(static_cast<std::uint32_t>(i % 97));
    // Ends at 200 to 204 bytes, since a word with its space adds at most five.
    while (node.content.size() < 200) {
      node.content += word(vocabulary(rng));
      node.content += ' ';
    }
    node.content_kind = detect_content_kind(node.content);
    node.id = "fact-" + std::to_string(i);
    node.timestamp = kiv::json::now();
    // Must come before the insert below, which moves the node's strings away.
    slot->lowered.push_back(kiv::base::utf8::to_lower(node.key + " " + node.content));
    const NodeIndex added = slot->memgine->insert_node(std::move(node));
    static constexpr EdgeKind kinds[] = {EdgeKind::DependsOn, EdgeKind::RelatedTo, EdgeKind::DerivedFrom};
    for (const EdgeKind kind : kinds) {
      // The first node has no predecessor, and `added - 1` would give no valid range. Later nodes
      // link only to indices below their own; the three targets are drawn independently and may
      // coincide.
      if (added == 0) break;
      const auto target = std::uniform_int_distribution<NodeIndex>(0, added - 1)(rng);
      slot->memgine->add_edge(added, target, kind, kind == EdgeKind::RelatedTo ? 0.5f : 1.0f);
    }
  }
  slot->query = word(40) + " " + word(700) + " " + word(3000);
  return *slot;
}

// Resident memory of the process, MiB.
double rss_mib() {
  // The second number in `statm` is the resident size in pages. If the file can't be opened or
  // read, the result is 0.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // Counts each page as 4096 bytes, so 25,600 pages make 100 MiB.
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Works on a copy and picks the element at `q` times the count, capped at the last. With 50
// samples, 0.5 gives index 25 and 0.99 gives index 49, so p99 is then the slowest sample. No
// samples give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& reference) {
  state.counters["p50_us"] = percentile(ours, 0.5);
  state.counters["p99_us"] = percentile(ours, 0.99);
  state.counters["ref_p50_us"] = percentile(reference, 0.5);
  state.counters["ref_p99_us"] = percentile(reference, 0.99);
  state.counters["ratio"] = percentile(ours, 0.5) / std::max(percentile(reference, 0.5), 1e-9);
}

// The plain scan: occurrences of each query term in each text, best 5 by count.
std::vector<std::size_t> plain_scan(const Corpus& c, const std::vector<std::string>& terms) {
  // Pairs of occurrence count and text index; texts without a hit are left out.
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  for (std::size_t i = 0; i < c.lowered.size(); ++i) {
    std::size_t count = 0;
    for (const std::string& t : terms) {
      // Searching again from `pos + 1` counts every position, even overlapping ones. The match is
      // by substring, so "obx" is also counted inside "aobx", the word for 1040, whereas FTS5
      // compares whole tokens.
      for (std::size_t pos = c.lowered[i].find(t); pos != std::string::npos; pos = c.lowered[i].find(t, pos + 1)) ++count;
    }
    if (count != 0) hits.emplace_back(count, i);
  }
  // Fewer than five texts may match; without this limit the middle iterator of the partial sort
  // could pass the end.
  const std::size_t k = std::min<std::size_t>(5, hits.size());
  // Only the counts are compared, so texts with equal counts come out in no fixed order.
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(hits[i].second);
  return out;
}

// SQLite FTS5 over the same texts, one table per corpus, with the query prepared.
struct Fts5 {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  std::string match;
  std::vector<double> run_times;

  void run() {
    // `SQLITE_STATIC` tells SQLite not to copy the text, so `match` must stay alive and unchanged
    // while it is bound. As a member beside the statement, it does.
    sqlite3_bind_text(query, 1, match.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(query) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(query, 0));
    // A statement that has been stepped must be reset before a parameter can be bound again, so
    // the next `run` depends on this.
    sqlite3_reset(query);
  }
};

// Opens and fills one in-memory database per corpus size and keeps it, with its prepared query,
// for later calls. Callers should fetch it before their timed loop, because the first call indexes
// every text.
Fts5& fts5(const Corpus& c) {
  static std::map<std::size_t, std::unique_ptr<Fts5>> made;
  auto& slot = made[c.lowered.size()];
  if (slot) return *slot;
  slot = std::make_unique<Fts5>();
  sqlite3_open(":memory:", &slot->db);
  sqlite3_exec(slot->db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr);
  // A single transaction around all inserts avoids starting and committing one for each row.
  sqlite3_exec(slot->db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(slot->db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr);
  for (const std::string& text : c.lowered) {
    // Bound without a copy; the corpus keeps the string alive through the step that reads it.
    sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(slot->db, "COMMIT", nullptr, nullptr, nullptr);
  // `bm25` gives better matches smaller numbers, so the plain ascending order puts the best rows
  // first.
  sqlite3_prepare_v2(slot->db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 5", -1,
                     &slot->query, nullptr);
  // FTS5 reads words separated only by spaces as all required. The explicit OR also admits texts
  // that hold just one of the three terms.
  slot->match = word(40) + " OR " + word(700) + " OR " + word(3000);
  return *slot;
}

// Times our scoring, the plain scan and FTS5 one after another in each iteration. Only the first
// span goes to `SetIterationTime`, so the time the benchmark prints is ours alone, while the
// others appear as counters.
void BM_ScoreFacts(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> terms = {word(40), word(700), word(3000)};
  // The first call after a build extracts every node's keywords; later calls reuse them.
  static std::map<std::size_t, std::pair<double, double>> cold;
  // The benchmark function can be entered more than once for a size, but the first search happens
  // only once. The static map keeps that first measurement, and later entries report it again
  // instead of timing a warm search.
  if (!cold.contains(c.lowered.size())) {
    const double before = rss_mib();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(c.memgine->score_facts_for_query(c.query, 5));
    // The values in braces are evaluated from left to right, so the clock is read before `rss_mib`
    // opens its file, and that read is not counted in the cold time.
    cold[c.lowered.size()] = {micros(Clock::now() - t0), rss_mib() - before};
  }
  state.counters["cold_us"] = cold[c.lowered.size()].first;
  state.counters["index_mib"] = cold[c.lowered.size()].second;
  Fts5& fts = fts5(c);
  std::vector<double> ours, reference, fts_times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(c.memgine->score_facts_for_query(c.query, 5));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(plain_scan(c, terms));
    auto t2 = Clock::now();
    fts.run();
    auto t3 = Clock::now();
    ours.push_back(micros(t1 - t0));
    reference.push_back(micros(t2 - t1));
    fts_times.push_back(micros(t3 - t2));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, ours, reference);
  state.counters["fts5_p50_us"] = percentile(fts_times, 0.5);
  state.counters["fts5_ratio"] = percentile(ours, 0.5) / std::max(percentile(fts_times, 0.5), 1e-9);
}

// A compact copy of the graph: per node its transfer targets and weights, forward edges and the
// backward walks, as the expansion weighs them.
struct Compact {
  // The edges of node `j` lie in `targets` and `weights` from `offsets[j]` up to, but not
  // including, `offsets[j + 1]`. `offsets` thus has one entry more than there are nodes: two edges
  // at node 0 and none at node 1 give 0, 2, 2. `out_weight[j]` is the sum of the node's weights.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
  std::vector<float> weights;
  std::vector<float> out_weight;
};

Compact compact(const Memgine& m) {
  // Both tables are indexed by the integer value of `EdgeKind`. A kind that is added or moved in
  // the enum needs the matching change here, or edges get another kind's factor and direction.
  static constexpr float factor[9] = {0.3f, 0.8f, 0.6f, 0.9f, 0.5f, 0.85f, 0.9f, 0.4f, 0.85f};
  static constexpr bool backward[9] = {false, true, true, true, false, true, true, true, false};
  const StableGraph& g = m.graph();
  Compact c;
  c.offsets.push_back(0);
  // Walks every index up to the bound, so positions in the copy equal node indices in the graph.
  // An index without edges gets an empty range and a total of 0.
  for (NodeIndex j = 0; j < g.node_bound(); ++j) {
    float total = 0.0f;
    for (EdgeIndex e = g.first_outgoing(j); e != kNoSlot; e = g.next_outgoing(e)) {
      // An edge of weight 0.5 whose kind has factor 0.8 counts as 0.4.
      const float w = g.edge(e).weight * factor[static_cast<int>(g.edge(e).kind)];
      c.targets.push_back(g.edge_target(e));
      c.weights.push_back(w);
      total += w;
    }
    for (EdgeIndex e = g.first_incoming(j); e != kNoSlot; e = g.next_incoming(e)) {
      const int k = static_cast<int>(g.edge(e).kind);
      // Kinds marked false are walked only from source to target. For the others, the incoming
      // edge is also stored here as a step back to its source, with the same weight.
      if (!backward[k]) continue;
      const float w = g.edge(e).weight * factor[k];
      c.targets.push_back(g.edge_source(e));
      c.weights.push_back(w);
      total += w;
    }
    c.out_weight.push_back(total);
    // Written after both the forward and backward steps, so it closes the range of this node and
    // opens the next.
    c.offsets.push_back(static_cast<std::uint32_t>(c.targets.size()));
  }
  return c;
}

// Repeats r = (1 - damping) * p + damping * (what the neighbours pass on), starting from `p`. Each
// node splits its damped value among its targets in proportion to weight. `p` must have one entry
// for every node of the copy.
std::vector<float> power_iteration(const Compact& c, const std::vector<float>& p, float damping) {
  const std::size_t n = p.size();
  std::vector<float> r = p, next(n);
  for (int it = 0; it < 30; ++it) {
    for (std::size_t j = 0; j < n; ++j) next[j] = (1.0f - damping) * p[j];
    for (std::size_t j = 0; j < n; ++j) {
      // Nodes with almost no value are skipped to save work, and those without edges because the
      // division below would be by zero. Their share is not handed elsewhere, so the values may
      // sum to less than 1.
      if (r[j] < 1e-6f || c.out_weight[j] == 0.0f) continue;
      // With r = 0.4, damping 0.5 and a total weight of 2, the share is 0.1 per unit of weight,
      // and an edge of weight 0.9 passes on 0.09.
      const float share = damping * r[j] / c.out_weight[j];
      for (std::uint32_t e = c.offsets[j]; e < c.offsets[j + 1]; ++e) next[c.targets[e]] += c.weights[e] * share;
    }
    float delta = 0.0f;
    for (std::size_t j = 0; j < n; ++j) delta += std::fabs(r[j] - next[j]);
    // Swapping before the test means `r` holds the newest values when the loop stops. `next` then
    // holds old ones, which the first inner loop overwrites.
    std::swap(r, next);
    // With damping 0.5 the total change roughly halves each round, so some twenty rounds bring it
    // near 1e-6, within the cap of 30.
    if (delta < 1e-6f) break;
  }
  return r;
}

// Seeds, compact copy and start vector are prepared before the loop, so only the two expansions
// are timed. The copy is a snapshot: it matches the store only as long as no edges are added
// afterwards.
void BM_ExpandGraph(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  const ScoredNodes seeds = c.memgine->score_facts_for_query(c.query, 5);
  const Compact copy = compact(*c.memgine);
  std::vector<float> p(copy.out_weight.size(), 0.0f);
  // Gives the seeds equal parts, 0.2 each for five, whereas `expand_via_graph` receives their
  // scores. Without seeds the loop body never runs, so nothing is divided by 0 and `p` stays all
  // zero.
  for (std::size_t i = 0; i < seeds.indices.size(); ++i) p[seeds.indices[i]] = 1.0f / static_cast<float>(seeds.indices.size());
  std::vector<double> ours, reference;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(c.memgine->expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(power_iteration(copy, p, 0.5f));
    auto t2 = Clock::now();
    ours.push_back(micros(t1 - t0));
    reference.push_back(micros(t2 - t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, ours, reference);
}

// For scale: SQLite FTS5 ranked by bm25 over the same texts.
void BM_Fts5Bm25(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr);
  for (const std::string& text : c.lowered) {
    sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 5", -1, &query, nullptr);
  const std::string match = word(40) + " OR " + word(700) + " OR " + word(3000);
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Binding and resetting lie inside the timed span, so a sample is the cost of one complete use
    // of the prepared query.
    sqlite3_bind_text(query, 1, match.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(query) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(query, 0));
    sqlite3_reset(query);
    auto t1 = Clock::now();
    times.push_back(micros(t1 - t0));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Statements must be finalized first; `sqlite3_close` refuses to close a connection that still
  // has one.
  sqlite3_finalize(query);
  sqlite3_close(db);
  state.counters["p50_us"] = percentile(times, 0.5);
  state.counters["p99_us"] = percentile(times, 0.99);
}

// For scale: igraph's personalized PageRank (PRPACK) on the same directed graph, each edge walked
// with its transfer weight (backward walks as reversed edges).
void BM_IgraphPersonalizedPageRank(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  const Compact copy = compact(*c.memgine);
  const ScoredNodes seeds = c.memgine->score_facts_for_query(c.query, 5);
  const auto n = static_cast<igraph_integer_t>(copy.out_weight.size());
  igraph_vector_int_t edges;
  igraph_vector_int_init(&edges, 0);
  igraph_vector_t weights;
  igraph_vector_init(&weights, 0);
  // The last offset only marks the end, so the loop stops one entry early.
  for (std::uint32_t j = 0; j + 1 < copy.offsets.size(); ++j) {
    for (std::uint32_t e = copy.offsets[j]; e < copy.offsets[j + 1]; ++e) {
      // igraph takes edges as a flat list of source and target pairs and numbers them in that
      // order. Weight k therefore belongs to entries 2k and 2k + 1, and the three pushes must stay
      // together.
      igraph_vector_int_push_back(&edges, j);
      igraph_vector_int_push_back(&edges, copy.targets[e]);
      igraph_vector_push_back(&weights, copy.weights[e]);
    }
  }
  igraph_t graph;
  // Passing `n` keeps nodes that no edge mentions, so vertex numbers go on matching node indices
  // and the length of `reset`.
  igraph_create(&graph, &edges, n, IGRAPH_DIRECTED);
  igraph_vector_t reset;
  igraph_vector_init(&reset, n);
  // The vector starts out as zeros, and only the seeds get a value. They are weighted by score
  // here, not equally as in the reference of `BM_ExpandGraph`.
  for (std::size_t i = 0; i < seeds.indices.size(); ++i) VECTOR(reset)[seeds.indices[i]] = seeds.scores[i];
  igraph_vector_t result;
  igraph_vector_init(&result, 0);
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    igraph_personalized_pagerank(&graph, IGRAPH_PAGERANK_ALGO_PRPACK, &result, nullptr, igraph_vss_all(),
                                 IGRAPH_DIRECTED, 0.5, &reset, &weights, nullptr);
    auto t1 = Clock::now();
    times.push_back(micros(t1 - t0));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Each igraph object initialised above owns memory of its own and needs its own destroy call.
  igraph_vector_destroy(&result);
  igraph_vector_destroy(&reset);
  igraph_destroy(&graph);
  igraph_vector_destroy(&weights);
  igraph_vector_int_destroy(&edges);
  state.counters["p50_us"] = percentile(times, 0.5);
  state.counters["p99_us"] = percentile(times, 0.99);
}

// Ingests the same prepared facts into two fresh stores, through `ingest_fact` and through bare
// `insert_node`, and reports time and resident growth per fact. If every pair of facts under one
// key gets one edge, 1,000 facts make 30 keys of 11 and 67 of 10, or 30 * 55 + 67 * 45 = 4,665
// edges. The number grows with the square of the facts per key.
void BM_IngestSharedKeys(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(42);
  std::vector<double> weights(5000);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::uint32_t> vocabulary(weights.begin(), weights.end());
  std::vector<FactInput> facts;
  for (std::size_t i = 0; i < n; ++i) {
    FactInput f;
    f.fact_id = "fact-" + std::to_string(i);
    f.key = "topic " + word(static_cast<std::uint32_t>(i % 97));
    while (f.content.size() < 200) f.content += word(vocabulary(rng)) + ' ';
    f.source_type = "bench";
    f.authority = "user";
    f.scope = "global";
    f.ts = kiv::json::now();
    facts.push_back(std::move(f));
  }
  // Each iteration overwrites these, so the counters would show the last one; the benchmark is
  // registered with a single iteration.
  double ours_us = 0, reference_us = 0, ours_bytes = 0, reference_bytes = 0;
  std::size_t edges = 0;
  for (auto _ : state) {
    {
      // The enclosing braces destroy this store before the reference store is created, so the two
      // never exist side by side.
      auto m = std::make_unique<Memgine>(settings());
      const double before = rss_mib();
      const auto t0 = Clock::now();
      for (const FactInput& f : facts) m->ingest_fact(f);
      // The clock is read before the memory, which keeps the file read in `rss_mib` out of the
      // time.
      ours_us = micros(Clock::now() - t0);
      ours_bytes = (rss_mib() - before) * 1024.0 * 1024.0;
      edges = m->graph().edge_count();
    }
    {
      auto m = std::make_unique<Memgine>(settings());
      const double before = rss_mib();
      const auto t0 = Clock::now();
      for (const FactInput& f : facts) {
        // Building the node and copying its strings belong to the timed reference, as the facts
        // must stay intact.
        MemoryNode node;
        node.id = f.fact_id;
        node.content_kind = detect_content_kind(f.content);
        node.key = f.key;
        node.content = f.content;
        node.scope = f.scope;
        node.authority = f.authority;
        node.timestamp = f.ts;
        m->insert_node(std::move(node));
      }
      reference_us = micros(Clock::now() - t0);
      reference_bytes = (rss_mib() - before) * 1024.0 * 1024.0;
    }
  }
  state.counters["us_per_fact"] = ours_us / static_cast<double>(n);
  state.counters["ref_us_per_fact"] = reference_us / static_cast<double>(n);
  state.counters["bytes_per_fact"] = ours_bytes / static_cast<double>(n);
  state.counters["ref_bytes_per_fact"] = reference_bytes / static_cast<double>(n);
  state.counters["ratio"] = ours_us / reference_us;
  state.counters["edges"] = static_cast<double>(edges);
}

void sizes(benchmark::internal::Benchmark* b) {
  // Manual time makes the benchmark library use the value from `SetIterationTime`, so every
  // benchmark registered through this function has to set it in each iteration. The 50 iterations
  // also fix the number of samples behind the percentiles.
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
  b->Arg(1000)->Arg(10000)->Arg(100000);
}

// Has to be registered ahead of `BM_ExpandGraph` and the igraph run. Both search the same shared
// corpus for their seeds, and if either went first, `cold_us` and `index_mib` would describe a
// search on an index already built.
BENCHMARK(BM_ScoreFacts)->Apply(sizes);
BENCHMARK(BM_ExpandGraph)->Apply(sizes);
BENCHMARK(BM_Fts5Bm25)->Apply(sizes);
BENCHMARK(BM_IgraphPersonalizedPageRank)->Apply(sizes);
// Registered without `sizes` because it never calls `SetIterationTime` and relies on the library's
// own clock. One iteration is enough, since each one already ingests the full set of facts twice.
BENCHMARK(BM_IngestSharedKeys)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
