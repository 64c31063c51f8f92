/*
 * Decides whether a single include guard wraps a whole file and returns the conditional node that
 * does. The root's only child besides comments is taken first, guarded_name reads the name it
 * tests, and the rest checks that the conditional has no alternative branch, ends in a real
 * `#endif` and begins by defining that same name. A check that fails gives nullopt, so a returned
 * node has passed them all.
 */
#include "languages/include_guard.hpp"

namespace kiv::ast::languages {
namespace {

// The name a guard's condition tests for absence: «#ifndef X» or «#if !defined(X)».
std::optional<std::string_view> guarded_name(TSNode conditional, std::string_view source) {
  const std::string_view kind = node_kind(conditional);
  // `#ifdef` has this node kind too, so the first token has to tell the two apart.
  if (kind == "preproc_ifdef") {
    if (ts_node_child_count(conditional) == 0 || node_kind(ts_node_child(conditional, 0)) != "#ifndef")
      return std::nullopt;
    const std::optional<TSNode> name = child_by_field(conditional, "name");
    if (!name || node_kind(*name) != "identifier") return std::nullopt;
    return node_text(*name, source);
  }
  if (kind != "preproc_if") return std::nullopt;
  const std::optional<TSNode> condition = child_by_field(conditional, "condition");
  // A compound condition such as `!defined(X) && Y` is not a unary expression and is refused.
  if (!condition || node_kind(*condition) != "unary_expression") return std::nullopt;
  const std::optional<TSNode> op = child_by_field(*condition, "operator");
  const std::optional<TSNode> argument = child_by_field(*condition, "argument");
  if (!op || node_kind(*op) != "!" || !argument || node_kind(*argument) != "preproc_defined") return std::nullopt;
  const std::optional<TSNode> name = first_child_of_kind(*argument, "identifier");
  if (!name) return std::nullopt;
  return node_text(*name, source);
}

}  // namespace

std::optional<TSNode> whole_file_include_guard(TSNode root, std::string_view source) {
  std::optional<TSNode> conditional;
  bool alone = true;
  for_each_child(root, [&](TSNode child) {
    if (node_kind(child) == "comment") return;
    if (conditional) alone = false;
    conditional = child;
  });
  if (!conditional || !alone) return std::nullopt;
  const std::optional<std::string_view> name = guarded_name(*conditional, source);
  if (!name || name->empty() || child_by_field(*conditional, "alternative")) return std::nullopt;
  const std::uint32_t count = ts_node_child_count(*conditional);
  // The count is not zero, since guarded_name found a child, so the subtraction cannot wrap. A
  // missing node is one the parser inserted to recover from an unclosed conditional.
  const TSNode end = ts_node_child(*conditional, count - 1);
  if (node_kind(end) != "#endif" || ts_node_is_missing(end)) return std::nullopt;
  // The first named child after the condition, comments aside, defines the guarded name.
  const std::optional<TSNode> condition_end =
      child_by_field(*conditional, node_kind(*conditional) == "preproc_if" ? "condition" : "name");
  if (!condition_end) return std::nullopt;
  std::optional<TSNode> define;
  bool passed_condition = false;
  bool settled = false;
  for_each_child(*conditional, [&](TSNode child) {
    if (settled) return;
    if (!passed_condition) {
      passed_condition = ts_node_eq(child, *condition_end);
      return;
    }
    if (!ts_node_is_named(child) || node_kind(child) == "comment") return;
    // The first named child settles the matter whatever it is; a `#define` further down does not
    // count.
    settled = true;
    if (node_kind(child) == "preproc_def") define = child;
  });
  if (!define) return std::nullopt;
  const std::optional<TSNode> defined = child_by_field(*define, "name");
  if (!defined || node_text(*defined, source) != *name) return std::nullopt;
  return conditional;
}

}  // namespace kiv::ast::languages
