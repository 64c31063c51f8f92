// Precondition evaluation against a StateView.
//
// Operators (exact, case-sensitive): "exists", "not_exists", "contains", "eq",
// "neq", "gt", "gte", "lt", "lte". "eq" and "neq" use JSON equality (the
// operator== of kiv::json::Value: same kind, numbers of the same class, so 1
// and 1.0 differ); the ordering operators compare any two numbers as f64.
// A key with a pending write satisfies every operator except "not_exists"
// (which then fails) and "contains" (which still tests a stored value).
//
// The evaluation only reads through the view and keeps no state; it is as
// thread-safe as the view.
#pragma once

#include <optional>
#include <string>

#include "kiv/ir/plan.hpp"
#include "kiv/ir/state_view.hpp"

namespace kiv::ir {

// None when the precondition holds; otherwise the failure message, e.g.
// "'k' is Number(5), need Number(5.0)" or "unknown operator 'EQ'". Never throws
// on account of the precondition's content.
std::optional<std::string> evaluate_precondition(const Precondition& precondition,
                                                 const StateView& state);

}  // namespace kiv::ir
