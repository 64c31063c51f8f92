#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/routing/adaptive_router.hpp"

namespace kiv::inference {
namespace adaptive_router_test {

using namespace std::chrono_literals;
using kiv::base::ManualClock;
using kiv::base::diag::CaptureCollector;
using kiv::base::diag::ScopedCollector;

// ---- Classification ------------------------------------------------------------------------

// Records every attempt and answers yes for the languages it is told to.
class RecordingProbe final : public SymbolProbe {
 public:
  explicit RecordingProbe(std::vector<SourceLanguage> accepts = {}) : accepts_(std::move(accepts)) {}
  bool yields_symbol(std::string_view text, SourceLanguage language) const override {
    calls.emplace_back(std::string(text), language);
    return std::find(accepts_.begin(), accepts_.end(), language) != accepts_.end();
  }
  mutable std::vector<std::pair<std::string, SourceLanguage>> calls;

 private:
  std::vector<SourceLanguage> accepts_;
};

std::string words(std::size_t n, std::string_view word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(ClassifyPrompt, CuesAndLengthWithoutBlocks) {
  const struct {
    std::string prompt;
    TaskComplexity expected;
  } cases[] = {
      {"", TaskComplexity::Simple},
      {"Please fix the login page", TaskComplexity::Code},
      {"The prefix of this sentence", TaskComplexity::Code},  // plain substring: "fix"
      {"DEBUG THIS", TaskComplexity::Code},
      {"Import numpy please", TaskComplexity::Simple},  // code cues are case-sensitive
      {"import numpy", TaskComplexity::Code},
      {"open ``` and never close", TaskComplexity::Code},
      {"how are you doing today friend", TaskComplexity::Simple},
      {words(23), TaskComplexity::Simple},
      {words(24), TaskComplexity::Medium},
      {words(39) + " who is", TaskComplexity::Simple},
      {words(40), TaskComplexity::Medium},
      {words(29) + " design", TaskComplexity::Complex},
      {words(385), TaskComplexity::Medium},
      {words(386), TaskComplexity::Complex},
      {words(400), TaskComplexity::Complex},
      {words(30, "a\u3000b"), TaskComplexity::Medium},  // ideographic space separates words: 60 words
      {words(20) + " Step By Step", TaskComplexity::Complex},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_prompt_task(c.prompt), c.expected) << c.prompt.substr(0, 60);
}

TEST(ClassifyPrompt, FencedBlocksAskTheProbeInLanguageOrder) {
  RecordingProbe none;
  const std::string prompt = "Look at this\n```sh\n$ ls -l\n```\nthen import it and ```\n  \n\t\n``` and ```go\nx\n```";
  EXPECT_EQ(classify_prompt_task(prompt, &none), TaskComplexity::Simple);  // "import " outside is not consulted
  const std::vector<SourceLanguage> order = {SourceLanguage::Rust, SourceLanguage::Python, SourceLanguage::TypeScript,
                                             SourceLanguage::JavaScript, SourceLanguage::Go};
  ASSERT_EQ(none.calls.size(), 10u);  // the blank block is skipped before any attempt
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(none.calls[i].first, "$ ls -l");  // tag line skipped, white space trimmed
    EXPECT_EQ(none.calls[i].second, order[i]);
    EXPECT_EQ(none.calls[5 + i].first, "x");
    EXPECT_EQ(none.calls[5 + i].second, order[i]);
  }
  // A fix cue still makes it code.
  EXPECT_EQ(classify_prompt_task(prompt + " fix", &none), TaskComplexity::Code);
}

TEST(ClassifyPrompt, TheFirstSymbolEndsTheDetection) {
  RecordingProbe python({SourceLanguage::Python});
  EXPECT_EQ(classify_prompt_task("```python\ndef f(): pass\n```\n```\nmore\n```", &python), TaskComplexity::Code);
  ASSERT_EQ(python.calls.size(), 2u);
  EXPECT_EQ(python.calls[0], std::make_pair(std::string("def f(): pass"), SourceLanguage::Rust));
  EXPECT_EQ(python.calls[1].second, SourceLanguage::Python);
  // A fence line without a line feed: the body starts right after the fence.
  RecordingProbe go({SourceLanguage::Go});
  EXPECT_EQ(classify_prompt_task("```x```", &go), TaskComplexity::Code);
  EXPECT_EQ(go.calls.front().first, "x");
}

TEST(ClassifyPrompt, WithoutAProbeABlockAloneIsNotCode) {
  EXPECT_EQ(classify_prompt_task("```rust\nfn main() {}\n```"), TaskComplexity::Simple);
  EXPECT_EQ(required_capabilities_for(TaskComplexity::Medium), std::vector<ModelCapability>{ModelCapability::generate});
  EXPECT_EQ(required_capabilities_for(TaskComplexity::Code), std::vector<ModelCapability>{ModelCapability::code});
  EXPECT_EQ(required_capabilities_for(TaskComplexity::Complex),
            std::vector<ModelCapability>{ModelCapability::reasoning});
}

// ---- Routing -------------------------------------------------------------------------------

ModelSchema model(std::string id, std::vector<ModelCapability> caps = {ModelCapability::generate,
                                                                        ModelCapability::code,
                                                                        ModelCapability::reasoning,
                                                                        ModelCapability::tool_use}) {
  ModelSchema m;
  m.id = id;
  m.name = id;
  m.capabilities = std::move(caps);
  m.source = RemoteApiSource{"https://x", "K", {}, std::nullopt, ApiProtocol::open_ai_compat};
  m.available = true;
  m.ready = true;
  return m;
}

struct RouterTest : ::testing::Test {
  ManualClock clock;
  OutcomeTracker tracker{clock};
  UnifiedRegistry registry;
  RouterSettings settings = [] {
    RouterSettings s;
    s.local_memory_budget_mb = 16000;
    s.min_observations = 5;
    s.exploration_weight = 2.0;
    s.complex_fallback_model = "Big-Model";
    return s;
  }();
  std::shared_ptr<SharedCircuitBreakers> breakers = std::make_shared<SharedCircuitBreakers>(30, 1, clock);
  std::shared_ptr<CaptureCollector> capture = std::make_shared<CaptureCollector>();
  ScopedCollector scope{capture};

  AdaptiveRouter router() const {
    return AdaptiveRouter(settings, breakers, std::make_unique<SeededUniformSource>(7));
  }
  RouteRequest request(std::string_view prompt = "hello there") const {
    RouteRequest r;
    r.prompt = prompt;
    r.registry = &registry;
    r.tracker = &tracker;
    return r;
  }
};

TEST_F(RouterTest, AnEmptyRegistryGivesTheFixedFallback) {
  const RoutingDecision d = router().route_request(request());
  EXPECT_EQ(d.model_id, "Qwen3-0.6B");
  EXPECT_EQ(d.model_name, "Qwen3-0.6B");
  EXPECT_EQ(d.strategy, RoutingStrategy::SchemaBased);
  EXPECT_DOUBLE_EQ(d.score, 0.5);
  EXPECT_EQ(d.reason, "Simple task → Qwen3-0.6B (cold start, no candidates)");
  EXPECT_TRUE(d.fallbacks.empty());
  EXPECT_TRUE(d.candidates.empty());
  EXPECT_EQ(d.task, TaskType::generate);

  ModelSchema q = model("local/qwen3-0.6b-q4");
  q.name = "qwen3-0.6B";
  q.available = false;  // unusable, so no candidate; the fallback still finds it by name
  q.context_length = 32768;
  registry.insert(q);
  const RoutingDecision named = router().route_request(request());
  EXPECT_EQ(named.model_id, "local/qwen3-0.6b-q4");
  EXPECT_EQ(named.model_name, "Qwen3-0.6B");
  EXPECT_EQ(named.context_length, 32768u);

  EXPECT_EQ(router().route_request(request(words(30) + " design")).model_id, "Big-Model");
}

TEST_F(RouterTest, ColdStartRulesInOrder) {
  settings.local_memory_budget_mb = 8000;
  ModelSchema small_local = model("l-small");
  small_local.source = LocalSource{"r", "f", "t"};
  small_local.cost.size_mb = 1500;  // prior 0.38
  small_local.capabilities = {ModelCapability::generate, ModelCapability::vision};
  ModelSchema big_local = small_local;
  big_local.id = big_local.name = "l-big";
  big_local.cost.size_mb = 5000;  // prior 0.52
  registry.insert(small_local);
  registry.insert(big_local);
  settings.local_models_enabled = false;  // no candidates, but the cold start still considers them
  RouteRequest r = request();
  IntentHint intent;
  intent.require = {ModelCapability::vision};
  r.intent = &intent;
  RoutingDecision d = router().route_request(r);
  EXPECT_EQ(d.model_id, "l-big");
  EXPECT_EQ(d.reason, "Simple task → l-big (capability-satisfying local cold start)");
  EXPECT_DOUBLE_EQ(d.score, 0.52);

  r.has_images = true;  // the vision fallback comes first: the first vision model in order
  intent.exclude_models = {"l-big"};
  d = router().route_request(r);
  EXPECT_EQ(d.model_id, "l-small");
  EXPECT_EQ(d.reason, "Simple task → l-small (cold start, vision fallback)");
  EXPECT_DOUBLE_EQ(d.score, 0.5);
}

TEST_F(RouterTest, ExclusionOfEveryCandidateKeepsTheFullSet) {
  registry.insert(model("a"));
  registry.insert(model("b"));
  IntentHint intent;
  intent.exclude_models = {"a", "b"};
  RouteRequest r = request();
  r.intent = &intent;
  const RoutingDecision d = router().route_request(r);
  EXPECT_TRUE(d.model_id == "a" || d.model_id == "b");
  EXPECT_EQ(d.candidates.size(), 2u);
  const auto event = capture->find_event("model exclusion left no candidates; keeping full set");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->field_text("exclude_set"), "a,b");

  intent.exclude_models = {"a"};
  EXPECT_EQ(router().route_request(r).model_id, "b");
}

TEST_F(RouterTest, AnUnmetMultiToolRequirementIsDropped) {
  registry.insert(model("tools"));
  ModelSchema plain = model("plain", {ModelCapability::generate});
  registry.insert(plain);
  RouteRequest r = request("Please do this: 1. rename the file 2. update the docs");
  r.has_tools = true;
  const RoutingDecision d = router().route_request(r);
  EXPECT_EQ(d.model_id, "tools");
  EXPECT_EQ(d.reason.find("cold start"), std::string::npos);

  // When a model offers it, the requirement stays and selects it.
  ModelSchema multi = model("z-multi");
  multi.capabilities.push_back(ModelCapability::multi_tool_call);
  registry.insert(multi);
  for (const char* prompt : {"do x and also y", "- add a test\n- fix the build", "1) a 2) b"}) {
    RouteRequest m = request(prompt);
    m.has_tools = true;
    EXPECT_EQ(router().route_request(m).model_id, "z-multi") << prompt;
  }
}

TEST_F(RouterTest, NoFittingContextMeansCompaction) {
  ModelSchema a = model("a");
  a.context_length = 8000;
  ModelSchema b = model("b");
  b.context_length = 4000;
  registry.insert(a);
  registry.insert(b);
  RouteRequest r = request();
  r.needed_tokens = 100000;
  r.prompt_tokens = 96000;
  r.max_output_tokens = 4000;
  const RoutingDecision d = router().route_request(r);
  EXPECT_TRUE(d.needs_compaction);
  EXPECT_EQ(d.candidates.size(), 2u);
  const std::string note = " [compaction needed: 100000→" + std::to_string(d.context_length) + "tok])";
  EXPECT_NE(d.reason.find(note), std::string::npos) << d.reason;
  EXPECT_TRUE(capture->find_event("no model fits full prompt — compaction will be needed"));

  // A model without a recorded window always fits; the others become trailing fallbacks.
  ModelSchema unknown = model("c-unknown");
  registry.insert(unknown);
  const RoutingDecision fit = router().route_request(r);
  EXPECT_EQ(fit.model_id, "c-unknown");
  EXPECT_FALSE(fit.needs_compaction);
  EXPECT_EQ(fit.fallbacks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fit.candidates.size(), 1u);
}

TEST_F(RouterTest, QualityWorkloadTakesTheLastOfEqualScores) {
  registry.insert(model("a"));
  registry.insert(model("b"));
  RouteRequest r = request();
  r.workload = Workload::quality;
  const RoutingDecision d = router().route_request(r);
  EXPECT_EQ(d.model_id, "b");
  EXPECT_EQ(d.strategy, RoutingStrategy::SchemaBased);
  EXPECT_EQ(d.fallbacks, std::vector<std::string>{"a"});
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[0].model_id, "a");  // stable ranking: equal scores keep id order
  EXPECT_FALSE(d.candidates[0].chosen);
  EXPECT_TRUE(d.candidates[1].chosen);
  EXPECT_TRUE(d.candidates[0].in_band);
  EXPECT_NEAR(d.candidates[0].estimated_quality, 0.6, 1e-12);
  char score[32];
  std::snprintf(score, sizeof score, "%.2f", d.score);
  EXPECT_EQ(d.reason, "Simple task → b via SchemaBased (quality: " + std::string(score) + ", 2 candidates)");
  // The intent's flags choose the workload.
  IntentHint intent;
  intent.high_stakes = true;
  r.workload = Workload::interactive;
  r.intent = &intent;
  EXPECT_EQ(router().route_request(r).model_id, "b");
}

TEST_F(RouterTest, ThompsonSamplingReportsItsStrategy) {
  registry.insert(model("m"));
  auto strategy = [&] { return router().route_request(request()).strategy; };
  EXPECT_EQ(strategy(), RoutingStrategy::SchemaBased);  // no profile
  ModelOutcomeStats& s = tracker.profiles()["m"] = new_model_outcome_stats("m", 0);
  EXPECT_EQ(strategy(), RoutingStrategy::SchemaBased);  // a profile without calls
  s.total_calls = 2;
  EXPECT_EQ(strategy(), RoutingStrategy::Exploration);
  s.total_calls = 5;
  EXPECT_EQ(strategy(), RoutingStrategy::ProfileBased);
  settings.min_observations = 0;
  s.total_calls = 0;
  EXPECT_EQ(strategy(), RoutingStrategy::ProfileBased);
  const RoutingDecision d = router().route_request(request());
  EXPECT_EQ(d.reason.rfind("Simple task → m via ProfileBased (quality: ", 0), 0u) << d.reason;
}

TEST_F(RouterTest, SamplingFavoursTheProvenModel) {
  registry.insert(model("good"));
  registry.insert(model("bad"));
  tracker.profiles()["good"] = new_model_outcome_stats("good", 0);
  tracker.profiles()["good"].success_count = 50;
  tracker.profiles()["bad"] = new_model_outcome_stats("bad", 0);
  tracker.profiles()["bad"].fail_count = 50;
  AdaptiveRouter r = router();
  int good = 0;
  for (int i = 0; i < 50; ++i) good += r.route_request(request()).model_id == "good";
  EXPECT_GE(good, 48);
}

TEST_F(RouterTest, OpenRouterModelsNeedAKeySourceOthersNeedAvailability) {
  ModelSchema or_model = model("or");
  or_model.source = RemoteApiSource{"https://o", "OPENROUTER_API_KEY", {}, std::nullopt, ApiProtocol::open_router};
  or_model.available = false;
  ModelSchema off = model("off");
  off.available = false;
  registry.insert(or_model);
  registry.insert(off);
  RouteRequest r = request();
  r.workload = Workload::quality;
  int asked = 0;
  r.openrouter_key_present = [&] {
    ++asked;
    return true;
  };
  RoutingDecision d = router().route_request(r);
  EXPECT_EQ(d.model_id, "or");
  EXPECT_EQ(d.candidates.size(), 1u);
  EXPECT_EQ(asked, 1);
  r.openrouter_key_present = [] { return false; };
  d = router().route_request(r);
  EXPECT_EQ(d.reason, "Simple task → Qwen3-0.6B (cold start, no candidates)");
}

TEST_F(RouterTest, RateLimitedModelsAreSkippedUntilTheCooldownEnds) {
  registry.insert(model("a"));
  registry.insert(model("b"));
  tracker.record_model_failure(tracker.new_trace_id("a", TaskType::generate, "r"), "API returned 429");
  IntentHint intent;
  intent.exclude_models = {"b"};  // even the exclusion fallback does not bring it back
  RouteRequest r = request();
  r.intent = &intent;
  RoutingDecision d = router().route_request(r);
  EXPECT_EQ(d.model_id, "b");
  EXPECT_EQ(d.candidates.size(), 1u);
  clock.advance(60s);
  d = router().route_request(r);
  EXPECT_EQ(d.model_id, "a");
}

TEST_F(RouterTest, ARateLimitedModelCanStillBeAColdStart) {
  registry.insert(model("a"));
  tracker.record_model_failure(tracker.new_trace_id("a", TaskType::generate, "r"), "429");
  const RoutingDecision d = router().route_request(request());
  EXPECT_EQ(d.model_id, "a");
  EXPECT_EQ(d.reason.find("(capability-satisfying cold start)") != std::string::npos, true) << d.reason;
}

TEST_F(RouterTest, TheAdmissionCheckLeavesAnUnchosenBreakerAlone) {
  registry.insert(model("a"));
  registry.insert(model("b"));
  breakers->record_failure("a");  // threshold 1: open
  RouteRequest r = request();
  r.workload = Workload::quality;
  RoutingDecision d = router().route_request(r);
  EXPECT_EQ(d.candidates.size(), 1u);
  EXPECT_TRUE(capture->find_event("skipped by circuit breaker"));
  clock.advance(30s);
  for (int i = 0; i < 3; ++i) {
    d = router().route_request(r);
    EXPECT_EQ(d.candidates.size(), 2u);  // admitted every time
  }
  EXPECT_EQ(breakers->snapshot("a")->state, CircuitState::Open);
  // The generate path takes the probe for the model it attempts.
  EXPECT_TRUE(breakers->begin_attempt("a"));
  EXPECT_EQ(router().route_request(r).candidates.size(), 1u);
}

TEST_F(RouterTest, TheReliabilityBandOrdersFallbacks) {
  // Code task, interactive: the band applies. "a" and "c" share the best estimate.
  ModelSchema a = model("a");
  ModelSchema b = model("b", {ModelCapability::generate, ModelCapability::code});
  b.trust_tier = TrustTier::community;  // prior 0.48, outside the band
  b.performance.latency_p50_ms = 10;    // but the best latency
  b.cost.output_per_mtok = 0.0;
  ModelSchema c = model("c");
  for (const ModelSchema& m : {a, b, c}) registry.insert(m);
  const RoutingDecision d = router().route_request(request("fix it"));
  EXPECT_EQ(d.complexity, TaskComplexity::Code);
  EXPECT_EQ(d.task, TaskType::code);
  ASSERT_EQ(d.candidates.size(), 3u);
  EXPECT_EQ(d.candidates[0].model_id, "b");  // ranked first by score
  EXPECT_FALSE(d.candidates[0].in_band);
  EXPECT_TRUE(d.model_id == "a" || d.model_id == "c");
  EXPECT_EQ(d.fallbacks.back(), "b");  // band members first
  EXPECT_TRUE(capture->find_event("outcome-first: selection restricted to reliability band"));
}

TEST_F(RouterTest, EligibilityRules) {
  ModelSchema base = model("m");
  const struct {
    const char* name;
    std::function<void(ModelSchema&, RouterSettings&, RouteRequest&, IntentHint&)> change;
    bool candidate;
  } cases[] = {
      {"plain", [](auto&, auto&, auto&, auto&) {}, true},
      {"command-line vision without images", [](auto& m, auto&, auto&, auto&) { m.tags = {"mlx-vlm-cli"}; }, false},
      {"command-line vision with images",
       [](auto& m, auto&, auto& r, auto&) {
         m.tags = {"mlx-vlm-cli"};
         m.capabilities.push_back(ModelCapability::vision);
         r.has_images = true;
       },
       true},
      {"not ready, readiness required",
       [](auto& m, auto&, auto&, auto& i) {
         m.ready = false;
         i.require_ready = true;
       },
       true},  // the filter runs again without readiness
      {"local without size, budget above 0",
       [](auto& m, auto& s, auto&, auto&) {
         m.source = LocalSource{"r", "f", "t"};
         s.local_memory_budget_mb = 1;
       },
       true},
      {"local without size, budget 0",
       [](auto& m, auto& s, auto&, auto&) {
         m.source = LocalSource{"r", "f", "t"};
         s.local_memory_budget_mb = 0;
       },
       false},
      {"local at the budget",
       [](auto& m, auto& s, auto&, auto&) {
         m.source = LocalSource{"r", "f", "t"};
         m.cost.size_mb = 16000;
         s.local_memory_budget_mb = 16000;
       },
       false},
      {"local models disabled",
       [](auto& m, auto& s, auto&, auto&) {
         m.source = MlxSource{"r", std::nullopt};
         s.local_models_enabled = false;
       },
       false},
      {"latency above the cap",
       [](auto& m, auto& s, auto&, auto&) {
         m.performance.latency_p50_ms = 900;
         s.max_latency_ms = 800;
       },
       false},
      {"unknown latency under a cap", [](auto&, auto& s, auto&, auto&) { s.max_latency_ms = 1; }, true},
      {"price above the cap",
       [](auto& m, auto& s, auto&, auto&) {
         m.cost.output_per_mtok = 15.0;
         s.max_output_price_per_1k = 0.01;
       },
       false},
      {"no price, non-negative cap", [](auto&, auto& s, auto&, auto&) { s.max_output_price_per_1k = 0.0; }, true},
      {"no price, negative cap", [](auto&, auto& s, auto&, auto&) { s.max_output_price_per_1k = -1.0; }, false},
      {"missing required capability",
       [](auto&, auto&, auto&, auto& i) { i.require = {ModelCapability::audio_understanding}; }, false},
  };
  for (const auto& c : cases) {
    ModelSchema m = base;
    RouterSettings saved = settings;
    RouteRequest r = request();
    IntentHint intent;
    c.change(m, settings, r, intent);
    r.intent = &intent;
    registry = UnifiedRegistry();
    registry.insert(m);
    const RoutingDecision d = router().route_request(r);
    EXPECT_EQ(d.candidates.size(), c.candidate ? 1u : 0u) << c.name << ": " << d.reason;
    settings = saved;
  }
}

TEST_F(RouterTest, TierNotes) {
  ModelSchema cheap = model("cheap");
  cheap.tags = {"openrouter", "cheap"};
  cheap.cost.input_per_mtok = 0.1;
  cheap.cost.output_per_mtok = 0.4;
  cheap.cost.pricing_tiers = {{1000, {0.2, std::nullopt, std::nullopt, std::nullopt}}};
  registry.insert(cheap);
  RouteRequest r = request();
  r.prompt_tokens = 2000;
  const RoutingDecision d = router().route_request(r);
  const std::string note = ", low-cost tier ($0.200/MTok input, $0.400/MTok output at 2000 prompt tokens)";
  ASSERT_GE(d.reason.size(), note.size());
  EXPECT_EQ(d.reason.substr(d.reason.size() - note.size()), note);

  ModelSchema frontier = model("cheap");
  frontier.tags = {"openrouter", "frontier"};
  registry.insert(frontier);
  EXPECT_NE(router().route_request(r).reason.find(" candidates), frontier quality tier"), std::string::npos);
}

TEST(Routing, EffectiveWorkloadAndTaskType) {
  IntentHint intent;
  EXPECT_EQ(effective_workload(nullptr, Workload::batch), Workload::batch);
  EXPECT_EQ(effective_workload(&intent, Workload::batch), Workload::batch);
  intent.prefer_local = true;
  EXPECT_EQ(effective_workload(&intent, Workload::batch), Workload::local_preferred);
  intent.prefer_quality = true;
  EXPECT_EQ(effective_workload(&intent, Workload::batch), Workload::quality);
  intent.prefer_fast = true;
  EXPECT_EQ(effective_workload(&intent, Workload::batch), Workload::fastest);
  intent.high_stakes = true;
  EXPECT_EQ(effective_workload(&intent, Workload::batch), Workload::quality);

  EXPECT_EQ(routing_task_type(nullptr, TaskComplexity::Medium), TaskType::generate);
  EXPECT_EQ(routing_task_type(nullptr, TaskComplexity::Complex), TaskType::reasoning);
  IntentHint classify;
  classify.task = TaskHint::classify;
  EXPECT_EQ(routing_task_type(&classify, TaskComplexity::Code), TaskType::classify);

  const RoutingDecision d = explicit_routing_decision("x");
  EXPECT_EQ(d.strategy, RoutingStrategy::Explicit);
  EXPECT_EQ(d.reason, "explicit model");
  EXPECT_EQ(d.model_name, "x");
}

TEST(Routing, GammaDrawsHaveTheirMean) {
  SeededUniformSource random(1);
  for (double shape : {0.3, 1.0, 4.0}) {
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) sum += sample_gamma(random, shape);
    EXPECT_NEAR(sum / n, shape, shape * 0.05) << shape;
  }
  ManualClock clock;
  OutcomeTracker tracker(clock);
  EXPECT_EQ(choose_by_thompson_sampling(0, 1.0, {}, tracker, random),
            std::make_pair(std::string(), RoutingStrategy::SchemaBased));
}

}  // namespace
}  // namespace kiv::inference
