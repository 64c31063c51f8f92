// Go: the top-level functions and methods (a method names its receiver as parent and stays a
// top-level symbol), the named types (structs, interfaces with their methods as children, other
// types), the constants and package-level variables, and the import declarations. Nothing inside
// function bodies is visited.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

CodeSymbol go_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature,
                     std::optional<std::string> doc_comment) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.doc_comment = std::move(doc_comment);
  symbol.span = node_span(node);
  return symbol;
}

std::optional<CodeSymbol> function_symbol(TSNode node, SymbolKind kind, std::string_view source) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  CodeSymbol symbol = go_symbol(node, std::move(*name), kind, signature_before_field(node, "body", source),
                                collect_doc_comment(node, source));
  if (kind == SymbolKind::Method) {
    if (const std::optional<TSNode> receiver = child_by_field(node, "receiver"))
      symbol.parent = std::string(node_text(*receiver, source));
  }
  return symbol;
}

// Interface members. The grammar calls a method of an interface "method_elem" ("method_spec" in
// older grammars); embedded interfaces and type sets are not listed.
void add_interface_methods(TSNode interface_type, const std::string& type_name, std::string_view source,
                           std::vector<CodeSymbol>& children) {
  for_each_child(interface_type, [&](TSNode member) {
    const std::string_view kind = node_kind(member);
    if (kind != "method_elem" && kind != "method_spec") return;
    std::optional<std::string> name = field_name(member, source);
    if (!name) return;
    CodeSymbol method = go_symbol(member, std::move(*name), SymbolKind::Method, std::string(node_text(member, source)),
                                  collect_doc_comment(member, source));
    method.parent = type_name;
    children.push_back(std::move(method));
  });
}

// One symbol per "type_spec" of a type declaration; the specs share the declaration's doc comment.
void add_type_specs(TSNode declaration, std::string_view source, std::vector<CodeSymbol>& symbols) {
  const std::optional<std::string> doc_comment = collect_doc_comment(declaration, source);
  for_each_child(declaration, [&](TSNode spec) {
    if (node_kind(spec) != "type_spec") return;
    std::optional<std::string> name = field_name(spec, source);
    const std::optional<TSNode> type = child_by_field(spec, "type");
    if (!name || !type) return;
    const std::string_view type_kind = node_kind(*type);
    const SymbolKind kind = type_kind == "interface_type" ? SymbolKind::Interface
                            : type_kind == "struct_type"  ? SymbolKind::Struct
                                                          : SymbolKind::TypeAlias;
    CodeSymbol symbol = go_symbol(spec, std::move(*name), kind, std::string(node_text(spec, source)), doc_comment);
    if (kind == SymbolKind::Interface) add_interface_methods(*type, symbol.name, source, symbol.children);
    symbols.push_back(std::move(symbol));
  });
}

// One Variable per const or var spec, named after its first name. The specs of a parenthesised
// "var" group sit in a "var_spec_list"; they are taken like those of a "const" group.
void add_value_specs(TSNode declaration, std::string_view source, std::vector<CodeSymbol>& symbols) {
  const auto add_spec = [&](TSNode spec) {
    const std::string_view kind = node_kind(spec);
    if (kind != "const_spec" && kind != "var_spec") return;
    std::optional<std::string> name = field_name(spec, source);
    if (!name || name->empty()) return;
    symbols.push_back(go_symbol(spec, std::move(*name), SymbolKind::Variable, std::string(node_text(spec, source)),
                                collect_doc_comment(spec, source)));
  };
  for_each_child(declaration, [&](TSNode child) {
    if (node_kind(child) == "var_spec_list") for_each_child(child, add_spec);
    else add_spec(child);
  });
}

}  // namespace

Extracted extract_go_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "function_declaration" || kind == "method_declaration") {
      const SymbolKind symbol_kind = kind == "method_declaration" ? SymbolKind::Method : SymbolKind::Function;
      if (std::optional<CodeSymbol> symbol = function_symbol(node, symbol_kind, source))
        out.symbols.push_back(std::move(*symbol));
    } else if (kind == "type_declaration") {
      add_type_specs(node, source, out.symbols);
    } else if (kind == "const_declaration" || kind == "var_declaration") {
      add_value_specs(node, source, out.symbols);
    } else if (kind == "import_declaration") {
      out.imports.push_back(ImportRecord{std::string(node_text(node, source)), std::nullopt, node_span(node)});
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
