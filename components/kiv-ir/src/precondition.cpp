/*
 * Evaluates one precondition against a `StateView` and returns none when it holds, or a message
 * saying why it does not. "exists", "not_exists" and "contains" handle absent keys themselves; the
 * other operators share one lookup. A key with a pending write may not have a known value yet, so
 * value tests on it pass where the value cannot be judged.
 */
#include "kiv/ir/precondition.hpp"

#include <string_view>

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ir {
namespace {

using kiv::json::Value;

// The text searched by "contains": a string's own text, else compact JSON.
std::string contains_text(const Value& v) {
  if (const std::string* s = v.get_string()) return *s;
  return kiv::json::to_string(v);
}

// A key or value from the plan or the state, as a bounded excerpt.
std::string quoted_key(const std::string& key) { return base::utf8::quoted_excerpt(key); }
std::string shown(const Value& v) { return base::utf8::excerpt(kiv::json::display(v)); }

}  // namespace

std::optional<std::string> evaluate_precondition(const Precondition& precondition,
                                                 const StateView& state) {
  const std::string& key = precondition.key;
  const std::string& op = precondition.op;
  const Value& operand = precondition.value;

  // A stored JSON null counts as present, so "exists" holds for it.
  if (op == "exists") {
    if (state.contains(key) || state.is_pending_write(key)) return std::nullopt;
    return "key " + quoted_key(key) + " does not exist";
  }
  if (op == "not_exists") {
    if (state.contains(key) || state.is_pending_write(key)) return "key " + quoted_key(key) + " exists";
    return std::nullopt;
  }
  if (op == "contains") {
    // A stored value is tested even if a write is pending; the pending write matters just when
    // there is no value.
    std::optional<Value> stored = state.get(key);
    if (!stored) {
      if (state.is_pending_write(key)) return std::nullopt;
      return "key " + quoted_key(key) + " has no value, cannot check contains";
    }
    const std::string haystack = contains_text(*stored);
    const std::string needle = contains_text(operand);
    if (haystack.find(needle) != std::string::npos) return std::nullopt;
    return "key " + quoted_key(key) + " does not contain " + shown(operand);
  }

  // This comes before the operator is looked at, so an unknown operator is reported only for a key
  // that has a value and no pending write.
  if (state.is_pending_write(key)) return std::nullopt;
  // One copy serves both the test and the message, so they agree even if the store changes
  // meanwhile.
  std::optional<Value> stored = state.get(key);
  if (!stored) return "key " + quoted_key(key) + " has no value";

  if (op == "eq") {
    if (*stored == operand) return std::nullopt;
    return quoted_key(key) + " is " + shown(*stored) + ", need " + shown(operand);
  }
  if (op == "neq") {
    if (*stored == operand) return quoted_key(key) + " is " + shown(*stored) + ", must not be";
    return std::nullopt;
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!stored->is_number() || !operand.is_number()) {
      return "cannot compare " + quoted_key(key) + ": " + shown(*stored) + " " + op + " " + shown(operand);
    }
    // Both sides are compared as doubles, so integers beyond 2^53 that differ slightly can compare
    // equal.
    const double a = stored->as_f64();
    const double b = operand.as_f64();
    const bool holds = op == "gt" ? a > b : op == "gte" ? a >= b : op == "lt" ? a < b : a <= b;
    if (holds) return std::nullopt;
    return quoted_key(key) + " is " + shown(*stored) + ", need " + op + " " + shown(operand);
  }
  return "unknown operator " + base::utf8::quoted_excerpt(op);
}

}  // namespace kiv::ir
