#include "languages/ecmascript.hpp"

#include <optional>
#include <string>
#include <utility>

namespace kiv::ast::languages {
namespace {

CodeSymbol declared_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature,
                           std::string_view source) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.doc_comment = collect_doc_comment(node, source);
  symbol.span = node_span(node);
  return symbol;
}

// A declaration named by its "name" field, with the text before its body as signature.
std::optional<CodeSymbol> header_symbol(TSNode node, SymbolKind kind, std::string_view source) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  return declared_symbol(node, std::move(*name), kind, signature_before_field(node, "body", source), source);
}

// A "class_declaration" with the methods of its body as children. Constructors, getters,
// setters and static methods are method definitions too; fields, static blocks and abstract or
// overload signatures are not listed.
std::optional<CodeSymbol> class_symbol(TSNode node, std::string_view source) {
  std::optional<CodeSymbol> symbol = header_symbol(node, SymbolKind::Class, source);
  if (!symbol) return std::nullopt;
  if (const std::optional<TSNode> body = child_by_field(node, "body")) {
    for_each_child(*body, [&](TSNode member) {
      if (node_kind(member) != "method_definition") return;
      std::optional<CodeSymbol> method = header_symbol(member, SymbolKind::Method, source);
      if (!method) return;
      method->parent = symbol->name;
      symbol->children.push_back(std::move(*method));
    });
  }
  return symbol;
}

// Values that make a declarator a function. Function expressions count like arrow functions:
// `const f = function () {}` binds a function as much as `const f = () => {}` does.
bool is_function_value(std::string_view kind) {
  return kind == "arrow_function" || kind == "function_expression" || kind == "function";
}

// The declarators of a top-level const or let declaration: one Function per declarator bound to
// a function, one Variable per other declarator whose name is written in capitals. All describe
// the whole declaration: its text, span and doc comment.
void add_declarators(TSNode declaration, std::string_view source, std::vector<CodeSymbol>& symbols) {
  for_each_child(declaration, [&](TSNode declarator) {
    if (node_kind(declarator) != "variable_declarator") return;
    const std::optional<TSNode> name = child_by_field(declarator, "name");
    const std::optional<TSNode> value = child_by_field(declarator, "value");
    if (!name || !value) return;
    const std::string_view name_text = node_text(*name, source);
    SymbolKind kind;
    if (is_function_value(node_kind(*value))) kind = SymbolKind::Function;
    else if (is_upper_case_name(name_text)) kind = SymbolKind::Variable;
    else return;
    symbols.push_back(declared_symbol(declaration, std::string(name_text), kind,
                                      std::string(node_text(declaration, source)), source));
  });
}

}  // namespace

Extracted extract_script_symbols(const TSTree* tree, std::string_view source, ScriptDialect dialect) {
  Extracted out;
  const auto add = [&](std::optional<CodeSymbol> symbol) {
    if (symbol) out.symbols.push_back(std::move(*symbol));
  };
  // Exported or not, classes and functions are built alike.
  const auto add_class_or_function = [&](TSNode node, std::string_view kind) {
    if (kind == "class_declaration") add(class_symbol(node, source));
    else if (kind == "function_declaration") add(header_symbol(node, SymbolKind::Function, source));
  };
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "class_declaration" || kind == "function_declaration") {
      add_class_or_function(node, kind);
    } else if (kind == "export_statement") {
      // Only exported classes and functions: exported constants, enums, interfaces and type
      // aliases, default-exported expressions and re-exports yield nothing.
      for_each_child(node, [&](TSNode inner) { add_class_or_function(inner, node_kind(inner)); });
    } else if (kind == "lexical_declaration") {
      add_declarators(node, source, out.symbols);
    } else if (kind == "import_statement") {
      out.imports.push_back(ImportRecord{std::string(node_text(node, source)), std::nullopt, node_span(node)});
    } else if (dialect.type_declarations) {
      if (kind == "enum_declaration") add(header_symbol(node, SymbolKind::Enum, source));
      else if (kind == "interface_declaration") add(header_symbol(node, SymbolKind::Interface, source));
      else if (kind == "type_alias_declaration") {
        if (std::optional<std::string> name = field_name(node, source))
          add(declared_symbol(node, std::move(*name), SymbolKind::TypeAlias, std::string(node_text(node, source)), source));
      }
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
