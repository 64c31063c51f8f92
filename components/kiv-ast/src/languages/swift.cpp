// Swift: classes, structs, enums (and other class-like declarations) and protocols with their
// members, functions, properties, type aliases and the imports. Type and protocol bodies are
// entered at most `Nesting::kMaxNestingDepth` deep, on the walk's own stack; extensions are not
// listed.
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

// The first name a property binds, looked for among its direct children and, depth first, inside
// its patterns (no deeper than the nesting limit).
std::optional<std::string> swift_property_name(TSNode node, std::string_view source) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<std::string> name;
  std::size_t depth = 0;  // patterns entered
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  while (more) {
    const TSNode child = ts_tree_cursor_current_node(&cursor);
    const std::string_view kind = node_kind(child);
    if (kind == "simple_identifier") {
      name = std::string(node_text(child, source));
      break;
    }
    if ((kind == "pattern" || kind == "directly_assignable_expression") && depth < Nesting::kMaxNestingDepth &&
        ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    // On to the next sibling, out of the patterns whose children have all been seen.
    more = false;
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor)) && depth > 0) {
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
  }
  ts_tree_cursor_delete(&cursor);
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

// An import's text after the keyword; one written after an attribute keeps its whole text.
std::string import_text(TSNode node, std::string_view source) {
  std::string_view text = base::utf8::trim_white_space(node_text(node, source));
  if (text.size() >= 6 && text.starts_with("import")) text = base::utf8::trim_white_space(text.substr(6));
  return std::string(text);
}


class SwiftWalk final : public NestedWalk {
 public:
  explicit SwiftWalk(std::string_view source) : source_(source) {}

 private:
  // A type or protocol with the declarations of its body as children. Imports inside are dropped.
  void add_container(TSNode node, SymbolKind kind, std::optional<TSNode> body, const Scope& scope) {
    std::optional<std::string> name = first_child_text(node, "type_identifier", source_);
    if (!name) return;
    std::string signature = body ? header_before(node, *body, source_) : trimmed(first_line(node_text(node, source_)));
    CodeSymbol container = node_symbol(node, std::move(*name), kind, std::move(signature), scope.parent, source_);
    enter_body(body, std::move(container), scope, 0);
  }

  void visit(TSNode child, const Scope& scope, int) override {
    const std::string_view kind = node_kind(child);
    std::vector<CodeSymbol>& symbols = scope.symbols;
    const std::optional<std::string>& parent = scope.parent;
    if (kind == "source_file" || kind == "class_body" || kind == "protocol_body" || kind == "enum_class_body") {
      if (scope.nesting.can_enter()) enter(child, Scope{symbols, scope.imports, parent, scope.nesting.inner()}, 0);
    } else if (kind == "class_declaration") {
      std::optional<TSNode> body = first_child_of_kind(child, "class_body");
      if (!body) body = first_child_of_kind(child, "enum_class_body");
      add_container(child, swift_class_kind(child), body, scope);
    } else if (kind == "protocol_declaration") {
      add_container(child, SymbolKind::Interface, first_child_of_kind(child, "protocol_body"), scope);
    } else if (kind == "function_declaration" || kind == "protocol_function_declaration") {
      if (std::optional<CodeSymbol> function = swift_function_symbol(child, source_, parent))
        symbols.push_back(std::move(*function));
    } else if (kind == "property_declaration") {
      if (std::optional<std::string> name = swift_property_name(child, source_))
        symbols.push_back(node_symbol(child, std::move(*name), SymbolKind::Variable,
                                      trimmed(first_line(node_text(child, source_))), parent, source_));
    } else if (kind == "typealias_declaration") {
      if (std::optional<std::string> name = first_child_text(child, "type_identifier", source_))
        symbols.push_back(node_symbol(child, std::move(*name), SymbolKind::TypeAlias, trimmed(node_text(child, source_)),
                                      parent, source_));
    } else if (kind == "import_declaration") {
      scope.imports.push_back(ImportRecord{import_text(child, source_), std::nullopt, node_span(child)});
    }
  }

  std::string_view source_;
};

}  // namespace

void extract_swift_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                           std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                           Nesting nesting) {
  SwiftWalk walk(source);
  walk.walk_children(node, Scope{symbols, imports, parent, nesting}, 0);
}

Extracted extract_swift_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_swift_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports, std::nullopt);
  return out;
}

}  // namespace kiv::ast::languages
