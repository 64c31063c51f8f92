// C++: namespaces with their contents, classes with their members, structs, enums, functions
// and prototypes (template declarations unwrapped), type definitions, object-like macros and the
// includes outside namespaces, at the top level (the root, or the body of a whole-file include
// guard); other preprocessor conditionals are not entered. Namespaces, classes and templates are
// entered as the text nests them, at most `Nesting::kMaxNestingDepth` deep.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/common.hpp"
#include "languages/include_guard.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

void visit_cpp_node(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                    std::vector<ImportRecord>& imports, const std::optional<std::string>& parent, Nesting nesting);

// The name a declarator declares, looked for through the declarators nested in it. A typedef's
// new name is a "type_identifier".
std::optional<std::string> cpp_declarator_name(TSNode node, std::string_view source, Nesting nesting = {}) {
  const std::string_view kind = node_kind(node);
  if (kind == "identifier" || kind == "field_identifier" || kind == "qualified_identifier" ||
      kind == "operator_name" || kind == "destructor_name" || kind == "type_identifier")
    return std::string(node_text(node, source));
  // Declarators nest as deeply as the text's parentheses and pointers: past the limit, no name.
  if (!nesting.can_enter()) return std::nullopt;
  const std::optional<TSNode> inner = child_by_field(node, "declarator");
  if (kind == "pointer_declarator" || kind == "function_declarator" || kind == "reference_declarator" ||
      kind == "parenthesized_declarator") {
    if (inner) return cpp_declarator_name(*inner, source, nesting.inner());
  } else if (inner) {
    if (std::optional<std::string> name = cpp_declarator_name(*inner, source, nesting.inner())) return name;
  }
  return field_name(node, source);
}

// The declaration's whole text without its final semicolons, trimmed.
std::string without_semicolons(TSNode node, std::string_view source) {
  return trimmed(without_trailing(node_text(node, source), ';'));
}

// The name of a named type; anonymous types (no name, or an empty one) give nothing.
std::optional<std::string> type_name(TSNode node, std::string_view source) {
  std::optional<std::string> name = field_name(node, source);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

void build_cpp_enum(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols) {
  if (std::optional<std::string> name = type_name(node, source))
    symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Enum, std::string(node_text(node, source)),
                                  std::nullopt, source));
}

void build_cpp_struct(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols) {
  if (std::optional<std::string> name = type_name(node, source))
    symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Struct, std::string(node_text(node, source)),
                                  std::nullopt, source));
}

void build_cpp_function(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                        const std::optional<std::string>& parent) {
  const std::optional<TSNode> declarator = child_by_field(node, "declarator");
  if (!declarator) return;
  std::optional<std::string> name = cpp_declarator_name(*declarator, source);
  if (!name) return;
  symbols.push_back(node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                signature_before_field(node, "body", source), parent, source));
}

// Everything in a template declaration but its parameter list, as if it stood in its place.
void visit_cpp_template(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                        std::vector<ImportRecord>& imports, const std::optional<std::string>& parent, Nesting nesting) {
  if (!nesting.can_enter()) return;
  for_each_child(node, [&](TSNode child) {
    if (node_kind(child) != "template_parameter_list")
      visit_cpp_node(child, source, symbols, imports, parent, nesting.inner());
  });
}

// A data member or member function declaration: a Method when its declarator is a function
// declarator, else a Variable (named after the first declarator).
void add_cpp_member(TSNode node, std::string_view source, std::vector<CodeSymbol>& members, const std::string& parent) {
  std::optional<TSNode> declarator = child_by_field(node, "declarator");
  if (!declarator) {
    for_each_child(node, [&](TSNode child) {
      const std::string_view kind = node_kind(child);
      if (!declarator && (kind == "function_declarator" || kind == "identifier" || kind == "field_identifier"))
        declarator = child;
    });
  }
  if (!declarator) return;
  std::optional<std::string> name = cpp_declarator_name(*declarator, source);
  if (!name) return;
  const SymbolKind kind = node_kind(*declarator) == "function_declarator" ? SymbolKind::Method : SymbolKind::Variable;
  members.push_back(node_symbol(node, std::move(*name), kind, without_semicolons(node, source), parent, source));
}

void build_cpp_class(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols, Nesting nesting) {
  std::optional<std::string> name = type_name(node, source);
  if (!name) return;
  CodeSymbol type = node_symbol(node, std::move(*name), SymbolKind::Class, signature_before_field(node, "body", source),
                                std::nullopt, source);
  const std::optional<TSNode> body = child_by_field(node, "body");
  if (body && nesting.can_enter()) {
    const std::optional<std::string> parent = type.name;
    std::vector<ImportRecord> ignored;
    for_each_child(*body, [&](TSNode member) {
      const std::string_view kind = node_kind(member);
      if (kind == "declaration" || kind == "field_declaration") {
        add_cpp_member(member, source, type.children, type.name);
      } else if (kind == "function_definition") {
        build_cpp_function(member, source, type.children, parent);
      } else if (kind == "template_declaration") {
        visit_cpp_template(member, source, type.children, ignored, parent, nesting);
      }
    });
  }
  symbols.push_back(std::move(type));
}

void add_cpp_namespace(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols, Nesting nesting) {
  std::string name = field_name(node, source).value_or("(anonymous)");
  std::string signature = "namespace " + name;
  CodeSymbol module = node_symbol(node, std::move(name), SymbolKind::Module, std::move(signature), std::nullopt, source);
  std::optional<TSNode> body = child_by_field(node, "body");
  if (!body) body = first_child_of_kind(node, "declaration_list");
  if (body && nesting.can_enter()) {
    // Includes inside a namespace are not reported.
    for_each_child(*body, [&](TSNode child) {
      std::vector<ImportRecord> ignored;
      visit_cpp_node(child, source, module.children, ignored, std::nullopt, nesting.inner());
    });
  }
  symbols.push_back(std::move(module));
}

void visit_cpp_node(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                    std::vector<ImportRecord>& imports, const std::optional<std::string>& parent, Nesting nesting) {
  const std::string_view kind = node_kind(node);
  if (kind == "preproc_def") {
    // Object-like macros only.
    std::optional<std::string> name = field_name(node, source);
    if (!name || first_child_of_kind(node, "preproc_params")) return;
    symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Variable, std::string(node_text(node, source)),
                                  std::nullopt, source));
  } else if (kind == "declaration") {
    for_each_child(node, [&](TSNode child) {
      const std::string_view child_kind = node_kind(child);
      if (child_kind == "enum_specifier") build_cpp_enum(child, source, symbols);
      else if (child_kind == "struct_specifier") build_cpp_struct(child, source, symbols);
      else if (child_kind == "class_specifier") build_cpp_class(child, source, symbols, nesting);
    });
    // A prototype: only a function declarator standing directly in the field counts.
    const std::optional<TSNode> declarator = child_by_field(node, "declarator");
    if (!declarator || node_kind(*declarator) != "function_declarator") return;
    std::optional<std::string> name = cpp_declarator_name(*declarator, source);
    if (!name) return;
    symbols.push_back(node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                  without_semicolons(node, source), parent, source));
  } else if (kind == "enum_specifier") {
    build_cpp_enum(node, source, symbols);
  } else if (kind == "struct_specifier") {
    build_cpp_struct(node, source, symbols);
  } else if (kind == "class_specifier") {
    build_cpp_class(node, source, symbols, nesting);
  } else if (kind == "type_definition") {
    const std::optional<TSNode> declarator = child_by_field(node, "declarator");
    if (!declarator) return;
    if (std::optional<std::string> name = cpp_declarator_name(*declarator, source))
      symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::TypeAlias, std::string(node_text(node, source)),
                                    std::nullopt, source));
  } else if (kind == "function_definition") {
    build_cpp_function(node, source, symbols, parent);
  } else if (kind == "namespace_definition") {
    add_cpp_namespace(node, source, symbols, nesting);
  } else if (kind == "template_declaration") {
    visit_cpp_template(node, source, symbols, imports, parent, nesting);
  } else if (kind == "preproc_include") {
    const std::optional<TSNode> path = child_by_field(node, "path");
    imports.push_back(ImportRecord{std::string(node_text(path.value_or(node), source)), std::nullopt, node_span(node)});
  }
}

}  // namespace

Extracted extract_cpp_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_top_level_child(ts_tree_root_node(tree), source, [&](TSNode child) {
    visit_cpp_node(child, source, out.symbols, out.imports, std::nullopt, Nesting{});
  });
  return out;
}

}  // namespace kiv::ast::languages
