// Kotlin: the package, classes, interfaces, enum classes and objects with their members,
// functions, properties and the imports. Class and object bodies are entered at most
// `Nesting::kMaxNestingDepth` deep, on the walk's own stack; companion objects are not listed.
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

std::optional<std::string> kotlin_first_identifier(TSNode node, std::string_view source) {
  const std::optional<TSNode> identifier = first_child_of_kind(node, "identifier");
  if (!identifier) return std::nullopt;
  return std::string(node_text(*identifier, source));
}

// The name field's text, else the first identifier.
std::optional<std::string> declared_name(TSNode node, std::string_view source) {
  if (std::optional<std::string> name = field_name(node, source)) return name;
  return kotlin_first_identifier(node, source);
}

// The text after a leading keyword, trimmed, without trailing semicolons, trimmed again.
std::string kotlin_after_keyword(TSNode node, std::string_view keyword, std::string_view source) {
  const std::string_view rest = base::utf8::trim_white_space(without_leading(node_text(node, source), keyword));
  return std::string(base::utf8::trim_white_space(without_trailing(rest, ';')));
}

bool is_body(std::string_view kind) { return kind == "class_body" || kind == "enum_class_body"; }

// The kind the first class keyword among the direct children gives; Class without one.
SymbolKind kotlin_class_kind(TSNode node) {
  std::optional<SymbolKind> kind;
  for_each_child(node, [&](TSNode child) {
    if (kind) return;
    const std::string_view keyword = node_kind(child);
    if (keyword == "class") kind = SymbolKind::Class;
    else if (keyword == "interface") kind = SymbolKind::Interface;
    else if (keyword == "enum") kind = SymbolKind::Enum;
  });
  return kind.value_or(SymbolKind::Class);
}

// A function's header: the text before its body, trimmed; its whole text without one.
std::string function_signature(TSNode node, std::string_view source) {
  std::optional<TSNode> body = child_by_field(node, "body");
  if (!body) body = first_child_of_kind(node, "function_body");
  if (!body) return std::string(node_text(node, source));
  return header_before(node, *body, source);
}

// A property's name: its name field, else its first variable declaration's identifier or its
// first identifier.
std::optional<std::string> property_name(TSNode node, std::string_view source) {
  if (std::optional<std::string> name = field_name(node, source)) return name;
  std::optional<std::string> name;
  for_each_child(node, [&](TSNode child) {
    if (name) return;
    const std::string_view kind = node_kind(child);
    if (kind == "identifier") name = std::string(node_text(child, source));
    else if (kind == "variable_declaration") name = kotlin_first_identifier(child, source);
  });
  return name;
}

class KotlinWalk final : public NestedWalk {
 public:
  enum Mode : int {
    kDeclaration,  // a top-level declaration or a member of a body
    kClassChild,   // a child of a class or object declaration: its bodies are entered
  };

  explicit KotlinWalk(std::string_view source) : source_(source) {}

 private:
  // A class or object with the members of its bodies as children. Imports inside are dropped.
  void add_class(TSNode node, SymbolKind kind, const Scope& scope) {
    std::optional<std::string> name = declared_name(node, source_);
    if (!name) return;
    std::optional<TSNode> body;
    for_each_child(node, [&](TSNode child) {
      if (!body && is_body(node_kind(child))) body = child;
    });
    std::string signature = body ? header_before(node, *body, source_) : std::string(node_text(node, source_));
    CodeSymbol type = node_symbol(node, std::move(*name), kind, std::move(signature), scope.parent, source_);
    if (body && scope.nesting.can_enter()) {
      enter(node, std::move(type), scope.symbols, nullptr, scope.nesting.inner(), kClassChild);
    } else {
      scope.symbols.push_back(std::move(type));
    }
  }

  void visit(TSNode node, const Scope& scope, int mode) override {
    const std::string_view kind = node_kind(node);
    if (mode == kClassChild) {
      if (is_body(kind)) enter(node, scope, kDeclaration);
      return;
    }
    std::vector<CodeSymbol>& symbols = scope.symbols;
    const std::optional<std::string>& parent = scope.parent;
    if (kind == "import") {
      scope.imports.push_back(
          ImportRecord{kotlin_after_keyword(node, "import", source_), std::nullopt, node_span(node)});
    } else if (kind == "package_header") {
      std::string name = kotlin_after_keyword(node, "package", source_);
      if (name.empty()) return;
      symbols.push_back(node_symbol(node, std::move(name), SymbolKind::Module, trimmed(node_text(node, source_)),
                                    std::nullopt, source_));
      symbols.back().doc_comment.reset();
    } else if (kind == "class_declaration" || kind == "object_declaration") {
      add_class(node, kind == "class_declaration" ? kotlin_class_kind(node) : SymbolKind::Class, scope);
    } else if (kind == "function_declaration") {
      std::optional<std::string> name = declared_name(node, source_);
      if (!name) return;
      symbols.push_back(node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                    function_signature(node, source_), parent, source_));
    } else if (kind == "property_declaration") {
      std::optional<std::string> name = property_name(node, source_);
      if (!name || name->empty()) return;
      symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Variable,
                                    trimmed(first_line(node_text(node, source_))), parent, source_));
    }
  }

  std::string_view source_;
};

}  // namespace

Extracted extract_kotlin_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  const std::optional<std::string> no_parent;
  KotlinWalk walk(source);
  walk.walk_children(ts_tree_root_node(tree), Scope{out.symbols, out.imports, no_parent, Nesting{}},
                     KotlinWalk::kDeclaration);
  return out;
}

}  // namespace kiv::ast::languages
