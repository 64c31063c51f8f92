// C++: namespaces with their contents, classes with their members, structs, enums, functions
// and prototypes (template declarations unwrapped), type definitions, object-like macros and the
// includes outside namespaces, at the top level (the root, or the body of a whole-file include
// guard); other preprocessor conditionals are not entered. Namespaces, classes and templates are
// entered as the text nests them, at most `Nesting::kMaxNestingDepth` deep, on the walk's own
// stack.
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

// The name a declarator declares, looked for through the declarators nested in it. A typedef's
// new name is a "type_identifier".
std::optional<std::string> cpp_declarator_name(TSNode node, std::string_view source) {
  // Declarators nest as deeply as the text's parentheses and pointers: past the nesting limit, no
  // name. A declarator of another kind that wraps one is named by its own "name" field when
  // nothing inside it gives a name; these are kept to be asked from the innermost out.
  std::vector<TSNode> named_if_nothing_inside;
  std::optional<std::string> name;
  for (std::size_t depth = 0;; ++depth) {
    const std::string_view kind = node_kind(node);
    if (kind == "identifier" || kind == "field_identifier" || kind == "qualified_identifier" ||
        kind == "operator_name" || kind == "destructor_name" || kind == "type_identifier") {
      name = std::string(node_text(node, source));
      break;
    }
    if (depth >= Nesting::kMaxNestingDepth) break;
    const std::optional<TSNode> inner = child_by_field(node, "declarator");
    if (kind == "pointer_declarator" || kind == "function_declarator" || kind == "reference_declarator" ||
        kind == "parenthesized_declarator") {
      if (!inner) {
        name = field_name(node, source);
        break;
      }
    } else if (inner) {
      named_if_nothing_inside.push_back(node);
    } else {
      name = field_name(node, source);
      break;
    }
    node = *inner;
  }
  for (auto it = named_if_nothing_inside.rbegin(); !name && it != named_if_nothing_inside.rend(); ++it)
    name = field_name(*it, source);
  return name;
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

std::optional<CodeSymbol> cpp_enum(TSNode node, std::string_view source) {
  std::optional<std::string> name = type_name(node, source);
  if (!name) return std::nullopt;
  return node_symbol(node, std::move(*name), SymbolKind::Enum, std::string(node_text(node, source)), std::nullopt,
                     source);
}

std::optional<CodeSymbol> cpp_struct(TSNode node, std::string_view source) {
  std::optional<std::string> name = type_name(node, source);
  if (!name) return std::nullopt;
  return node_symbol(node, std::move(*name), SymbolKind::Struct, std::string(node_text(node, source)), std::nullopt,
                     source);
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

class CppWalk final : public NestedWalk {
 public:
  enum Mode : int {
    kNode,             // a declaration at the top, in a namespace or in a template
    kTemplateContent,  // a child of a template declaration
    kClassMember,      // a member of a class body
  };

  explicit CppWalk(std::string_view source) : source_(source) {}

 private:
  // Everything in a template declaration but its parameter list, as if it stood in its place.
  void visit_template(TSNode node, const Scope& scope) {
    if (scope.nesting.can_enter())
      enter(node, Scope{scope.symbols, scope.imports, scope.parent, scope.nesting.inner()}, kTemplateContent);
  }

  // A class with its members as children; the members are examined at the class's own depth.
  void add_class(TSNode node, const Scope& scope) {
    std::optional<std::string> name = type_name(node, source_);
    if (!name) return;
    CodeSymbol type = node_symbol(node, std::move(*name), SymbolKind::Class,
                                  signature_before_field(node, "body", source_), std::nullopt, source_);
    const std::optional<TSNode> body = child_by_field(node, "body");
    if (body && scope.nesting.can_enter()) {
      enter(*body, std::move(type), scope.symbols, nullptr, scope.nesting, kClassMember);
    } else {
      add(scope.symbols, std::move(type));
    }
  }

  // A namespace with its declarations as children (which have no parent). Includes inside a
  // namespace are not reported.
  void add_namespace(TSNode node, const Scope& scope) {
    std::string name = field_name(node, source_).value_or("(anonymous)");
    std::string signature = "namespace " + name;
    CodeSymbol module =
        node_symbol(node, std::move(name), SymbolKind::Module, std::move(signature), std::nullopt, source_);
    std::optional<TSNode> body = child_by_field(node, "body");
    if (!body) body = first_child_of_kind(node, "declaration_list");
    if (body && scope.nesting.can_enter()) {
      enter(*body, std::move(module), scope.symbols, nullptr, scope.nesting.inner(), kNode, MemberParent::None);
    } else {
      scope.symbols.push_back(std::move(module));
    }
  }

  void visit(TSNode node, const Scope& scope, int mode) override {
    const std::string_view kind = node_kind(node);
    if (mode == kClassMember) {
      const std::optional<std::string>& parent = scope.parent;
      if (kind == "declaration" || kind == "field_declaration") {
        add_cpp_member(node, source_, scope.symbols, *parent);
      } else if (kind == "function_definition") {
        build_cpp_function(node, source_, scope.symbols, parent);
      } else if (kind == "template_declaration") {
        visit_template(node, scope);
      }
      return;
    }
    if (mode == kTemplateContent && kind == "template_parameter_list") return;
    std::vector<CodeSymbol>& symbols = scope.symbols;
    if (kind == "preproc_def") {
      // Object-like macros only.
      std::optional<std::string> name = field_name(node, source_);
      if (!name || first_child_of_kind(node, "preproc_params")) return;
      symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Variable, std::string(node_text(node, source_)),
                                    std::nullopt, source_));
    } else if (kind == "declaration") {
      // The types it specifies, in order (a class may ask to be entered first: `add` keeps the order).
      for_each_child(node, [&](TSNode child) {
        const std::string_view child_kind = node_kind(child);
        if (child_kind == "enum_specifier") {
          if (std::optional<CodeSymbol> symbol = cpp_enum(child, source_)) add(symbols, std::move(*symbol));
        } else if (child_kind == "struct_specifier") {
          if (std::optional<CodeSymbol> symbol = cpp_struct(child, source_)) add(symbols, std::move(*symbol));
        } else if (child_kind == "class_specifier") {
          add_class(child, scope);
        }
      });
      // A prototype: only a function declarator standing directly in the field counts.
      const std::optional<TSNode> declarator = child_by_field(node, "declarator");
      if (!declarator || node_kind(*declarator) != "function_declarator") return;
      std::optional<std::string> name = cpp_declarator_name(*declarator, source_);
      if (!name) return;
      add(symbols, node_symbol(node, std::move(*name), scope.parent ? SymbolKind::Method : SymbolKind::Function,
                               without_semicolons(node, source_), scope.parent, source_));
    } else if (kind == "enum_specifier") {
      if (std::optional<CodeSymbol> symbol = cpp_enum(node, source_)) symbols.push_back(std::move(*symbol));
    } else if (kind == "struct_specifier") {
      if (std::optional<CodeSymbol> symbol = cpp_struct(node, source_)) symbols.push_back(std::move(*symbol));
    } else if (kind == "class_specifier") {
      add_class(node, scope);
    } else if (kind == "type_definition") {
      const std::optional<TSNode> declarator = child_by_field(node, "declarator");
      if (!declarator) return;
      if (std::optional<std::string> name = cpp_declarator_name(*declarator, source_))
        symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::TypeAlias,
                                      std::string(node_text(node, source_)), std::nullopt, source_));
    } else if (kind == "function_definition") {
      build_cpp_function(node, source_, symbols, scope.parent);
    } else if (kind == "namespace_definition") {
      add_namespace(node, scope);
    } else if (kind == "template_declaration") {
      visit_template(node, scope);
    } else if (kind == "preproc_include") {
      const std::optional<TSNode> path = child_by_field(node, "path");
      scope.imports.push_back(
          ImportRecord{std::string(node_text(path.value_or(node), source_)), std::nullopt, node_span(node)});
    }
  }

  std::string_view source_;
};

}  // namespace

Extracted extract_cpp_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  const std::optional<std::string> no_parent;
  CppWalk walk(source);
  for_each_top_level_child(ts_tree_root_node(tree), source, [&](TSNode child) {
    walk.walk(child, Scope{out.symbols, out.imports, no_parent, Nesting{}}, CppWalk::kNode);
  });
  return out;
}

}  // namespace kiv::ast::languages
