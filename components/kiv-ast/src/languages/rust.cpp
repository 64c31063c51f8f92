// Rust: the top-level items; the methods of an impl block become its children; each top-level
// use declaration is one import. Nothing nested is visited (module, function and trait bodies)
// except an impl's body, scanned for its methods.
#include <optional>
#include <string>
#include <string_view>

#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

CodeSymbol item_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature, std::string_view source) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.doc_comment = collect_doc_comment(node, source);
  symbol.span = node_span(node);
  return symbol;
}

// A "function_item": a Function without a parent, a Method of `parent` with one.
std::optional<CodeSymbol> rust_function_symbol(TSNode node, std::string_view source,
                                               const std::optional<std::string>& parent) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  CodeSymbol symbol = item_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                  signature_before_field(node, "body", source), source);
  symbol.parent = parent;
  return symbol;
}

CodeSymbol impl_symbol(TSNode node, std::string_view source) {
  const std::optional<TSNode> type = child_by_field(node, "type");
  std::string name = type ? std::string(node_text(*type, source)) : std::string("Unknown");
  CodeSymbol impl = item_symbol(node, name, SymbolKind::Impl, signature_before_field(node, "body", source), source);
  if (const std::optional<TSNode> body = child_by_field(node, "body")) {
    const std::optional<std::string> parent = std::move(name);
    for_each_child(*body, [&](TSNode member) {
      if (node_kind(member) != "function_item") return;
      if (std::optional<CodeSymbol> method = rust_function_symbol(member, source, parent))
        impl.children.push_back(std::move(*method));
    });
  }
  return impl;
}

// "use a::b;" -> "a::b": leading "use " and trailing ";" removed, as often as they occur.
std::string use_text(std::string_view text) {
  while (text.starts_with("use ")) text.remove_prefix(4);
  return std::string(without_trailing(text, ';'));
}

// The item symbol of a node of `kind` named by its "name" field; absent without the field.
std::optional<CodeSymbol> named_item(TSNode node, std::string_view source, SymbolKind kind, std::string_view field) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  std::string signature = signature_before_field(node, field, source);
  return item_symbol(node, std::move(*name), kind, std::move(signature), source);
}

}  // namespace

Extracted extract_rust_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    std::optional<CodeSymbol> symbol;
    if (kind == "function_item") {
      symbol = rust_function_symbol(node, source, std::nullopt);
    } else if (kind == "struct_item") {
      symbol = named_item(node, source, SymbolKind::Struct, "body");
    } else if (kind == "enum_item") {
      symbol = named_item(node, source, SymbolKind::Enum, "body");
    } else if (kind == "trait_item") {
      symbol = named_item(node, source, SymbolKind::Trait, "body");
    } else if (kind == "const_item" || kind == "static_item") {
      symbol = named_item(node, source, SymbolKind::Variable, "value");
    } else if (kind == "mod_item") {
      if (std::optional<std::string> name = field_name(node, source)) {
        std::string signature = "mod " + *name;
        symbol = item_symbol(node, std::move(*name), SymbolKind::Module, std::move(signature), source);
      }
    } else if (kind == "type_item") {
      if (std::optional<std::string> name = field_name(node, source))
        symbol = item_symbol(node, std::move(*name), SymbolKind::TypeAlias, std::string(node_text(node, source)), source);
    } else if (kind == "impl_item") {
      symbol = impl_symbol(node, source);
    } else if (kind == "use_declaration") {
      out.imports.push_back(ImportRecord{use_text(node_text(node, source)), std::nullopt, node_span(node)});
    }
    if (symbol) out.symbols.push_back(std::move(*symbol));
  });
  return out;
}

}  // namespace kiv::ast::languages
