// Zig: the top-level tests and functions, and the const and var declarations as structs, enums
// or variables by what they are bound to; a declaration bound to an @import call is an import
// carrying the declared name as its alias. Container bodies are never entered.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/utf8.hpp"
#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

// The text of the first "identifier" child whose text is not empty.
std::optional<std::string> zig_first_identifier(TSNode node, std::string_view source) {
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode child) {
    if (found || node_kind(child) != "identifier") return;
    const std::string_view text = node_text(child, source);
    if (!text.empty()) found = std::string(text);
  });
  return found;
}

bool zig_has_child_of_kind(TSNode node, std::string_view kind) { return first_child_of_kind(node, kind).has_value(); }

// The contents of the test's first string that has any, else "test".
std::string zig_test_name(TSNode node, std::string_view source) {
  std::optional<std::string> name;
  for_each_child(node, [&](TSNode child) {
    if (name || node_kind(child) != "string") return;
    if (const std::optional<TSNode> content = first_child_of_kind(child, "string_content"))
      name = std::string(node_text(*content, source));
  });
  return name.value_or("test");
}

// The header before the function's block, trimmed; a prototype keeps its whole text.
std::string zig_function_signature(TSNode node, std::string_view source) {
  const std::optional<TSNode> block = first_child_of_kind(node, "block");
  if (!block) return std::string(node_text(node, source));
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_start_byte(*block);
  if (start > end || end > source.size()) return {};
  const std::string_view header = source.substr(start, end - start);
  if (!base::utf8::is_valid(header)) return {};
  return trimmed(header);
}

// The module an import declaration names: the quoted text after `@import("`, else the whole
// declaration text.
std::string zig_import_text(std::string_view text) {
  constexpr std::string_view opening = "@import(\"";
  const std::size_t at = text.find(opening);
  if (at != std::string_view::npos) {
    const std::size_t from = at + opening.size();
    const std::size_t quote = text.find('"', from);
    if (quote != std::string_view::npos) return std::string(text.substr(from, quote - from));
  }
  return std::string(text);
}

}  // namespace

Extracted extract_zig_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    const std::string_view text = node_text(node, source);
    if (kind == "test_declaration") {
      out.symbols.push_back(
          node_symbol(node, zig_test_name(node, source), SymbolKind::Function, std::string(first_line(text)), std::nullopt, source));
    } else if (kind == "function_declaration") {
      std::optional<std::string> name = zig_first_identifier(node, source);
      if (!name) return;
      out.symbols.push_back(
          node_symbol(node, std::move(*name), SymbolKind::Function, zig_function_signature(node, source), std::nullopt, source));
    } else if (kind == "variable_declaration") {
      std::optional<std::string> name = zig_first_identifier(node, source);
      if (!name) return;
      if (zig_has_child_of_kind(node, "builtin_function") && text.find("@import") != std::string_view::npos) {
        out.imports.push_back(ImportRecord{zig_import_text(text), std::move(name), node_span(node)});
        return;
      }
      const SymbolKind symbol_kind = zig_has_child_of_kind(node, "struct_declaration") ? SymbolKind::Struct
                                     : zig_has_child_of_kind(node, "enum_declaration") ? SymbolKind::Enum
                                                                                        : SymbolKind::Variable;
      out.symbols.push_back(node_symbol(node, std::move(*name), symbol_kind, std::string(first_line(text)), std::nullopt, source));
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
