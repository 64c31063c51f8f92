// The "calculate" tool: evaluates one arithmetic expression so that a model can compute exactly.
//
// The expression language: decimal numbers (1, 2.5, .5, 1e-3); the operators + - * / % (floating
// remainder) and ^ or ** (power, right-associative, binding tighter than a leading sign, so -2^2
// is -4); parentheses; the constants pi and e; the functions sqrt, cbrt, abs, exp, ln, log2,
// log10, sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, asinh, acosh, atanh, floor, ceil,
// round, trunc, signum (one argument), atan2, pow, hypot (two) and min, max (one or more). There
// are no variables: any other name is an error. All arithmetic is 64-bit floating point; division
// by zero gives an infinity, not an error.
//
// Limits: a text longer than 4096 bytes is refused before it is parsed; nesting (brackets, signs,
// exponents) deeper than 32 levels is refused.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

inline constexpr std::size_t kMaxExpressionBytes = 4096;
inline constexpr int kMaxExpressionDepth = 32;

// The value of `text`, or a description of why it cannot be evaluated.
Outcome<double> evaluate_expression(std::string_view text);

// The tool: {"expression": text} -> {"result": float, or null when not finite}.
// Errors: "missing 'expression' parameter", "failed to evaluate expression: {}".
ToolOutcome run_calculate_tool(const json::Value& parameters);

}  // namespace kiv::engine
