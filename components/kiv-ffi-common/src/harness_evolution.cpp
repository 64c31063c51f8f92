#include "kiv/ffi_common/harness_evolution.hpp"

#include <algorithm>

#include "kiv/eventlog/diagnosis.hpp"
#include "kiv/eventlog/metrics.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"
#include "kiv/memgine/self_evolution.hpp"
#include "kiv/verify/records_evolution.hpp"

namespace kiv::ffi_common {

BridgeResult harness_metrics_json(std::string_view events_jsonl) {
  return write_json(eventlog::harness_metrics_from_jsonl(events_jsonl));
}

BridgeResult diagnose_harness_interventions_json(std::string_view events_jsonl, std::uint32_t min_occurrences) {
  return write_json(eventlog::diagnose_interventions_jsonl(events_jsonl, std::max<std::uint32_t>(min_occurrences, 1)));
}

namespace {

Result<verify::EvolutionConfig> read_config(std::optional<std::string_view> text) {
  if (!text) return verify::EvolutionConfig{};
  return decode<verify::EvolutionConfig>(*text, "evolution config");
}

Result<eventlog::HarnessMetrics> read_metrics(std::string_view text, std::string_view role) {
  return decode<eventlog::HarnessMetrics>(text, std::string(role) + " metrics");
}

// A human approval names the mutation it approves: an object with "mutation_id" equal to its id.
bool approval_names(std::optional<std::string_view> decision_json, const std::string& mutation_id) {
  if (!decision_json) return false;
  try {
    kiv::json::Value value = kiv::json::parse(*decision_json);
    const kiv::json::Object* object = value.get_object();
    if (!object) return false;
    auto it = object->find("mutation_id");
    return it != object->end() && it->second.is_string() && it->second.as_string() == mutation_id;
  } catch (const kiv::json::Error&) {
    return false;
  }
}

}  // namespace

BridgeResult evolution_diagnose_json(std::string_view metrics_json, std::optional<std::string_view> config_json) {
  auto metrics = read_metrics(metrics_json, "harness");
  if (!metrics) return std::move(metrics).error();
  auto config = read_config(config_json);
  if (!config) return std::move(config).error();
  return write_json(memgine::diagnose_harness(*config, *metrics));
}

BridgeResult evolution_evaluate_json(std::string_view mutation_json, std::string_view baseline_json,
                                     std::string_view candidate_json, std::optional<std::string_view> config_json) {
  auto mutation = decode<verify::HarnessMutation>(mutation_json, "mutation");
  if (!mutation) return std::move(mutation).error();
  auto baseline = read_metrics(baseline_json, "baseline");
  if (!baseline) return std::move(baseline).error();
  auto candidate = read_metrics(candidate_json, "candidate");
  if (!candidate) return std::move(candidate).error();
  auto config = read_config(config_json);
  if (!config) return std::move(config).error();
  return write_json(memgine::evaluate_harness_mutation(*config, *mutation, *baseline, *candidate));
}

BridgeResult evolution_apply_json(std::string_view config_json, std::string_view mutation_json,
                                  std::optional<std::string_view> decision_json, bool human_approved) {
  auto config = decode<verify::HarnessConfig>(config_json, "config");
  if (!config) return std::move(config).error();
  auto mutation = decode<verify::HarnessMutation>(mutation_json, "mutation");
  if (!mutation) return std::move(mutation).error();
  std::optional<verify::PromotionDecision> decision;
  if (!human_approved) {
    if (!decision_json) return value_error("non-approved apply requires a decision_json (a PromotionDecision)");
    auto read = decode<verify::PromotionDecision>(*decision_json, "decision");
    if (!read) return std::move(read).error();
    decision = std::move(*read);
  }
  memgine::ApplyResult applied = memgine::apply_harness_mutation(*config, *mutation, decision);
  if (!applied) return value_error(std::move(applied).error());
  if (human_approved && !approval_names(decision_json, mutation->id)) {
    return value_error("human-approved apply requires decision_json to be an object whose mutation_id is " +
                       base::utf8::quoted_excerpt(mutation->id));
  }
  try {
    return kiv::json::write_sorted(*applied);
  } catch (const std::exception& e) {
    return runtime_error(e.what());
  }
}

}  // namespace kiv::ffi_common
