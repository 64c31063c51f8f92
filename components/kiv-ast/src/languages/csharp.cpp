// C#: namespaces, classes, structs, records, interfaces and enums with their members (methods,
// constructors, destructors, fields, events, properties, delegates, nested types), nested as the
// text nests them, and every using directive, wherever it is written. Containers are entered on
// the walk's own stack; those deeper than `Nesting::kMaxNestingDepth` are listed without their
// members.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

CodeSymbol member_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature,
                         const std::optional<std::string>& parent, std::string_view source) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.doc_comment = collect_doc_comment(node, source);
  symbol.parent = parent;
  symbol.span = node_span(node);
  return symbol;
}

// The declaration's whole text without its final semicolons, trimmed.
std::string text_without_semicolons(TSNode node, std::string_view source) {
  return trimmed(without_trailing(node_text(node, source), ';'));
}

// The header of a type, enum or method: the text before the body. Without a body a type or enum
// keeps its whole text; a method (abstract, interface, extern) its text without the ";".
std::string header(TSNode node, bool method_like, std::string_view source) {
  if (child_by_field(node, "body") || !method_like) return signature_before_field(node, "body", source);
  return text_without_semicolons(node, source);
}

void add_enum(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
              const std::optional<std::string>& parent) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return;
  CodeSymbol symbol = member_symbol(node, std::move(*name), SymbolKind::Enum, header(node, false, source), parent, source);
  if (const std::optional<TSNode> body = child_by_field(node, "body")) {
    const std::optional<std::string> enum_name = symbol.name;
    for_each_child(*body, [&](TSNode member) {
      if (node_kind(member) != "enum_member_declaration") return;
      std::optional<std::string> member_name = field_name(member, source);
      if (!member_name) return;
      symbol.children.push_back(member_symbol(member, std::move(*member_name), SymbolKind::Variable,
                                              std::string(node_text(member, source)), enum_name, source));
    });
  }
  symbols.push_back(std::move(symbol));
}

// Methods, constructors and destructors: a Method inside a namespace or type, a Function at the
// top. A constructor or destructor without a name field is named by its first identifier.
void add_method(TSNode node, std::string_view kind, std::string_view source, std::vector<CodeSymbol>& symbols,
                const std::optional<std::string>& parent) {
  std::optional<std::string> name = field_name(node, source);
  if (!name && kind != "method_declaration") {
    if (const std::optional<TSNode> identifier = first_child_of_kind(node, "identifier"))
      name = std::string(node_text(*identifier, source));
  }
  if (!name) return;
  symbols.push_back(member_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                  header(node, true, source), parent, source));
}

// Fields and events: one Variable per declarator, all sharing the declaration's text, span and
// doc comment.
void add_fields(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                const std::optional<std::string>& parent) {
  const std::string signature = text_without_semicolons(node, source);
  for_each_child(node, [&](TSNode declaration) {
    if (node_kind(declaration) != "variable_declaration") return;
    for_each_child(declaration, [&](TSNode declarator) {
      if (node_kind(declarator) != "variable_declarator") return;
      std::optional<std::string> name = field_name(declarator, source);
      if (!name) {
        if (const std::optional<TSNode> identifier = first_child_of_kind(declarator, "identifier"))
          name = std::string(node_text(*identifier, source));
      }
      if (!name) return;
      symbols.push_back(member_symbol(node, std::move(*name), SymbolKind::Variable, signature, parent, source));
    });
  });
}

// A property's first line, trimmed: its accessors or initialiser may run over many lines.
std::string first_source_line(TSNode node, std::string_view source) {
  std::string_view line = node_text(node, source);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return trimmed(line);
}

class CSharpWalk final : public NestedWalk {
 public:
  explicit CSharpWalk(std::string_view source) : source_(source) {}

 private:
  // The symbol of a class, struct, record or interface, with the symbols of its body as
  // children. Imports written inside a type are not reported.
  void add_type(TSNode node, SymbolKind kind, const Scope& scope) {
    std::optional<std::string> name = field_name(node, source_);
    if (!name) return;
    CodeSymbol type = member_symbol(node, std::move(*name), kind, header(node, false, source_), scope.parent, source_);
    const std::optional<TSNode> body = child_by_field(node, "body");
    enter_body(body, std::move(type), scope, 0);
  }

  void add_namespace(TSNode node, const Scope& scope) {
    std::string name = field_name(node, source_).value_or("(anonymous)");
    std::string signature = "namespace " + name;
    CodeSymbol module =
        member_symbol(node, std::move(name), SymbolKind::Module, std::move(signature), scope.parent, source_);
    if (scope.nesting.can_enter()) {
      // A file-scoped namespace has no body: whatever the grammar places under it is its content.
      const TSNode body = child_by_field(node, "body").value_or(node);
      enter(body, std::move(module), scope.symbols, &scope.imports, scope.nesting.inner(), 0);
    } else {
      scope.symbols.push_back(std::move(module));
    }
  }

  // One child of the root, a namespace or a type body.
  void visit(TSNode child, const Scope& scope, int) override {
    const std::string_view kind = node_kind(child);
    std::vector<CodeSymbol>& symbols = scope.symbols;
    const std::optional<std::string>& parent = scope.parent;
    if (kind == "declaration_list" || kind == "compilation_unit") {
      if (scope.nesting.can_enter()) enter(child, Scope{symbols, scope.imports, parent, scope.nesting.inner()}, 0);
    } else if (kind == "using_directive") {
      scope.imports.push_back(ImportRecord{trimmed(node_text(child, source_)), std::nullopt, node_span(child)});
    } else if (kind == "namespace_declaration" || kind == "file_scoped_namespace_declaration") {
      add_namespace(child, scope);
    } else if (kind == "class_declaration" || kind == "record_declaration") {
      add_type(child, SymbolKind::Class, scope);
    } else if (kind == "struct_declaration") {
      add_type(child, SymbolKind::Struct, scope);
    } else if (kind == "interface_declaration") {
      add_type(child, SymbolKind::Interface, scope);
    } else if (kind == "enum_declaration") {
      add_enum(child, source_, symbols, parent);
    } else if (kind == "method_declaration" || kind == "constructor_declaration" || kind == "destructor_declaration") {
      add_method(child, kind, source_, symbols, parent);
    } else if (kind == "field_declaration" || kind == "event_field_declaration") {
      add_fields(child, source_, symbols, parent);
    } else if (kind == "property_declaration") {
      if (std::optional<std::string> name = field_name(child, source_))
        symbols.push_back(member_symbol(child, std::move(*name), SymbolKind::Variable, first_source_line(child, source_),
                                        parent, source_));
    } else if (kind == "delegate_declaration") {
      if (std::optional<std::string> name = field_name(child, source_))
        symbols.push_back(member_symbol(child, std::move(*name), SymbolKind::TypeAlias,
                                        text_without_semicolons(child, source_), parent, source_));
    }
  }

  std::string_view source_;
};

}  // namespace

void extract_csharp_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                            std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                            Nesting nesting) {
  CSharpWalk walk(source);
  for_each_child(node, [&](TSNode child) { walk.walk(child, Scope{symbols, imports, parent, nesting}, 0); });
}

Extracted extract_csharp_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_csharp_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports, std::nullopt);
  return out;
}

}  // namespace kiv::ast::languages
