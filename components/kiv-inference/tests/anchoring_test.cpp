// The anchoring population (the built-in catalog, then the managed hosted routes) and the frontier
// reference table built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/inference/remote/accounts.hpp"
#include "kiv/inference/routing/anchoring.hpp"
#include "kiv/testing/env.hpp"
#include "remote/hosted_routes.hpp"
#include "kiv/inference/routing/router.hpp"

namespace kiv::inference {
namespace anchoring_test {

// The catalog rows unchanged and in document order, then exactly one managed model per hosted
// route, in table order, served at `base`.
void expect_catalog_then_managed_routes(const std::vector<ModelSchema>& models, const std::string& base) {
  const auto& catalog = builtin_catalog();
  const auto& routes = hosted_route_table();
  ASSERT_EQ(models.size(), catalog.size() + routes.size());
  for (std::size_t i = 0; i < catalog.size(); ++i) EXPECT_EQ(models[i], catalog[i]) << "row " << i;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const ModelSchema& hosted = models[catalog.size() + i];
    SCOPED_TRACE(hosted.id);
    EXPECT_EQ(hosted.id, std::string(kManagedRoutePrefix) + std::string(routes[i].route));
    EXPECT_EQ(hosted, builtin_remote_providers(routes[i], true, base));
    EXPECT_TRUE(is_managed_route_model(hosted));
    EXPECT_FALSE(has_tag(hosted, "personal-key"));
    EXPECT_TRUE(hosted.public_benchmarks.empty());
    const auto* source = std::get_if<ProprietarySource>(&hosted.source);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->endpoint, base);
    EXPECT_EQ(std::get<OAuth2Pkce>(source->auth).authority, base);
  }
}

TEST(AnchoringCatalog, CatalogRowsThenOneManagedModelPerHostedRoute) {
  kiv::testing::ScopedEnv env({"ZEMBRIX_API_BASE"});
  const std::vector<ModelSchema> models = anchoring_catalog();
  expect_catalog_then_managed_routes(models, std::string(kDefaultManagedApiBase));
  EXPECT_EQ(models[builtin_catalog().size()].id, "zembrix/openrouter/frontier-general");
  EXPECT_EQ(models.back().id, "zembrix/openrouter/frontier-deep-next");
}

TEST(AnchoringCatalog, HostedModelsFollowTheBaseSetting) {
  for (const std::string base : {"https://hosted.test", "http://127.0.0.1:8123/gateway"}) {
    SCOPED_TRACE(base);
    kiv::testing::ScopedEnv env("ZEMBRIX_API_BASE", base);
    expect_catalog_then_managed_routes(anchoring_catalog(), base);
  }
}

TEST(FrontierRefs, BuiltInCatalogHoldsTwoAnchorsWithoutWarning) {
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scope(capture);
  const std::vector<ModelSchema> population = anchoring_catalog();
  // The hosted models (several tagged "frontier") are part of the population but carry no
  // benchmarks: the table is the catalog's own.
  ASSERT_GT(population.size(), builtin_catalog().size());
  const FrontierRefs refs = build_frontier_refs(population);
  EXPECT_EQ(refs, (FrontierRefs{{"kiv-judged", 1.0}, {"tau-bench-airline", 0.65}}));
  EXPECT_EQ(refs, build_frontier_refs(builtin_catalog()));
  EXPECT_EQ(frontier_refs(), refs);
  EXPECT_EQ(&frontier_refs(), &frontier_refs());
  EXPECT_TRUE(capture->events().empty());
}

ModelSchema carrier(std::vector<std::string> tags, std::vector<BenchmarkScore> scores) {
  ModelSchema m;
  m.tags = std::move(tags);
  m.public_benchmarks = std::move(scores);
  return m;
}

TEST(FrontierRefs, Populations) {
  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scope(capture);
  // The anchor is the best score of any carrier; a frontier carrier only enables it.
  EXPECT_EQ(build_frontier_refs({carrier({"frontier"}, {{"b", 0.6}}), carrier({}, {{"b", 0.9}})}),
            (FrontierRefs{{"b", 0.9}}));
  // Only negative scores leave 0.0.
  EXPECT_EQ(build_frontier_refs({carrier({"frontier"}, {{"n", -0.5}})}), (FrontierRefs{{"n", 0.0}}));
  EXPECT_TRUE(capture->events().empty());
  // Carried only by non-frontier models (tags compared exactly): no anchor, one warning naming it.
  EXPECT_EQ(build_frontier_refs({carrier({"Frontier"}, {{"x", 0.5}}), carrier({}, {{"x", 0.7}})}), FrontierRefs{});
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, kiv::base::diag::Level::warn);
  EXPECT_EQ(events[0].target, "kiv_inference::adaptive_router");
  EXPECT_EQ(events[0].message, kAnchorWarning);
  EXPECT_EQ(events[0].field_text("benchmark"), "x");
}

}  // namespace
}  // namespace kiv::inference
