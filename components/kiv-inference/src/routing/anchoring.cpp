// The frontier reference table.
#include "kiv/inference/routing/anchoring.hpp"

#include <algorithm>

#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/inference/registry/builtin_catalog.hpp"
#include "kiv/inference/remote/accounts.hpp"
#include "remote/hosted_routes.hpp"

namespace kiv::inference {

// Finds the highest public score per benchmark across the model catalog, the yardstick that
// prior_quality divides a model's own score by. anchoring_catalog joins the built-in models with
// the hosted routes, build_frontier_refs reduces that list to one maximum per benchmark, and
// frontier_refs keeps the result. A benchmark carried by no model tagged frontier is dropped with
// a warning, yet the maximum itself may come from an untagged model.
FrontierRefs build_frontier_refs(const std::vector<ModelSchema>& population) {
  std::map<std::string, double, std::less<>> best;
  std::map<std::string, bool, std::less<>> frontier_carried;
  for (const ModelSchema& model : population) {
    const bool frontier = std::find(model.tags.begin(), model.tags.end(), "frontier") != model.tags.end();
    for (const BenchmarkScore& entry : model.public_benchmarks) {
      double& score = best.try_emplace(entry.name, 0.0).first->second;
      score = std::max(score, entry.score);
      bool& carried = frontier_carried.try_emplace(entry.name, false).first->second;
      carried = carried || frontier;
    }
  }
  FrontierRefs refs;
  for (const auto& [name, score] : best) {
    // Both maps gained their keys in the same loop pass, so this lookup adds none.
    if (frontier_carried[name]) {
      refs.emplace(name, score);
    } else {
      kiv::base::diag::warn("kiv_inference::adaptive_router", kAnchorWarning, {{"benchmark", name}});
    }
  }
  return refs;
}

std::vector<ModelSchema> anchoring_catalog() {
  std::vector<ModelSchema> models = builtin_catalog();
  const auto& routes = hosted_route_table();
  models.reserve(models.size() + routes.size());
  const std::string base = managed_api_base_url();
  for (const HostedRoute& route : routes) models.push_back(builtin_remote_providers(route, true, base));
  return models;
}

// Built on the first call and reused after that, so later catalog changes do not reach it.
const FrontierRefs& frontier_refs() {
  static const base::NoDestroy<FrontierRefs> refs(build_frontier_refs(anchoring_catalog()));
  return *refs;
}

}  // namespace kiv::inference
