// Lua: the file-level functions and variables and the modules loaded with "require". Only the
// root's direct children are visited. Much is read from the statement's text: a require call is
// recognised by its text, and whether an assignment or declaration binds a function by the
// words "function" and "end" anywhere in it (strings and comments included).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

std::string_view trim_text(std::string_view text) noexcept { return base::utf8::trim_white_space(text); }

bool contains(std::string_view text, std::string_view word) noexcept {
  return text.find(word) != std::string_view::npos;
}

// The text without one leading `prefix`.
std::string_view without_prefix(std::string_view text, std::string_view prefix) noexcept {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The text of the "name" field when there is one and it is not empty.
std::optional<std::string> nonempty_field_name(TSNode node, std::string_view source) {
  std::optional<std::string> name = field_name(node, source);
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> lua_function_name(TSNode node, std::string_view source) {
  if (std::optional<std::string> name = nonempty_field_name(node, source)) return name;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode child) {
    if (found) return;
    const std::string_view kind = node_kind(child);
    const std::string_view text = node_text(child, source);
    if (kind == "identifier" || kind == "IDENTIFIER") {
      if (!text.empty() && text != "local" && text != "function") found = std::string(text);
    } else if (kind == "function_name" || kind == "function_name_field" || kind == "dot_index_expression" ||
               kind == "method_index_expression") {
      found = std::string(text);
    }
  });
  if (found) return found;
  const std::string_view text = without_prefix(without_prefix(trim_text(node_text(node, source)), "local "), "function ");
  const std::size_t paren = text.find('(');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_text(text.substr(0, paren));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> lua_variable_name(TSNode node, std::string_view source) {
  if (std::optional<std::string> name = nonempty_field_name(node, source)) return name;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode child) {
    if (found) return;
    const std::string_view kind = node_kind(child);
    if (kind != "identifier" && kind != "variable_list") return;
    const std::string_view text = trim_text(node_text(child, source));
    if (!text.empty() && text != "local") found = std::string(text);
  });
  return found;
}

// The name before the first "=", with a leading "local " removed.
std::optional<std::string> lua_assigned_name(std::string_view text) {
  text = without_prefix(trim_text(text), "local ");
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_text(text.substr(0, equals));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The module of the first quoted argument after "require" (long-bracket strings not included).
std::optional<std::string> lua_require_module(std::string_view text) {
  const std::size_t require = text.find("require");
  if (require == std::string_view::npos) return std::nullopt;
  const std::size_t quote = text.find_first_of("\"'", require + 7);
  if (quote == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(text[quote], quote + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(quote + 1, close - quote - 1));
}

void lua_call(TSNode node, std::string_view source, Extracted& out) {
  const std::string_view text = node_text(node, source);
  const std::string_view call = trim_text(text);
  if (call.size() < 7 || !call.starts_with("require")) return;
  if (std::optional<std::string> module = lua_require_module(text))
    out.imports.push_back(ImportRecord{std::move(*module), std::nullopt, node_span(node)});
}

// A global function: a dotted or method name gives the part before the first separator as the
// parent and the part after the last as the name.
void lua_function(TSNode node, std::string_view source, Extracted& out) {
  const std::optional<std::string> full = lua_function_name(node, source);
  if (!full) return;
  std::string name = *full;
  std::optional<std::string> parent;
  const std::size_t first = full->find_first_of(":.");
  if (first != std::string::npos) {
    parent = full->substr(0, first);
    name = full->substr(full->find_last_of(":.") + 1);
  }
  const SymbolKind kind = contains(*full, ":") ? SymbolKind::Method : SymbolKind::Function;
  out.symbols.push_back(node_symbol(node, std::move(name), kind, signature_before_field(node, "body", source),
                                   std::move(parent), source));
}

// A require binding is an import with the bound name as its alias, else a symbol of `kind`.
void lua_binding(TSNode node, std::string_view text, std::optional<std::string> name, bool is_function,
                 std::string_view source, Extracted& out) {
  if (contains(text, "require")) {
    if (std::optional<std::string> module = lua_require_module(text)) {
      out.imports.push_back(ImportRecord{std::move(*module), std::move(name), node_span(node)});
      return;
    }
  }
  if (!name) return;
  out.symbols.push_back(node_symbol(node, std::move(*name), is_function ? SymbolKind::Function : SymbolKind::Variable,
                                   std::string(first_line(text)), std::nullopt, source));
}

}  // namespace

Extracted extract_lua_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "function_declaration") {
      lua_function(node, source, out);
    } else if (kind == "local_function" || kind == "local_function_definition_statement") {
      if (std::optional<std::string> name = lua_function_name(node, source))
        out.symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Function,
                                         signature_before_field(node, "body", source), std::nullopt, source));
    } else if (kind == "function_call" || kind == "function_call_statement") {
      lua_call(node, source, out);
    } else if (kind == "expression_statement") {
      for_each_child(node, [&](TSNode child) {
        const std::string_view child_kind = node_kind(child);
        if (child_kind == "function_call" || child_kind == "function_call_statement") lua_call(child, source, out);
      });
    } else if (kind == "assignment" || kind == "assignment_statement") {
      const std::string_view text = node_text(node, source);
      lua_binding(node, text, lua_assigned_name(text), contains(text, "function"), source, out);
    } else if (kind == "variable_declaration" || kind == "local_variable_declaration") {
      const std::string_view text = node_text(node, source);
      std::optional<std::string> name = lua_variable_name(node, source);
      if (!name) name = lua_assigned_name(text);
      lua_binding(node, text, std::move(name), contains(text, "function") && contains(text, "end"), source, out);
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
