// Validation of one action before it runs: against the registered tools and
// their parameter schemas, its preconditions and its state dependencies.
//
// Every failure found is collected, in a fixed order: tool checks (unknown
// tool; each missing "required" parameter; each schema error), then the
// failing preconditions in their order, then the missing state dependencies
// in their order. The action is valid when none is found.
//
// `validate_action` reads the state only through single StateView calls and
// holds no lock across checks; it changes nothing. The tool lookup must not
// change during the call (the caller holds its registry's read lock).
#pragma once

#include <string>
#include <vector>

#include "kiv/engine/tools/tool_schemas.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/state_view.hpp"

namespace kiv::engine {

struct ValidationFailure {
  std::string action_id;
  std::string message;

  bool operator==(const ValidationFailure&) const = default;
};

struct ActionValidation {
  std::string action_id;
  std::vector<ValidationFailure> errors;

  bool valid() const noexcept { return errors.empty(); }
};

// Messages:
//   "tool '{tool}' is not registered"
//   "missing required parameter '{name}' for tool '{tool}'"
//   "tool '{tool}' has an invalid registered JSON Schema: {compile error}"
//   "tool '{tool}' parameter validation: {validator message} (at {JSON Pointer})"
//   the precondition's own failure text (kiv/ir/precondition.hpp)
//   "state dependency '{key}' not found"
// Keys are used as the action names them; no tenant prefix is added.
ActionValidation validate_action(const ir::Action& action, const ir::StateView& state,
                                 const ToolSchemaLookup& tools);

}  // namespace kiv::engine
