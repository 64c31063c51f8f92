#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/inference/routing/calibration.hpp"
#include "kiv/inference/routing/router.hpp"

namespace kiv::inference {
namespace calibration_test {

using kiv::base::ManualClock;

ModelSchema remote(std::string id, std::vector<std::string> tags = {}) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = m.id;
  m.source = RemoteApiSource{"https://x", "K", {}, std::nullopt, ApiProtocol::open_ai_compat};
  m.tags = std::move(tags);
  return m;
}

ModelSchema local(std::string id, std::optional<std::uint64_t> size_mb) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = m.id;
  m.source = LocalSource{"r", "f", "t"};
  m.cost.size_mb = size_mb;
  return m;
}

TEST(PriorQuality, FallbacksWithoutBenchmarks) {
  ModelSchema frontier = remote("a", {"openrouter", "frontier"});
  EXPECT_DOUBLE_EQ(prior_quality(frontier), 0.85);
  frontier.trust_tier = TrustTier::community;
  EXPECT_DOUBLE_EQ(prior_quality(frontier), 0.48);
  EXPECT_DOUBLE_EQ(prior_quality(remote("b", {"openrouter", "balanced"})), 0.72);
  EXPECT_DOUBLE_EQ(prior_quality(remote("c")), 0.6);

  const struct {
    std::optional<std::uint64_t> size;
    double prior;
  } sizes[] = {{std::nullopt, 0.35}, {0, 0.35}, {999, 0.30}, {1999, 0.38}, {2999, 0.45}, {4900, 0.52}, {6000, 0.60}};
  for (const auto& c : sizes) EXPECT_DOUBLE_EQ(prior_quality(local("l", c.size)), c.prior);
}

TEST(PriorQuality, BenchmarksAgainstTheFrontierReferences) {
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scope(capture);
  const FrontierRefs refs{{"bench", 1.0}};
  ModelSchema m = remote("m");
  m.public_benchmarks = {{"bench", 1.2}};
  EXPECT_DOUBLE_EQ(prior_quality(m, refs), 0.92);
  const auto warning = capture->find_event(kAboveFrontierWarning);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->field_text("model"), "m");
  EXPECT_EQ(warning->field_text("benchmark"), "bench");

  m.public_benchmarks = {{"bench", 0.5}};
  EXPECT_NEAR(prior_quality(m, refs), 0.66, 1e-12);
  m.public_benchmarks = {{"unanchored", 0.2}};
  EXPECT_DOUBLE_EQ(prior_quality(m, refs), 0.4);  // clamped raw score of a remote model
  ModelSchema l = local("l", 100);
  l.public_benchmarks = {{"unanchored", 0.9}, {"bench", 0.5}};
  EXPECT_NEAR(prior_quality(l, refs), (0.6 + 0.66) / 2, 1e-12);
}

TEST(PriorQuality, TheProcessTableComesFromTheCatalog) {
  EXPECT_EQ(&frontier_refs(), &frontier_refs());
  for (const ModelSchema& m : builtin_catalog()) {
    const double p = prior_quality(m);
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
}

TEST(EstimatedQuality, MovesThePriorTowardObservations) {
  ManualClock clock;
  OutcomeTracker tracker(clock);
  const ModelSchema m = remote("m");
  EXPECT_DOUBLE_EQ(estimated_quality(m, TaskType::generate, tracker), 0.6);  // no profile
  ModelOutcomeStats& s = tracker.profiles()["m"] = new_model_outcome_stats("m", 0);
  s.ema_quality = 0.1;
  s.quality_observations = 2;
  EXPECT_NEAR(estimated_quality(m, TaskType::generate, tracker), 0.35, 1e-12);
  // The task's own statistics take precedence when present.
  s.task_stats["code"] = TaskOutcomeStats{0, 0, 0, 0.0, 0.6, 4, 0};
  EXPECT_NEAR(estimated_quality(m, TaskType::code, tracker), 0.6, 1e-12);
}

struct ScoreTest : ::testing::Test {
  ManualClock clock;
  OutcomeTracker tracker{clock};
  RouterSettings settings;
};

TEST_F(ScoreTest, MeasuredLatencyBlendsInByObservations) {
  settings.min_observations = 6;
  // A local model of 100 MB: prior 0.30, static latency 0.5 (no tokens per second), cost 1.
  const ModelSchema l = local("m", 100);
  ModelOutcomeStats& s = tracker.profiles()["m"] = new_model_outcome_stats("m", 0);
  s.total_calls = 3;
  s.total_latency_ms = 6000;  // 2000 ms on average, measured score 0.8
  const double latency = 0.5 * 0.5 + 0.5 * 0.8;  // 0.65
  // quality workload: 0.85 Q + 0.05 L + 0.10 C and no bonuses.
  EXPECT_NEAR(score_model(settings, l, TaskType::generate, tracker, Workload::quality, {}),
              0.85 * 0.30 + 0.05 * latency + 0.10 * 1.0, 1e-12);
  s.total_calls = 6;  // enough calls: the measured figure alone
  s.total_latency_ms = 12000;
  EXPECT_NEAR(score_model(settings, l, TaskType::generate, tracker, Workload::quality, {}),
              0.85 * 0.30 + 0.05 * 0.8 + 0.10 * 1.0, 1e-12);
  s.task_stats["generate"].calls = 1;  // the task's own mean wins
  s.task_stats["generate"].avg_latency_ms = 5000;
  EXPECT_NEAR(score_model(settings, l, TaskType::generate, tracker, Workload::quality, {}),
              0.85 * 0.30 + 0.05 * 0.5 + 0.10 * 1.0, 1e-12);
}

TEST_F(ScoreTest, CostFromPricesAndTokenEstimates) {
  ModelSchema m = remote("m");
  m.cost.input_per_mtok = 5.0;
  m.cost.output_per_mtok = 25.0;
  // quality workload: 0.85 Q + 0.05 L + 0.10 C, no bonuses; Q = 0.6, L = 0.3.
  const double base = 0.85 * 0.6 + 0.05 * 0.3;
  EXPECT_NEAR(score_model(settings, m, TaskType::generate, tracker, Workload::quality, {}), base + 0.10 * 0.75,
              1e-12);
  // 1000 in + 1000 out: (0.005 + 0.025) dollars -> 0.015 per 1k tokens -> C = 0.85.
  EXPECT_NEAR(score_model(settings, m, TaskType::generate, tracker, Workload::quality, {1000, 1000, 0, 0}),
              base + 0.10 * 0.85, 1e-12);
  m.performance.latency_p50_ms = 2000;
  EXPECT_NEAR(score_model(settings, m, TaskType::generate, tracker, Workload::quality, {}),
              0.85 * 0.6 + 0.05 * 0.8 + 0.10 * 0.75, 1e-12);
}

TEST_F(ScoreTest, LocalBonusesByWorkload) {
  ModelSchema v = local("v", 100);
  v.source = VllmMlxSource{"http://127.0.0.1:1", "m"};
  v.tags = {"low_latency", "private"};
  auto base = [&](Workload w, double wq, double wl, double wc) {
    (void)w;
    return wq * prior_quality(v) + wl * 0.5 + wc * 1.0;
  };
  // interactive: no source bonus (suppressed), no workload bonus; vllm 0.2, private 0.12.
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scope(capture);
  EXPECT_NEAR(score_model(settings, v, TaskType::generate, tracker, Workload::interactive, {}),
              base(Workload::interactive, 0.45, 0.40, 0.15) + 0.2 + 0.12, 1e-12);
  EXPECT_TRUE(capture->find_event(kLocalBonusSuppressed));
  EXPECT_NEAR(score_model(settings, v, TaskType::generate, tracker, Workload::batch, {}),
              base(Workload::batch, 0.60, 0.15, 0.25) + 0.15 + 0.08 + 0.2 + 0.12, 1e-12);
  EXPECT_NEAR(score_model(settings, v, TaskType::code, tracker, Workload::local_preferred, {}),
              base(Workload::local_preferred, 0.62, 0.28, 0.10) + 0.20 + 0.2 + 0.12, 1e-12);
  EXPECT_NEAR(score_model(settings, v, TaskType::generate, tracker, Workload::quality, {}),
              base(Workload::quality, 0.85, 0.05, 0.10), 1e-12);
  settings.local_models_enabled = false;
  EXPECT_NEAR(score_model(settings, v, TaskType::generate, tracker, Workload::background, {}),
              base(Workload::background, 0.65, 0.05, 0.30) + 0.15 + 0.2 + 0.12, 1e-12);
}

TEST(ContextFit, AdjustmentByRatio) {
  const struct {
    std::uint64_t context, need;
    double fit;
  } cases[] = {{8000, 2000, 0.1},  {128000, 2000, 0.1}, {5000, 2000, 0.05}, {4000, 2000, 0.03333333333333333},
               {2000, 2000, 0.0},  {1999, 2000, -0.15}, {1000, 2000, -0.15}, {0, 2000, 0.0},
               {8000, 0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(context_fit_adjustment(c.context, c.need), c.fit) << c.context << "/" << c.need;
    ModelSchema m = remote("m");
    m.context_length = c.context;
    std::vector<std::pair<std::string, double>> out;
    score_candidates_with_context_fit(std::vector<const ModelSchema*>{&m}, [](const ModelSchema&) { return 1.0; },
                                      c.need, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "m");
    EXPECT_DOUBLE_EQ(out[0].second, 1.0 + c.fit);
  }
  std::vector<std::pair<std::string, double>> none;
  score_candidates_with_context_fit({}, [](const ModelSchema&) { return 1.0; }, 10, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kiv::inference
