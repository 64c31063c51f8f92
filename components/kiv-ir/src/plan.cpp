// Codecs of the plan records and the key-set operations on actions.
#include "kiv/ir/plan.hpp"

#include <algorithm>

#include "kiv/json/record.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::ir {

// These three are passed by pointer to `default_fn` in the codecs below, which use them for
// members absent from the JSON.
std::string default_short_id() { return kiv::json::short_id(); }
std::string default_unknown() { return "unknown"; }
std::string default_operator_eq() { return "eq"; }


KIV_JSON_DEFINE_ENUM(ActionType, "ActionType",
                     {ActionType::tool_call, "tool_call"},
                     {ActionType::state_write, "state_write"},
                     {ActionType::state_read, "state_read"},
                     {ActionType::assertion, "assertion"});

KIV_JSON_DEFINE_ENUM(FailureBehavior, "FailureBehavior",
                     {FailureBehavior::abort, "abort"},
                     {FailureBehavior::retry, "retry"},
                     {FailureBehavior::skip, "skip"});

KIV_JSON_DEFINE_ENUM(ToolInvocationMode, "ToolInvocationMode",
                     {ToolInvocationMode::one_shot, "one_shot"},
                     {ToolInvocationMode::streaming, "streaming"},
                     {ToolInvocationMode::long_running, "long_running"});

// `key` is the one member without a default. A precondition that gives nothing else reads as an
// "eq" test against the default value. The JSON name "operator" maps to `op` because `operator` is
// a C++ keyword.
KIV_JSON_DEFINE(Precondition, "Precondition",
                field("key", &Precondition::key),
                field("operator", &Precondition::op).default_fn(&default_operator_eq),
                field("value", &Precondition::value).or_default(),
                field("description", &Precondition::description).or_default());

KIV_JSON_DEFINE(StateAssumption, "StateAssumption",
                field("key", &StateAssumption::key),
                field("expected_value", &StateAssumption::expected_value).or_default().skip_if_none(),
                field("read_version", &StateAssumption::read_version).or_default().skip_if_none());

// `type` is the one member without a default. {"type": "tool_call"} therefore reads as a one-shot,
// non-idempotent action with a generated id, a `max_retries` of 3 and abort on failure.
KIV_JSON_DEFINE(Action, "Action",
                field("id", &Action::id).default_fn(&default_short_id),
                field("type", &Action::type),
                field("tool", &Action::tool).or_default().skip_if_none(),
                field("parameters", &Action::parameters).or_default(),
                field("preconditions", &Action::preconditions).or_default(),
                field("expected_effects", &Action::expected_effects).or_default(),
                field("state_dependencies", &Action::state_dependencies).or_default(),
                field("read_set", &Action::read_set).or_default(),
                field("write_set", &Action::write_set).or_default(),
                field("assumptions", &Action::assumptions).or_default(),
                field("invocation_mode", &Action::invocation_mode).default_value(ToolInvocationMode::one_shot),
                field("idempotent", &Action::idempotent).default_value(false),
                field("max_retries", &Action::max_retries).default_value(std::uint32_t{3}),
                field("failure_behavior", &Action::failure_behavior).default_value(FailureBehavior::abort),
                field("timeout_ms", &Action::timeout_ms).or_default().skip_if_none(),
                field("metadata", &Action::metadata).or_default());

// `actions` must be given, though its list may be empty. An absent `timestamp` becomes the time of
// reading, not the time the proposal was made.
KIV_JSON_DEFINE(ActionProposal, "ActionProposal",
                field("id", &ActionProposal::id).default_fn(&default_short_id),
                field("source", &ActionProposal::source).default_fn(&default_unknown),
                field("actions", &ActionProposal::actions),
                field("timestamp", &ActionProposal::timestamp).default_fn(&kiv::json::now),
                field("context", &ActionProposal::context).or_default());

namespace {

// Keeps the order of first appearance. The search is linear, so building a long key list takes
// quadratic time.
void append_new(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// The pointer refers into `action.parameters` and is valid while that entry is unchanged. A
// missing or non-string "key" gives null. The action type is left to the callers to check.
const std::string* string_key_parameter(const Action& action) {
  const auto it = action.parameters.find("key");
  if (it == action.parameters.end()) return nullptr;
  return it->second.get_string();
}

}  // namespace

// Starts from the declared `read_set` as it stands, so duplicates inside it stay; the later
// sources add just the keys not yet listed. With `read_set` {a, a} and `state_dependencies` {a, b}
// the result is {a, a, b}.
std::vector<std::string> read_keys(const Action& action) {
  std::vector<std::string> keys = action.read_set;
  for (const auto& key : action.state_dependencies) append_new(keys, key);
  for (const auto& assumption : action.assumptions) append_new(keys, assumption.key);
  // The "key" parameter names a state key for state actions alone. A tool call may have a
  // parameter of that name with another meaning, so it is not counted.
  if (action.type == ActionType::state_read) {
    if (const std::string* key = string_key_parameter(action)) append_new(keys, *key);
  }
  return keys;
}

// Mirrors `read_keys` for writes. The result is wider than what dag.cpp orders by: a key listed in
// `write_set` alone appears here but creates no dependency there.
std::vector<std::string> write_keys(const Action& action) {
  std::vector<std::string> keys = action.write_set;
  for (const auto& [key, value] : action.expected_effects) append_new(keys, key);
  if (action.type == ActionType::state_write) {
    if (const std::string* key = string_key_parameter(action)) append_new(keys, *key);
  }
  return keys;
}

}  // namespace kiv::ir
