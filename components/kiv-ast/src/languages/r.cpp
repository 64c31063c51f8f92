// R: the functions and variables a script assigns at top level, and the packages and files it
// loads with library(), require() and source(). Only the root's direct children are visited.
// Assignments come in two forms: "binary_operator" nodes with an assignment arrow or "=" (the
// current grammar), and the separate assignment kinds of older grammar versions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

// The child at `index`, anonymous children counted; absent past the end.
std::optional<TSNode> child_at(TSNode node, std::uint32_t index) {
  if (index >= ts_node_child_count(node)) return std::nullopt;
  return ts_node_child(node, index);
}

std::optional<TSNode> last_child(TSNode node) {
  const std::uint32_t count = ts_node_child_count(node);
  if (count == 0) return std::nullopt;
  return ts_node_child(node, count - 1);
}

// The candidate name an argument of a loading call gives (see `r_import_call`); absent for the
// brackets and separators of the argument list.
std::optional<std::string_view> r_argument_candidate(TSNode child, std::string_view source) {
  const std::string_view kind = node_kind(child);
  if (kind == "(" || kind == ")" || kind == "," || kind == "comma") return std::nullopt;
  if (kind != "argument") return node_text(child, source);
  // A named argument («package = dplyr») names its value: the last child that is no bracket or
  // equals sign.
  std::string_view candidate;
  for_each_child(child, [&](TSNode part) {
    const std::string_view part_kind = node_kind(part);
    if (part_kind != "(" && part_kind != ")" && part_kind != "=") candidate = node_text(part, source);
  });
  return candidate;
}

// How the assignment is written: the target (the name), the value and the operator text when the
// assignment is a "binary_operator".
struct Assignment {
  TSNode target;
  TSNode value;
  std::optional<std::string_view> binary_operator;
};

std::optional<Assignment> r_assignment(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "binary_operator") {
    const std::optional<TSNode> op = child_at(node, 1);
    if (!op) return std::nullopt;
    const std::string_view text = node_text(*op, source);
    const std::optional<TSNode> left = child_at(node, 0);
    const std::optional<TSNode> right = child_at(node, 2);
    if (!left || !right) return std::nullopt;
    if (text == "<-" || text == "<<-" || text == "=") return Assignment{*left, *right, text};
    if (text == "->" || text == "->>") return Assignment{*right, *left, text};
    return std::nullopt;
  }
  const std::optional<TSNode> first = child_at(node, 0);
  const std::optional<TSNode> last = last_child(node);
  if (!first || !last) return std::nullopt;
  if (kind == "left_assignment" || kind == "equals_assignment" || kind == "super_assignment")
    return Assignment{*first, *last, std::nullopt};
  if (kind == "right_assignment") return Assignment{*last, *first, std::nullopt};
  return std::nullopt;
}

void r_assignment_symbol(TSNode node, std::string_view source, Extracted& out) {
  const std::optional<Assignment> assignment = r_assignment(node, source);
  if (!assignment) return;
  std::string name(node_text(assignment->target, source));
  if (name.empty()) return;
  const std::string_view value_kind = node_kind(assignment->value);
  if (value_kind == "function_definition") {
    const std::string parameters = r_function_parameters(assignment->value, source);
    std::string signature = name + ' ' + std::string(assignment->binary_operator.value_or("<-")) + " function" + parameters;
    out.symbols.push_back(
        node_symbol(node, std::move(name), SymbolKind::Function, std::move(signature), std::nullopt, source));
    return;
  }
  if (value_kind == "call" && assignment->binary_operator) {
    // Binding what a loading call returns («pkgs <- library(dplyr)») is neither a symbol nor
    // an import.
    std::vector<ImportRecord> discarded;
    if (r_import_call(assignment->value, source, discarded)) return;
  }
  out.symbols.push_back(node_symbol(node, std::move(name), SymbolKind::Variable,
                                    std::string(first_line(node_text(node, source))), std::nullopt, source));
}

}  // namespace

std::string r_function_parameters(TSNode node, std::string_view source) {
  if (const std::optional<TSNode> parameters = child_by_field(node, "parameters"))
    return std::string(node_text(*parameters, source));
  std::optional<TSNode> list = first_child_of_kind(node, "parameters");
  if (!list) list = first_child_of_kind(node, "formal_parameters");
  if (list) return std::string(node_text(*list, source));
  const std::string_view text = node_text(node, source);
  const std::size_t open = text.find('(');
  if (open != std::string_view::npos) {
    const std::size_t close = text.find(')', open);
    if (close != std::string_view::npos) return std::string(text.substr(open, close - open + 1));
  }
  return "()";
}

bool r_import_call(TSNode call, std::string_view source, std::vector<ImportRecord>& imports) {
  std::optional<TSNode> callee = child_by_field(call, "function");
  if (!callee) callee = child_at(call, 0);
  if (!callee) return false;
  const std::string_view function = node_text(*callee, source);
  if (function != "library" && function != "require" && function != "source") return false;
  std::optional<TSNode> arguments = child_by_field(call, "arguments");
  if (!arguments) arguments = first_child_of_kind(call, "arguments");
  if (!arguments) return false;
  std::optional<std::string> loaded;
  for_each_child(*arguments, [&](TSNode child) {
    if (loaded) return;
    const std::optional<std::string_view> candidate = r_argument_candidate(child, source);
    if (!candidate) return;
    const std::string_view name = without_surrounding(without_surrounding(*candidate, '"'), '\'');
    if (!name.empty()) loaded = std::string(name);
  });
  if (!loaded) return false;
  imports.push_back(ImportRecord{std::move(*loaded), std::nullopt, node_span(call)});
  return true;
}

Extracted extract_r_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "call") {
      r_import_call(node, source, out.imports);
    } else if (kind == "function_definition") {
      out.symbols.push_back(node_symbol(node, "<anonymous>", SymbolKind::Function,
                                        std::string(first_line(node_text(node, source))), std::nullopt, source));
    } else {
      r_assignment_symbol(node, source, out);
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
