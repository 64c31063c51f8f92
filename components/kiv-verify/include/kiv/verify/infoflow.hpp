// Information-flow checking and its gate.
//
// `check_information_flow` looks at a plan before it runs for two hazards:
// - sensitive_to_sink: data at or above the policy's `min_confidential` level
//   reaches, through the state keys actions write and read, an action whose
//   tool is a sink or untrusted. Every key an action reads carries data into
//   it (its read set, state dependencies, assumption keys and a state_read's
//   "key"); the level of a key is raised by each writer to the writer's output
//   level, and only a declassifier's write clears it.
// - forbidden_sequence: a tool with capability A is an ancestor (through key
//   dependencies) of a tool with capability B where the policy forbids A
//   before B, and no declassifier lies on the dependency path between them.
// `flow_gate` turns a report into one disposition, each hazard kind by its
// policy entry.
//
// JSON (kiv::json::read / write): labels are an object of tool name to
// ToolLabels; a forbidden sequence is a 2-element array ("a tuple of size 2");
// a FlowViolation without a key is written without the `key` member.
// FlowViolation and FlowGateDecision are also what the engine's gate
// enforcement reads.
//
// Records are plain values. The functions are pure, never fail, keep nothing
// between calls and may run on any thread concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::verify {

// Ordered lowest to highest.
enum class Confidentiality : std::uint8_t { public_level, internal, secret };
enum class Trust : std::uint8_t { trusted, untrusted };

struct ToolLabels {
  std::optional<std::string> capability;
  Confidentiality confidentiality = Confidentiality::public_level;
  Trust trust = Trust::trusted;
  bool sink = false;
  bool declassifier = false;

  bool operator==(const ToolLabels&) const = default;
};

// Labels by tool name.
using ToolLabelsMap = std::map<std::string, ToolLabels, std::less<>>;

// `first` must not happen before `second`. JSON: [first, second].
struct CapabilityPair {
  std::string first;
  std::string second;

  bool operator==(const CapabilityPair&) const = default;
};

struct FlowPolicy {
  Confidentiality min_confidential = Confidentiality::internal;
  std::vector<CapabilityPair> forbidden_sequences;

  bool operator==(const FlowPolicy&) const = default;
};

enum class FlowViolationKind : std::uint8_t { sensitive_to_sink, forbidden_sequence };

// The flow gate's disposition: "allow", "require_approval" or "block". A type
// of its own, never converted to or from IntentGateAction.
enum class FlowGateAction : std::uint8_t { allow, require_approval, block };

// JSON members in this order: "kind", "actions", "key" (absent or null: none;
// left out on writing when none), "explanation", "mitigation"; the others required.
struct FlowViolation {
  FlowViolationKind kind = FlowViolationKind::sensitive_to_sink;
  std::vector<std::string> actions;  // action ids
  std::optional<std::string> key;
  std::string explanation;
  std::string mitigation;

  bool operator==(const FlowViolation&) const = default;
};

struct FlowReport {
  bool safe = true;  // violations is empty
  std::vector<FlowViolation> violations;

  bool operator==(const FlowReport&) const = default;
};

struct FlowGatePolicy {
  FlowGateAction on_sensitive_to_sink = FlowGateAction::block;
  FlowGateAction on_forbidden_sequence = FlowGateAction::require_approval;

  bool operator==(const FlowGatePolicy&) const = default;
};

// JSON members in this order, all required: "action", "blocked", "needs_approval", "reason".
struct FlowGateDecision {
  FlowGateAction action = FlowGateAction::allow;
  std::vector<FlowViolation> blocked;
  std::vector<FlowViolation> needs_approval;
  std::string reason;

  bool operator==(const FlowGateDecision&) const = default;
};

KIV_JSON_DECLARE(Confidentiality);
KIV_JSON_DECLARE(Trust);
KIV_JSON_DECLARE(ToolLabels);
void kiv_json_read(kiv::json::Reader& reader, CapabilityPair& value);
void kiv_json_write(kiv::json::Writer& writer, const CapabilityPair& value);
KIV_JSON_DECLARE(FlowPolicy);
KIV_JSON_DECLARE(FlowViolationKind);
KIV_JSON_DECLARE(FlowGateAction);
KIV_JSON_DECLARE(FlowViolation);
KIV_JSON_DECLARE(FlowReport);
KIV_JSON_DECLARE(FlowGatePolicy);
KIV_JSON_DECLARE(FlowGateDecision);

FlowReport check_information_flow(const ir::ActionProposal& proposal, const ToolLabelsMap& labels,
                                  const FlowPolicy& policy);

FlowGateDecision flow_gate(const FlowReport& report, const FlowGatePolicy& policy);

}  // namespace kiv::verify
