// Benchmark anchoring: the frontier reference table, which maps a benchmark
// name to the best score any model of the anchoring population reports for it,
// for the benchmarks that at least one frontier-class model (tag "frontier",
// compared exactly) carries. A benchmark without such a carrier gets no anchor
// and a warning ("... refusing to self-anchor ...", target
// kiv_inference::adaptive_router, field `benchmark`).
//
// The anchoring population (`anchoring_catalog()`) is the built-in catalog
// followed by the managed form of every hosted route; the hosted routes carry
// no benchmarks, so the catalog alone decides the anchors.
//
// `frontier_refs()` builds the table once per process from
// `anchoring_catalog()` behind a one-time initializer (parsing the catalog at
// that moment if it was not parsed yet) and is read without locking afterwards.
// It lives beside the router because it composes the catalog with the hosted
// routes of `remote/`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/registry/model_schema.hpp"

namespace kiv::inference {

using FrontierRefs = std::map<std::string, double, std::less<>>;

inline constexpr std::string_view kAnchorWarning =
    "benchmark has no frontier-class carrier in the catalog — refusing to self-anchor (uncalibrated clamp). Add a "
    "frontier-tagged model that carries it, or an explicit reference, before it can calibrate the quality tier "
    "(#371).";

// The table for a population: best score per benchmark (starting at 0.0), kept
// only where a frontier-class model carries the benchmark. Pure apart from the
// warnings it logs.
FrontierRefs build_frontier_refs(const std::vector<ModelSchema>& population);

// The anchoring population: a copy of the built-in catalog rows in document
// order, then one managed model per hosted route in table order, at the base
// `managed_api_base_url()` gives when called.
std::vector<ModelSchema> anchoring_catalog();

// The process-wide table. Thread-safe; never changes once built.
const FrontierRefs& frontier_refs();

}  // namespace kiv::inference
