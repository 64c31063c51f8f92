// The layered context at 1k, 10k and 100k facts (about 200 bytes and 3 edges each) with 50 skills,
// 200 conversation turns and 20 observations: a Full build and a Fast build against a plain
// reference on the same graph, timed alternately in one run: retrieval alone
// (score_facts_for_query limit 5 and expand_via_graph limit 50, damping 0.5) plus a plain join of
// the same fact lines into one text. The ratio shows what assembly adds to retrieval.
// Reports p50 and p99 (microseconds) of both and ratio = p50 / reference p50.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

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

// Writes `n` in base 26 with the lowest digit first, then adds "x". For 40 the digits are 14 and
// 1, giving "obx"; 700 gives "yabx" and 3000 gives "klex". The loop tests at its end so that 0
// still yields a letter, "ax". Different numbers give different words.
std::string word(std::uint32_t n) {
  std::string w;
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n != 0);
  return w + "x";
}

struct Corpus {
  std::unique_ptr<Memgine> memgine = std::make_unique<Memgine>(settings());
  std::string query;
};

// Builds the graph for a size once and returns the same one afterwards, so the Full and Fast
// benchmarks work on one store. The reference stays valid until exit because the map owns each
// corpus through a pointer.
Corpus& corpus(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  Memgine& m = *slot->memgine;
  // The fixed seed repeats the same texts and edges in every run of one build. Another standard
  // library may draw different ones, since the distributions are not specified exactly.
  std::mt19937 rng(42);
  std::vector<double> weights(5000);
  // Word 0 is drawn twice as often as word 1 and 5,000 times as often as word 4999. The
  // distribution scales the weights itself, so they need not sum to 1.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::uint32_t> vocabulary(weights.begin(), weights.end());
  // Stops at the first word that reaches the wanted size. Words here take at most five bytes with
  // their space, so `text(200)` is 200 to 204 bytes long.
  auto text = [&](std::size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += word(vocabulary(rng)) + ' ';
    return t;
  };
  const auto base = kiv::json::now();
  for (std::size_t i = 0; i < n; ++i) {
    MemoryNode node;
    // The 97 keys repeat in turn, so facts 0 and 97 share one. With 1,000 facts each key has 10 or
    // 11 of them.
    node.key = "topic " + word(static_cast<std::uint32_t>(i % 97));
    node.content = text(200);
    node.content_kind = detect_content_kind(node.content);
    node.id = "fact-" + std::to_string(i);
    node.authority = "user";
    node.scope = "global";
    node.timestamp = base + std::chrono::seconds(i);
    const NodeIndex added = m.insert_node(std::move(node));
    static constexpr EdgeKind kinds[] = {EdgeKind::DependsOn, EdgeKind::RelatedTo, EdgeKind::DerivedFrom};
    for (const EdgeKind kind : kinds) {
      // The first node has no earlier one to link to, and `added - 1` would not be a usable upper
      // bound. For later nodes the range ends just below the new index, so the edges added here
      // point back to earlier facts.
      if (added == 0) break;
      const auto target = std::uniform_int_distribution<NodeIndex>(0, added - 1)(rng);
      m.add_edge(added, target, kind, kind == EdgeKind::RelatedTo ? 0.5f : 1.0f);
    }
  }
  for (int i = 0; i < 50; ++i) {
    SkillTrigger t;
    t.task_keywords = {word(vocabulary(rng)), word(vocabulary(rng))};
    m.insert_skill_nodes("skill" + std::to_string(i), "", "linux", t, text(60),
                         i % 2 ? SkillScope::global() : SkillScope::of_domain("d"), "when needed");
  }
  // Turns and observations go in after the facts, so the random edge targets above can only be
  // facts.
  for (int i = 0; i < 200; ++i) {
    MemoryNode turn;
    turn.kind = NodeKind::ConversationTurn;
    turn.key = i % 2 ? "assistant" : "user";
    turn.content = text(80);
    turn.layer = 3;
    turn.timestamp = base + std::chrono::seconds(i);
    m.insert_node(std::move(turn));
  }
  for (int i = 0; i < 20; ++i) {
    MemoryNode obs;
    obs.kind = NodeKind::Observation;
    obs.key = "sensor" + std::to_string(i);
    obs.content = text(40);
    obs.layer = 4;
    obs.timestamp = base + std::chrono::seconds(i);
    m.insert_node(std::move(obs));
  }
  // One frequent, one middling and one rare word, with weights 1/41, 1/701 and 1/3001, so the
  // query mixes terms found in many facts with terms found in few.
  slot->query = word(40) + " " + word(700) + " " + word(3000);
  m.score_facts_for_query(slot->query, 5);  // the word index is built once, outside the timing
  return *slot;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The index is `q` times the count,
// capped at the last element: for the 30 samples used here, 0.5 picks index 15 and 0.99 picks 29,
// the slowest one.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Retrieval alone plus a plain join of the same kind of lines.
std::string reference(const Memgine& m, const std::string& query) {
  const ScoredNodes seeds = m.score_facts_for_query(query, 5);
  std::vector<ExpandedNode> expanded;
  // Without seeds there is nothing to expand, and the reference is then an empty text.
  if (!seeds.indices.empty()) {
    expanded = m.expand_via_graph(seeds.indices, std::span<const float>(seeds.scores), 50, true, 0.5f);
  }
  std::string out;
  for (const ExpandedNode& e : expanded) {
    const MemoryNode& n = m.graph().node(e.index);
    out += "- [" + n.id.value_or("?") + "] " + n.key + ": " + n.content + "\n";
  }
  return out;
}

// Alternates the context build and the plain reference over the same store and query, and keeps
// every sample so that percentiles can be taken. Both calls lie inside the benchmark's own timing,
// so the two sides can be told apart only in the counters.
void run(benchmark::State& state, ContextMode mode) {
  Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ours;
  std::vector<double> ref;
  for (auto _ : state) {
    auto t0 = Clock::now();
    LayeredContext built = c.memgine->assemble_context(c.query, std::nullopt, mode, std::nullopt, false);
    auto t1 = Clock::now();
    std::string plain = reference(*c.memgine, c.query);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(built);
    benchmark::DoNotOptimize(plain);
    ours.push_back(micros(t1 - t0));
    ref.push_back(micros(t2 - t1));
  }
  state.counters["p50_us"] = percentile(ours, 0.5);
  state.counters["p99_us"] = percentile(ours, 0.99);
  state.counters["ref_p50_us"] = percentile(ref, 0.5);
  state.counters["ref_p99_us"] = percentile(ref, 0.99);
  // The floor of 1e-9 keeps the division defined if the reference median is 0.
  state.counters["ratio"] = percentile(ours, 0.5) / std::max(percentile(ref, 0.5), 1e-9);
}

void BM_ContextFull(benchmark::State& state) { run(state, ContextMode::Full); }
void BM_ContextFast(benchmark::State& state) { run(state, ContextMode::Fast); }

// The iteration count is fixed at 30 because the benchmark library would otherwise choose it, and
// the number of samples behind the percentiles would vary between sizes and runs.
void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 100000}) b->Arg(n)->Iterations(30)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_ContextFull)->Apply(sizes);
BENCHMARK(BM_ContextFast)->Apply(sizes);

BENCHMARK_MAIN();
