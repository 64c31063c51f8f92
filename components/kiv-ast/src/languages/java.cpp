// Java: the package, the top-level classes, records, interfaces, enums and annotation types, with
// the methods, constructors and fields of classes, records and interfaces as their children, and
// one import per import declaration. Nested types, method bodies, initializer blocks and enum
// bodies are never entered.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

CodeSymbol java_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature, std::string_view source) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.doc_comment = collect_doc_comment(node, source);
  symbol.span = node_span(node);
  return symbol;
}

// The text with a leading `keyword` and blank removed, its trailing ";" removed and trimmed:
// "import java.util.List;" -> "java.util.List". Text written before the keyword (annotations)
// keeps the keyword in place.
std::string without_keyword(std::string_view text, std::string_view keyword) {
  if (text.starts_with(keyword)) text.remove_prefix(keyword.size());
  return trimmed(without_trailing(text, ';'));
}

// The methods, constructors and fields of a class-like declaration's body, in order; a field
// declaring several variables is one symbol named after the first.
void java_member_symbols(TSNode container, std::string_view source, const std::string& container_name,
                         std::vector<CodeSymbol>& members) {
  const std::optional<TSNode> body = child_by_field(container, "body");
  if (!body) return;
  for_each_child(*body, [&](TSNode member) {
    const std::string_view kind = node_kind(member);
    std::optional<CodeSymbol> symbol;
    if (kind == "method_declaration" || kind == "constructor_declaration") {
      if (std::optional<std::string> name = field_name(member, source))
        symbol = java_symbol(member, std::move(*name), SymbolKind::Method, signature_before_field(member, "body", source), source);
    } else if (kind == "field_declaration") {
      const std::optional<TSNode> declarator = child_by_field(member, "declarator");
      if (!declarator) return;
      if (std::optional<std::string> name = field_name(*declarator, source))
        symbol = java_symbol(member, std::move(*name), SymbolKind::Variable, std::string(node_text(member, source)), source);
    }
    if (!symbol) return;
    symbol->parent = container_name;
    members.push_back(std::move(*symbol));
  });
}

}  // namespace

Extracted extract_java_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "package_declaration") {
      const std::string_view text = node_text(node, source);
      CodeSymbol package = java_symbol(node, without_keyword(text, "package "), SymbolKind::Module, std::string(text), source);
      package.doc_comment.reset();
      out.symbols.push_back(std::move(package));
      return;
    }
    if (kind == "import_declaration") {
      out.imports.push_back(ImportRecord{without_keyword(node_text(node, source), "import "), std::nullopt, node_span(node)});
      return;
    }
    std::optional<SymbolKind> symbol_kind;
    bool has_members = false;  // enum and annotation bodies are not visited
    if (kind == "class_declaration" || kind == "record_declaration") {
      symbol_kind = SymbolKind::Class;
      has_members = true;
    } else if (kind == "interface_declaration") {
      symbol_kind = SymbolKind::Interface;
      has_members = true;
    } else if (kind == "enum_declaration") {
      symbol_kind = SymbolKind::Enum;
    } else if (kind == "annotation_type_declaration") {
      symbol_kind = SymbolKind::Interface;
    }
    if (!symbol_kind) return;
    std::optional<std::string> name = field_name(node, source);
    if (!name) return;
    CodeSymbol symbol = java_symbol(node, std::move(*name), *symbol_kind, signature_before_field(node, "body", source), source);
    if (has_members) java_member_symbols(node, source, symbol.name, symbol.children);
    out.symbols.push_back(std::move(symbol));
  });
  return out;
}

}  // namespace kiv::ast::languages
