// Plan records: ActionProposal, Action, Precondition, StateAssumption and the
// enumerations they carry, with their JSON codecs.
//
// A plan is an ActionProposal: an ordered list of Actions plus its origin and
// creation time. Records are plain values that own all their members; copies
// are deep. Distinct records may be used from different threads.
//
// JSON (kiv::json::read / from_value / write / to_value):
// - members are written in declaration order; `tool` and `timeout_ms` of an
//   Action and `expected_value` / `read_version` of a StateAssumption are left
//   out while they are none; everything else is always written;
// - on reading, absent members take the defaults noted below; an absent `id`
//   gets a fresh short id and an absent proposal `timestamp` the current time,
//   computed once per record at the end of decoding. The in-class initialisers
//   hold the constant defaults only: a default-constructed record has an empty
//   id and an epoch timestamp;
// - unknown members are skipped, duplicates and missing required members fail,
//   and each record also reads from a JSON array of its members in order.
// Free-form object members (`parameters`, `expected_effects`, `metadata`,
// `context`) are ValueMaps; callers must not rely on their key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ir {

// A record member mapping text keys to arbitrary JSON values.
using ValueMap = std::map<std::string, kiv::json::Value>;

enum class ActionType { tool_call, state_write, state_read, assertion };
enum class FailureBehavior { abort, retry, skip };
enum class ToolInvocationMode { one_shot, streaming, long_running };

// A state condition tested before an action runs.
struct Precondition {
  std::string key;                    // required
  std::string op = "eq";              // JSON "operator"; any text is accepted here
  kiv::json::Value value;             // default null; null is written as null
  std::string description;            // default ""

  bool operator==(const Precondition&) const = default;
};

// What the plan believed about a key when it was made.
struct StateAssumption {
  std::string key;                                // required
  std::optional<kiv::json::Value> expected_value;  // JSON null reads as none
  std::optional<std::uint64_t> read_version;

  bool operator==(const StateAssumption&) const = default;
};

struct Action {
  std::string id;                                 // default: a fresh short id
  ActionType type = ActionType::tool_call;        // required
  std::optional<std::string> tool;
  ValueMap parameters;
  std::vector<Precondition> preconditions;
  ValueMap expected_effects;
  std::vector<std::string> state_dependencies;
  std::vector<std::string> read_set;
  std::vector<std::string> write_set;
  std::vector<StateAssumption> assumptions;
  ToolInvocationMode invocation_mode = ToolInvocationMode::one_shot;
  bool idempotent = false;
  std::uint32_t max_retries = 3;
  FailureBehavior failure_behavior = FailureBehavior::abort;
  std::optional<std::uint64_t> timeout_ms;        // 0 is a value, not none
  ValueMap metadata;

  bool operator==(const Action&) const = default;
};

struct ActionProposal {
  std::string id;                                 // default: a fresh short id
  std::string source = "unknown";
  std::vector<Action> actions;                    // required ([] is fine)
  kiv::json::Timestamp timestamp{};               // default: the time of decoding
  ValueMap context;

  bool operator==(const ActionProposal&) const = default;
};

KIV_JSON_DECLARE(ActionType);
KIV_JSON_DECLARE(FailureBehavior);
KIV_JSON_DECLARE(ToolInvocationMode);
KIV_JSON_DECLARE(Precondition);
KIV_JSON_DECLARE(StateAssumption);
KIV_JSON_DECLARE(Action);
KIV_JSON_DECLARE(ActionProposal);

// A new 12-character id: the first 12 characters of a lowercase hyphenated
// random UUID version 4 ("3f2a9c1e-7b4"). Thread-safe.
std::string default_short_id();
// "unknown": the default `source` of a proposal.
std::string default_unknown();
// "eq": the default `operator` of a precondition.
std::string default_operator_eq();

// The state keys an action reads: `read_set` as is (duplicates kept), then
// `state_dependencies`, then the assumption keys, then the string "key"
// parameter of a state_read action, each appended only when not yet listed.
std::vector<std::string> read_keys(const Action& action);
// The state keys an action writes: `write_set` as is (duplicates kept), then
// the keys of `expected_effects`, then the string "key" parameter of a
// state_write action, each appended only when not yet listed.
std::vector<std::string> write_keys(const Action& action);

}  // namespace kiv::ir
