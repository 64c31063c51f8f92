// Swift: classes, structs, enums (and other class-like declarations) and protocols with their
// members, functions, properties, type aliases and the imports. Type and protocol bodies are
// entered at most `Nesting::kMaxNestingDepth` deep; extensions are not listed.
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

// The text of the first direct child of the given kind, when there is one.
std::optional<std::string> first_child_text(TSNode node, std::string_view kind, std::string_view source) {
  const std::optional<TSNode> child = first_child_of_kind(node, kind);
  if (!child) return std::nullopt;
  return std::string(node_text(*child, source));
}

std::optional<CodeSymbol> swift_function_symbol(TSNode node, std::string_view source,
                                                const std::optional<std::string>& parent) {
  std::optional<std::string> name = first_child_text(node, "simple_identifier", source);
  if (!name) return std::nullopt;
  const std::optional<TSNode> body = first_child_of_kind(node, "function_body");
  std::string signature = body ? header_before(node, *body, source) : trimmed(node_text(node, source));
  return node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function, std::move(signature),
                     parent, source);
}

// The first name a property binds, looked for among its direct children and inside its patterns.
std::optional<std::string> swift_property_name(TSNode node, std::string_view source, Nesting nesting = {}) {
  std::optional<std::string> name;
  for_each_child(node, [&](TSNode child) {
    if (name) return;
    const std::string_view kind = node_kind(child);
    if (kind == "simple_identifier") {
      name = std::string(node_text(child, source));
    } else if ((kind == "pattern" || kind == "directly_assignable_expression") && nesting.can_enter()) {
      name = swift_property_name(child, source, nesting.inner());
    }
  });
  return name;
}

// The kind a class-like declaration's keyword gives; an actor (or any other keyword) is a Class.
SymbolKind swift_class_kind(TSNode node) {
  std::optional<SymbolKind> kind;
  for_each_child(node, [&](TSNode child) {
    if (kind) return;
    const std::string_view keyword = node_kind(child);
    if (keyword == "class") kind = SymbolKind::Class;
    else if (keyword == "struct") kind = SymbolKind::Struct;
    else if (keyword == "enum") kind = SymbolKind::Enum;
  });
  return kind.value_or(SymbolKind::Class);
}

// A type or protocol with the declarations of its body as children. Imports inside are dropped.
void add_container(TSNode node, SymbolKind kind, std::optional<TSNode> body, std::string_view source,
                   std::vector<CodeSymbol>& symbols, const std::optional<std::string>& parent, Nesting nesting) {
  std::optional<std::string> name = first_child_text(node, "type_identifier", source);
  if (!name) return;
  std::string signature = body ? header_before(node, *body, source) : trimmed(first_line(node_text(node, source)));
  CodeSymbol container = node_symbol(node, std::move(*name), kind, std::move(signature), parent, source);
  if (body && nesting.can_enter()) {
    std::vector<ImportRecord> ignored;
    extract_swift_symbols(*body, source, container.children, ignored, container.name, nesting.inner());
  }
  symbols.push_back(std::move(container));
}

// An import's text after the keyword; one written after an attribute keeps its whole text.
std::string import_text(TSNode node, std::string_view source) {
  std::string_view text = base::utf8::trim_white_space(node_text(node, source));
  if (text.size() >= 6 && text.starts_with("import")) text = base::utf8::trim_white_space(text.substr(6));
  return std::string(text);
}

}  // namespace

void extract_swift_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                           std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                           Nesting nesting) {
  for_each_child(node, [&](TSNode child) {
    const std::string_view kind = node_kind(child);
    if (kind == "source_file" || kind == "class_body" || kind == "protocol_body" || kind == "enum_class_body") {
      if (nesting.can_enter()) extract_swift_symbols(child, source, symbols, imports, parent, nesting.inner());
    } else if (kind == "class_declaration") {
      std::optional<TSNode> body = first_child_of_kind(child, "class_body");
      if (!body) body = first_child_of_kind(child, "enum_class_body");
      add_container(child, swift_class_kind(child), body, source, symbols, parent, nesting);
    } else if (kind == "protocol_declaration") {
      add_container(child, SymbolKind::Interface, first_child_of_kind(child, "protocol_body"), source, symbols, parent,
                    nesting);
    } else if (kind == "function_declaration" || kind == "protocol_function_declaration") {
      if (std::optional<CodeSymbol> function = swift_function_symbol(child, source, parent))
        symbols.push_back(std::move(*function));
    } else if (kind == "property_declaration") {
      if (std::optional<std::string> name = swift_property_name(child, source))
        symbols.push_back(node_symbol(child, std::move(*name), SymbolKind::Variable,
                                      trimmed(first_line(node_text(child, source))), parent, source));
    } else if (kind == "typealias_declaration") {
      if (std::optional<std::string> name = first_child_text(child, "type_identifier", source))
        symbols.push_back(node_symbol(child, std::move(*name), SymbolKind::TypeAlias, trimmed(node_text(child, source)),
                                      parent, source));
    } else if (kind == "import_declaration") {
      imports.push_back(ImportRecord{import_text(child, source), std::nullopt, node_span(child)});
    }
  });
}

Extracted extract_swift_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_swift_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports, std::nullopt);
  return out;
}

}  // namespace kiv::ast::languages
