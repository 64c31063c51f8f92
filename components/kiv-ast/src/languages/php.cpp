// PHP: namespaces (braced or file-scoped) holding their declarations, classes, interfaces,
// traits and enums with their methods, properties and constants, free functions and constants,
// and the namespace use declarations. Class bodies and braced namespaces are entered at most
// `Nesting::kMaxNestingDepth` deep, on the walk's own stack.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

// The declaration's whole text without its final semicolons, trimmed.
std::string without_semicolons(TSNode node, std::string_view source) {
  return trimmed(without_trailing(node_text(node, source), ';'));
}

// A free function: always a Function, also inside a namespace (whose name is its parent).
std::optional<CodeSymbol> php_function_symbol(TSNode node, std::string_view source,
                                              const std::optional<std::string>& parent) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  return node_symbol(node, std::move(*name), SymbolKind::Function, signature_before_field(node, "body", source), parent,
                     source);
}

void add_method(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                const std::optional<std::string>& parent) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return;
  // Abstract and interface methods have no body: their text without the ";".
  std::string signature = child_by_field(node, "body") ? signature_before_field(node, "body", source)
                                                        : without_semicolons(node, source);
  symbols.push_back(node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                std::move(signature), parent, source));
}

// One Variable per property element, each with the whole declaration's text, span and doc comment.
void add_properties(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                    const std::optional<std::string>& parent) {
  const std::string signature = without_semicolons(node, source);
  for_each_child(node, [&](TSNode element) {
    if (node_kind(element) != "property_element") return;
    std::optional<std::string> name = field_name(element, source);
    if (!name || name->empty()) return;
    symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Variable, signature, parent, source));
  });
}

// One Variable per constant element, named by the element's "name" child (the grammar gives it no
// field), with the whole declaration's text and doc comment and the element's span.
void add_constants(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                   const std::optional<std::string>& parent) {
  const std::string signature = without_semicolons(node, source);
  const std::optional<std::string> doc = collect_doc_comment(node, source);
  for_each_child(node, [&](TSNode element) {
    if (node_kind(element) != "const_element") return;
    const std::optional<TSNode> name = first_child_of_kind(element, "name");
    if (!name) return;
    CodeSymbol constant;
    constant.name = std::string(node_text(*name, source));
    constant.kind = SymbolKind::Variable;
    constant.signature = signature;
    constant.doc_comment = doc;
    constant.parent = parent;
    constant.span = node_span(element);
    symbols.push_back(std::move(constant));
  });
}

ImportRecord use_import(TSNode node, std::string_view source) {
  return ImportRecord{trimmed(node_text(node, source)), std::nullopt, node_span(node)};
}

// The kind of a class-like declaration, when the node is one.
std::optional<SymbolKind> type_kind(std::string_view kind) {
  if (kind == "class_declaration") return SymbolKind::Class;
  if (kind == "interface_declaration") return SymbolKind::Interface;
  if (kind == "trait_declaration") return SymbolKind::Trait;
  if (kind == "enum_declaration") return SymbolKind::Enum;
  return std::nullopt;
}

// Whether a file-scoped namespace takes a sibling of this kind as its own.
bool taken_by_file_namespace(std::string_view kind) {
  return type_kind(kind) || kind == "function_definition" || kind == "const_declaration" ||
         kind == "namespace_use_declaration";
}

class PhpWalk final : public NestedWalk {
 public:
  enum Mode : int {
    kDeclaration,      // a declaration of a program, a namespace or a type body
    kInFileNamespace,  // a declaration following a file-scoped namespace
  };

  explicit PhpWalk(std::string_view source) : source_(source) {}

 private:
  // A class, interface, trait or enum, with the declarations of its body as children. Imports
  // inside are dropped.
  void add_type(TSNode node, SymbolKind kind, const Scope& scope) {
    std::optional<std::string> name = field_name(node, source_);
    if (!name) return;
    // An enum's body is an "enum_declaration_list": it keeps its first line and lists no members.
    const std::optional<TSNode> body = first_child_of_kind(node, "declaration_list");
    std::string signature;
    if (body) signature = header_before(node, *body, source_);
    else signature = trimmed(first_line(node_text(node, source_)));
    CodeSymbol type = node_symbol(node, std::move(*name), kind, std::move(signature), scope.parent, source_);
    enter_body(body, std::move(type), scope, kDeclaration);
  }

  // A namespace as a Module. A braced namespace holds its body's declarations (its use
  // declarations go to the imports); a file-scoped one ("namespace App;") holds the declarations
  // that follow it up to the next namespace, and its use declarations go to the imports.
  void add_namespace(TSNode node, const Scope& scope) {
    std::string name = field_name(node, source_).value_or("(anonymous)");
    std::string signature = "namespace " + name;
    CodeSymbol module =
        node_symbol(node, std::move(name), SymbolKind::Module, std::move(signature), std::nullopt, source_);
    if (const std::optional<TSNode> body = first_child_of_kind(node, "compound_statement")) {
      if (scope.nesting.can_enter()) {
        enter(*body, std::move(module), scope.symbols, &scope.imports, scope.nesting.inner(), kDeclaration);
        return;
      }
    } else {
      // The declarations following it are its members, examined at its own depth.
      enter_following(node, "namespace_definition", std::move(module), scope.symbols, &scope.imports, scope.nesting,
                      kInFileNamespace);
      return;
    }
    scope.symbols.push_back(std::move(module));
  }

  void visit(TSNode child, const Scope& scope, int mode) override {
    const std::string_view kind = node_kind(child);
    std::vector<CodeSymbol>& symbols = scope.symbols;
    const std::optional<std::string>& parent = scope.parent;
    if (mode == kInFileNamespace) {
      if (const std::optional<SymbolKind> symbol_kind = type_kind(kind)) {
        add_type(child, *symbol_kind, scope);
      } else if (kind == "function_definition") {
        if (std::optional<CodeSymbol> function = php_function_symbol(child, source_, parent))
          symbols.push_back(std::move(*function));
      } else if (kind == "const_declaration") {
        add_constants(child, source_, symbols, parent);
      } else if (kind == "namespace_use_declaration") {
        scope.imports.push_back(use_import(child, source_));
      }
      return;
    }
    // After a file-scoped namespace its declarations belong to it: the walk passes over them.
    int& in_file_namespace = list_state();
    if (kind == "namespace_definition") {
      in_file_namespace = first_child_of_kind(child, "compound_statement") ? 0 : 1;
      add_namespace(child, scope);
      return;
    }
    if (in_file_namespace && taken_by_file_namespace(kind)) return;
    if (kind == "program" || kind == "declaration_list") {
      if (scope.nesting.can_enter())
        enter(child, Scope{symbols, scope.imports, parent, scope.nesting.inner()}, kDeclaration);
    } else if (const std::optional<SymbolKind> symbol_kind = type_kind(kind)) {
      add_type(child, *symbol_kind, scope);
    } else if (kind == "function_definition") {
      if (std::optional<CodeSymbol> function = php_function_symbol(child, source_, parent))
        symbols.push_back(std::move(*function));
    } else if (kind == "method_declaration") {
      add_method(child, source_, symbols, parent);
    } else if (kind == "const_declaration") {
      add_constants(child, source_, symbols, parent);
    } else if (kind == "property_declaration") {
      add_properties(child, source_, symbols, parent);
    } else if (kind == "namespace_use_declaration") {
      scope.imports.push_back(use_import(child, source_));
    }
  }

  std::string_view source_;
};

}  // namespace

void extract_php_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                         std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                         Nesting nesting) {
  PhpWalk walk(source);
  walk.walk_children(node, Scope{symbols, imports, parent, nesting}, PhpWalk::kDeclaration);
}

Extracted extract_php_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_php_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports, std::nullopt);
  return out;
}

}  // namespace kiv::ast::languages
