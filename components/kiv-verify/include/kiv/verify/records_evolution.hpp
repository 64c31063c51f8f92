// The records of governed harness evolution: the live harness configuration, a partial
// configuration (patch), a proposed mutation with its change contract, the thresholds of
// diagnosis and of the regression gate, and the gate's promotion decision.
//
// JSON (kiv::json record descriptions; unknown members are skipped, null is refused except for
// optional fields):
// - HarnessConfig {"max_retries" u32, "retry_backoff_ms" u64, "planning_max_replans" u32,
//   "prompt_overlay" optional}: the first three required; the array form may stop after three;
//   written in that order with "prompt_overlay" left out when none.
// - HarnessConfigPatch: the same four members, each optional; any array prefix reads; written
//   with only the members it sets ({} when none).
// - ChangeContract {"component", "target_failure", "predicted_improvement", "invariants",
//   "falsifying_eval", "rollback"}: all required.
// - HarnessMutation {"id", "contract", "rationale", "patch"}: the first three required; "patch"
//   optional (written as null when none); the array form may stop after three.
// - EvolutionConfig: six thresholds, each with its default (0.5, 0.7, 5000.0, 0.02, 0.05, 2); any
//   array prefix reads.
// - PromotionDecision: tagged on "decision" ("promote", "needs_approval", "reject"), each variant
//   with one required "reason"; written {"decision", "reason"}; array form [decision, reason].
//
// The read_* functions read one whole argument text and throw kiv::json::Error (the reader's
// message and position). Plain values; pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

// The parts of the harness a mutation may target; the last four affect safety.
enum class HarnessComponent : std::uint8_t {
  tool_schema,
  retrieval_policy,
  planning_config,
  retry_config,
  context_budget,
  workflow_topology,
  permission_rule,
  validator,
  prompt,
};

// "ToolSchema", "RetrievalPolicy", ... as messages show a component.
std::string_view harness_component_display(HarnessComponent component) noexcept;
// workflow_topology, permission_rule, validator and prompt.
bool is_safety_affecting(HarnessComponent component) noexcept;

struct HarnessConfig {
  std::uint32_t max_retries = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::uint32_t planning_max_replans = 0;
  std::optional<std::string> prompt_overlay;

  bool operator==(const HarnessConfig&) const = default;
};

struct HarnessConfigPatch {
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<std::uint32_t> planning_max_replans;
  std::optional<std::string> prompt_overlay;

  bool operator==(const HarnessConfigPatch&) const = default;
};

struct ChangeContract {
  HarnessComponent component = HarnessComponent::tool_schema;
  std::string target_failure;
  std::string predicted_improvement;
  std::vector<std::string> invariants;
  std::string falsifying_eval;
  std::string rollback;

  bool operator==(const ChangeContract&) const = default;
};

struct HarnessMutation {
  std::string id;
  ChangeContract contract;
  std::string rationale;
  std::optional<HarnessConfigPatch> patch;

  bool operator==(const HarnessMutation&) const = default;
};

struct EvolutionConfig {
  double high_retry_ratio = 0.5;
  double low_success_rate = 0.7;
  double high_tokens_per_success = 5000.0;
  double regression_tolerance = 0.02;
  double min_target_improvement = 0.05;
  std::uint64_t min_failures_for_validator = 2;

  bool operator==(const EvolutionConfig&) const = default;
};

struct Promote {
  std::string reason;
  bool operator==(const Promote&) const = default;
};
struct NeedsApproval {
  std::string reason;
  bool operator==(const NeedsApproval&) const = default;
};
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};
using PromotionDecision = std::variant<Promote, NeedsApproval, Reject>;

KIV_JSON_DECLARE(HarnessComponent);
KIV_JSON_DECLARE(HarnessConfig);
KIV_JSON_DECLARE(HarnessConfigPatch);
KIV_JSON_DECLARE(ChangeContract);
KIV_JSON_DECLARE(HarnessMutation);
KIV_JSON_DECLARE(EvolutionConfig);
KIV_JSON_DECLARE(Promote);
KIV_JSON_DECLARE(NeedsApproval);
KIV_JSON_DECLARE(Reject);
KIV_JSON_DECLARE(PromotionDecision);

HarnessConfig read_harness_config(std::string_view text);
HarnessMutation read_harness_mutation(std::string_view text);
// The defaults when no text is given, without reading.
EvolutionConfig read_evolution_config(std::optional<std::string_view> text);
PromotionDecision read_promotion_decision(std::string_view text);
std::string write_promotion_decision(const PromotionDecision& decision);

}  // namespace kiv::verify
