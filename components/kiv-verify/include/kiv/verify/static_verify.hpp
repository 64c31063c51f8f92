// Static plan verification, simulation, optimisation and equivalence of
// action proposals.
//
// `verify_plan` walks a proposal's actions in dependency order over a
// simulated state without running any tool, and reports every problem as an
// issue of a VerificationResult: the action limit, repeated identical tool
// calls, failing preconditions, unavailable state dependencies, missing or
// unregistered tools, parameters that do not match a tool's JSON Schema and
// undeclared write conflicts. The result also carries the simulated final
// state, the execution levels and an evidence block (what each check
// establishes and what lies beyond it, assumptions, untested regions,
// residual risks and a confidence).
//
// `simulate` keeps only the final state of a run that skips the effects of
// actions whose preconditions or dependencies fail. `optimize` drops state
// dependencies on keys that no action of the proposal writes. `equivalent`
// compares the final states of two proposals from a list of test states,
// with exact JSON equality (the integer 1 differs from 1.0).
//
// JSON: a VerificationResult writes (kiv::json::write) as the report that
// Python's `verify` returns: one object whose members, at every depth, are in
// ascending byte order of their names; conflicts are 3-string arrays
// [first writer id, second writer id, key]. It also reads back.
//
// Every function is pure, never fails on account of its inputs, keeps nothing
// between calls and may run on any thread concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify {

// Registered tool names.
using ToolNames = std::set<std::string, std::less<>>;
// Tool schemas by tool name.
using ToolSchemas = std::map<std::string, ir::ToolSchema, std::less<>>;

// The kind of a finding, set where the finding is made: what it means for a run about to start.
enum class IssueCode : std::uint8_t {
  // Severity "warning": never keeps a run from starting.
  warning,
  // Severity "error": keeps a run from starting.
  error,
  // Severity "error", but the simulation cannot foresee these reliably, so they never keep a run
  // from starting: repeated identical tool calls, preconditions that will fail, state
  // dependencies not available at that point.
  repeated_tool_call,
  precondition_will_fail,
  not_yet_available,
};

struct VerificationIssue {
  std::string action_id;  // "proposal" for loop-detection findings
  std::string severity;   // "error" or "warning"
  std::string message;
  // Not part of the JSON form: an issue read from JSON has the default.
  IssueCode code = IssueCode::error;

  bool operator==(const VerificationIssue&) const = default;
};

// Two actions writing one key with no ordering dependency declared.
struct WriteConflict {
  std::string first;   // the earlier writer's id
  std::string second;  // the later writer's id
  std::string key;

  bool operator==(const WriteConflict&) const = default;
};

struct CheckRecord {
  std::string name;
  bool ran = false;
  std::string verifies;
  std::string cannot_verify;
  std::uint64_t findings = 0;

  bool operator==(const CheckRecord&) const = default;
};

struct VerificationEvidence {
  // Always seven, in the order resource_bounds, loop_detection,
  // preconditions, state_dependencies, tool_existence, param_schema,
  // write_conflicts.
  std::vector<CheckRecord> checks;
  std::vector<std::string> assumptions;
  std::vector<std::string> untested_regions;  // sorted, each once
  std::vector<std::string> residual_risks;
  double confidence = 1.0;  // in [0, 1]

  bool operator==(const VerificationEvidence&) const = default;
};

struct VerificationResult {
  bool valid = true;  // no issue of severity "error"
  std::vector<VerificationIssue> issues;
  StateMap simulated_state;
  std::vector<std::vector<std::string>> execution_levels;  // action ids per level
  std::vector<WriteConflict> conflicts;
  VerificationEvidence evidence;

  bool operator==(const VerificationResult&) const = default;
};

KIV_JSON_DECLARE(VerificationIssue);
void kiv_json_read(kiv::json::Reader& reader, WriteConflict& value);
void kiv_json_write(kiv::json::Writer& writer, const WriteConflict& value);
KIV_JSON_DECLARE(CheckRecord);
KIV_JSON_DECLARE(VerificationEvidence);
KIV_JSON_DECLARE(VerificationResult);

struct VerifyOptions {
  // The starting state; nullptr starts empty.
  const StateMap* initial_state = nullptr;
  // Registered tool names; nullptr: no registry. Consulted only without schemas.
  const ToolNames* registry = nullptr;
  // Tool schemas; nullptr: none. When given, they decide tool existence (an
  // empty map knows no tool) and the parameter checks.
  const ToolSchemas* schemas = nullptr;
  // More actions than this is a warning.
  std::uint64_t max_actions = 30;
  // Leave out the effects of actions whose preconditions or state
  // dependencies fail.
  bool skip_failed_effects = false;
};

VerificationResult verify_plan(const ir::ActionProposal& proposal, const VerifyOptions& options);

// verify_plan with the given schemas, no registry and effects always applied.
VerificationResult verify_with_schemas(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                       const ToolSchemas& schemas, std::uint64_t max_actions);
// verify_plan with the given registry (nullptr: none), no schemas and effects
// always applied.
VerificationResult verify_with_registry(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                        const ToolNames* registry, std::uint64_t max_actions);

// The final state of verify_plan with no registry, no schemas, no action
// limit and the effects of failing actions skipped.
StateMap simulate(const ir::ActionProposal& proposal, const StateMap* initial_state);

// Schemas keyed by name, a later schema replacing an earlier one of the same name.
ToolSchemas schemas_by_name(std::vector<ir::ToolSchema> schemas);

// Whether a JSON value matches a JSON Schema type name: "null", "boolean",
// "string", "array", "object" by kind; "number" any number; "integer" an
// integer or a float without fractional part; any other name matches all.
bool json_type_matches(std::string_view type_name, const kiv::json::Value& value);

// A copy of `proposal` (id, source, timestamp, context and every other action
// field unchanged) whose actions keep only the state dependencies that some
// action of the proposal writes: the string "key" parameter of a state_write,
// or a key of any action's expected effects.
ir::ActionProposal optimize(const ir::ActionProposal& proposal);

// The built-in test states: the empty state, then {"x": 1, "y": 2}.
std::vector<StateMap> builtin_test_states();

// Whether `a` and `b` simulate to equal final states from every test state,
// tried in order (false at the first difference).
bool equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b, std::span<const StateMap> test_states);
// The same over the built-in test states.
bool equivalent(const ir::ActionProposal& a, const ir::ActionProposal& b);

}  // namespace kiv::verify
