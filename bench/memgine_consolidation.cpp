// One consolidation pass over 10k facts (with stored vectors) and 2k conversation turns far above
// the compaction threshold, with an embedder and a model that answer at once: 128-dimensional
// vectors, turns in topics of ten (so chunks form), facts unrelated to the turns (so no turn is
// covered and every turn is compared with every fact). Each iteration builds a fresh store
// outside the timing, then times the pass and, alternately, the plain loop of the same
// turn-by-fact dot products that the covering check cannot go below.
// Reports pass_ms and ref_ms (medians), ratio = pass / reference, turns compacted per second of
// the pass and the turns compacted by one pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/memgine/memgine.hpp"

namespace {

using namespace kiv::memgine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFacts = 10000;
constexpr std::size_t kTurns = 2000;
constexpr std::size_t kDimensions = 128;
constexpr std::size_t kRecentTurns = 6;

MemgineSettings settings() {
  return MemgineSettings{.default_total_budget = 4000, .fact_share = 0.5, .conversation_share = 0.3,
                         .environment_items = 5, .skill_limit = 3, .code_token_divisor = 1.0,
                         .structured_token_divisor = 1.0, .reserved_tokens = 1000, .window_share = 0.25,
                         .usage_bonus_weight = 0.0, .usage_exploration = 0.0, .compaction_threshold = 0.8,
                         .summary_promotion_threshold = 0.9, .recent_turns_kept = kRecentTurns,
                         .chunk_max_turns = 10, .success_rate_threshold = 0.6, .min_observations = 5,
                         .wilson_z = 1.96, .stats_carry_over = 0.5};
}

kiv::base::AsyncRuntime& runtime() {
  static auto* r = new kiv::base::AsyncRuntime();
  return *r;
}

std::vector<float> unit(std::vector<float> v) {
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  const auto scale = static_cast<float>(1.0 / std::sqrt(std::max(norm, 1e-12)));
  for (float& x : v) x *= scale;
  return v;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDimensions);
  for (float& x : v) x = d(rng);
  return unit(std::move(v));
}

// A word of the vocabulary: "w" and its number.
std::string word(std::uint32_t n) { return "w" + std::to_string(n); }

// Texts and vectors shared by every iteration.
struct Corpus {
  std::vector<std::string> facts;
  std::vector<std::vector<float>> fact_vectors;
  std::vector<std::string> turns;
  std::vector<std::vector<float>> turn_vectors;
  std::map<std::string, std::vector<float>, std::less<>> by_content;
};

const Corpus& corpus() {
  static const Corpus* made = [] {
    auto* c = new Corpus;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> vocabulary(0, 20000);
    auto text = [&](std::size_t bytes, const std::string& first) {
      std::string t = first;
      while (t.size() < bytes) t += ' ' + word(vocabulary(rng));
      return t;
    };
    for (std::size_t i = 0; i < kFacts; ++i) {
      c->facts.push_back(text(100, "fact" + word(static_cast<std::uint32_t>(i))));
      c->fact_vectors.push_back(random_vector(rng));
    }
    std::vector<float> topic;
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < kTurns; ++i) {
      if (i % 10 == 0) topic = random_vector(rng);
      std::vector<float> v = topic;
      for (float& x : v) x += noise(rng);
      c->turns.push_back(text(80, "turn" + word(static_cast<std::uint32_t>(i))));
      c->turn_vectors.push_back(unit(std::move(v)));
      c->by_content.emplace(c->turns.back(), c->turn_vectors.back());
    }
    return c;
  }();
  return *made;
}

// Answers at once: the corpus vector of a turn, a vector drawn from the text's hash otherwise;
// every generation gets the same short summary.
class InstantModel final : public FactEmbedder {
 public:
  boost::asio::awaitable<std::string> generate(const kiv::inference::GenerateRequest&) override {
    co_return std::string(R"({"summary": "The team went over the open items.", "key_facts": []})");
  }
  boost::asio::awaitable<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) {
      const std::string_view content = std::string_view(t).substr(t.find(": ") + 2);
      auto found = corpus().by_content.find(content);
      if (found != corpus().by_content.end()) {
        out.push_back(found->second);
      } else {
        std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string_view>{}(content)));
        out.push_back(random_vector(rng));
      }
    }
    co_return out;
  }
};

std::unique_ptr<Memgine> fresh_store() {
  const Corpus& c = corpus();
  auto m = std::make_unique<Memgine>(settings());
  m->set_embedder(std::make_shared<InstantModel>());
  const auto base = kiv::json::now() - std::chrono::hours(24);
  for (std::size_t i = 0; i < kFacts; ++i) {
    MemoryNode fact;
    fact.kind = NodeKind::Fact;
    fact.key = "topic" + std::to_string(i % 97);
    fact.content = c.facts[i];
    fact.id = "fact-" + std::to_string(i);
    fact.authority = "user";
    fact.scope = "global";
    fact.layer = 2;
    fact.timestamp = base;
    const NodeIndex index = m->insert_node(std::move(fact));
    m->embeddings().emplace(index, c.fact_vectors[i]);
  }
  for (std::size_t i = 0; i < kTurns; ++i) {
    MemoryNode turn;
    turn.kind = NodeKind::ConversationTurn;
    turn.key = i % 2 ? "assistant" : "user";
    turn.content = c.turns[i];
    turn.scope = "global";
    turn.layer = 3;
    turn.timestamp = base + std::chrono::seconds(static_cast<std::int64_t>(i));
    m->insert_node(std::move(turn));
  }
  return m;
}

// The covering check's floor: every examined turn against every fact, one dot product each.
float plain_dot_loop() {
  const Corpus& c = corpus();
  float best = -1.0f;
  for (std::size_t t = 0; t + kRecentTurns < kTurns; ++t) {
    const std::vector<float>& a = c.turn_vectors[t];
    for (const std::vector<float>& b : c.fact_vectors) {
      float s = 0.0f;
      for (std::size_t k = 0; k < kDimensions; ++k) s += a[k] * b[k];
      best = std::max(best, s);
    }
  }
  return best;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_ConsolidationPass(benchmark::State& state) {
  std::vector<double> pass;
  std::vector<double> reference;
  std::uint64_t compacted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Memgine> m = fresh_store();
    state.ResumeTiming();

    const auto t0 = Clock::now();
    const MaintenanceReport report = runtime().block_on(m->consolidate());
    const auto t1 = Clock::now();
    const float best = plain_dot_loop();
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(best);
    benchmark::DoNotOptimize(report);
    pass.push_back(millis(t1 - t0));
    reference.push_back(millis(t2 - t1));
    compacted = report.turns_compacted;

    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  if (compacted == 0) state.SkipWithError("the pass compacted no turn");
  const double pass_ms = median(pass);
  const double ref_ms = median(reference);
  state.counters["pass_ms"] = pass_ms;
  state.counters["ref_ms"] = ref_ms;
  state.counters["ratio"] = pass_ms / std::max(ref_ms, 1e-9);
  state.counters["turns_per_s"] = static_cast<double>(compacted) / std::max(pass_ms / 1000.0, 1e-9);
  state.counters["turns_compacted"] = static_cast<double>(compacted);
}

}  // namespace

BENCHMARK(BM_ConsolidationPass)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
