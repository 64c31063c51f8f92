// Bash: the functions and variable assignments of a script's top level, and the files it reads in
// with "source" or ".". Only the root's direct children are visited; function bodies, loops and
// conditionals are never entered. Signatures are the first line of the construct.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

std::string first_line_of(TSNode node, std::string_view source) { return std::string(first_line(node_text(node, source))); }

void bash_function(TSNode node, std::string_view source, Extracted& out) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) {
    const std::optional<TSNode> word = first_child_of_kind(node, "word");
    if (!word) return;
    name = std::string(node_text(*word, source));
  }
  out.symbols.push_back(
      node_symbol(node, std::move(*name), SymbolKind::Function, first_line_of(node, source), std::nullopt, source));
}

// Every assignment of an export, local, readonly or declare command, each signed with the
// command's first line so that the keyword and its options show.
void bash_declaration(TSNode node, std::string_view source, Extracted& out) {
  for_each_child(node, [&](TSNode child) {
    if (node_kind(child) != "variable_assignment") return;
    std::optional<CodeSymbol> symbol = bash_variable_symbol(child, source);
    if (!symbol) return;
    symbol->signature = first_line_of(node, source);
    out.symbols.push_back(std::move(*symbol));
  });
}

// The argument of a sourcing command: the first argument, or the first word-like child after
// the command name.
std::optional<std::string_view> bash_sourced_argument(TSNode command, std::string_view command_name,
                                                      std::string_view source) {
  if (const std::optional<TSNode> argument = child_by_field(command, "argument")) return node_text(*argument, source);
  std::optional<std::string_view> found;
  bool after_name = false;
  for_each_child(command, [&](TSNode child) {
    if (found) return;
    const std::string_view text = node_text(child, source);
    if (!after_name) {
      after_name = text == command_name;
      return;
    }
    const std::string_view kind = node_kind(child);
    if (kind == "word" || kind == "string" || kind == "raw_string" || kind == "concatenation" ||
        kind == "string_content" || kind == "simple_expansion")
      found = text;
  });
  return found;
}

void bash_command(TSNode node, std::string_view source, Extracted& out) {
  std::optional<TSNode> name = child_by_field(node, "name");
  if (!name) {
    if (ts_node_child_count(node) == 0) return;
    name = ts_node_child(node, 0);
  }
  const std::string_view command_name = node_text(*name, source);
  if (command_name != "." && command_name != "source") return;
  const std::optional<std::string_view> argument = bash_sourced_argument(node, command_name, source);
  if (!argument) return;
  const std::string_view path = without_surrounding(without_surrounding(*argument, '"'), '\'');
  out.imports.push_back(ImportRecord{std::string(path), std::nullopt, node_span(node)});
}

}  // namespace

std::optional<CodeSymbol> bash_variable_symbol(TSNode node, std::string_view source) {
  std::string name;
  if (const std::optional<TSNode> field = child_by_field(node, "name")) {
    name = std::string(node_text(*field, source));
  } else {
    const std::string_view text = node_text(node, source);
    name = trimmed(text.substr(0, text.find('=')));
  }
  if (name.empty()) return std::nullopt;
  return node_symbol(node, std::move(name), SymbolKind::Variable, first_line_of(node, source), std::nullopt, source);
}

Extracted extract_bash_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "function_definition") {
      bash_function(node, source, out);
    } else if (kind == "variable_assignment") {
      if (std::optional<CodeSymbol> symbol = bash_variable_symbol(node, source)) out.symbols.push_back(std::move(*symbol));
    } else if (kind == "declaration_command") {
      bash_declaration(node, source, out);
    } else if (kind == "command") {
      bash_command(node, source, out);
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
