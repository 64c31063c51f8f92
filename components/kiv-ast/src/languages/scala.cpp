// Scala: the package, classes, traits and objects with their members, functions and methods,
// values and variables, type definitions, and the imports. Type bodies are entered as the text
// nests them; types deeper than `Nesting::kMaxNestingDepth` are listed without their members.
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

// The text after a leading keyword, trimmed, without trailing semicolons, trimmed again.
std::string_view after_keyword(TSNode node, std::string_view keyword, std::string_view source) {
  const std::string_view rest = base::utf8::trim_white_space(without_leading(node_text(node, source), keyword));
  return base::utf8::trim_white_space(without_trailing(rest, ';'));
}

// The bound name of a value or variable: the pattern (a tuple pattern whole), else the name,
// else the first identifier.
std::optional<TSNode> scala_value_name(TSNode node) {
  if (std::optional<TSNode> pattern = child_by_field(node, "pattern")) return pattern;
  if (std::optional<TSNode> name = child_by_field(node, "name")) return name;
  return first_child_of_kind(node, "identifier");
}

class ScalaWalk final : public NestedWalk {
 public:
  explicit ScalaWalk(std::string_view source) : source_(source) {}

 private:
  // A class, trait or object, with the symbols of its body as children. Imports inside a type
  // are not reported.
  void add_type(TSNode node, SymbolKind kind, const Scope& scope) {
    std::optional<std::string> name = field_name(node, source_);
    if (!name) return;
    CodeSymbol type =
        node_symbol(node, std::move(*name), kind, signature_before_field(node, "body", source_), scope.parent, source_);
    const std::optional<TSNode> body = child_by_field(node, "body");
    enter_body(body, std::move(type), scope, 0);
  }

  void visit(TSNode node, const Scope& scope, int) override {
    std::string_view source = source_;
    std::vector<CodeSymbol>& symbols = scope.symbols;
    std::vector<ImportRecord>& imports = scope.imports;
    const std::optional<std::string>& parent = scope.parent;
    const std::string_view kind = node_kind(node);
    if (kind == "package_clause") {
      const std::string_view name = after_keyword(node, "package", source);
      if (name.empty()) return;
      CodeSymbol module = node_symbol(node, std::string(name), SymbolKind::Module, trimmed(node_text(node, source)),
                                       std::nullopt, source);
      module.doc_comment.reset();
      symbols.push_back(std::move(module));
    } else if (kind == "import_declaration") {
      imports.push_back(ImportRecord{std::string(after_keyword(node, "import", source)), std::nullopt, node_span(node)});
    } else if (kind == "class_definition" || kind == "object_definition") {
      add_type(node, SymbolKind::Class, scope);
    } else if (kind == "trait_definition") {
      add_type(node, SymbolKind::Trait, scope);
    } else if (kind == "function_definition") {
      std::optional<std::string> name = field_name(node, source);
      if (!name) return;
      symbols.push_back(node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                     signature_before_field(node, "body", source), parent, source));
    } else if (kind == "val_definition" || kind == "var_definition") {
      const std::optional<TSNode> name_node = scala_value_name(node);
      if (!name_node) return;
      const std::string_view name = node_text(*name_node, source);
      if (name.empty()) return;
      symbols.push_back(node_symbol(node, std::string(name), SymbolKind::Variable,
                                     trimmed(first_line(node_text(node, source))), parent, source));
    } else if (kind == "type_definition") {
      std::optional<TSNode> name_node = child_by_field(node, "name");
      if (!name_node) {
        for_each_child(node, [&](TSNode child) {
          const std::string_view child_kind = node_kind(child);
          if (!name_node && (child_kind == "identifier" || child_kind == "type_identifier")) name_node = child;
        });
      }
      if (!name_node) return;
      symbols.push_back(node_symbol(node, std::string(node_text(*name_node, source)), SymbolKind::TypeAlias,
                                     trimmed(node_text(node, source)), parent, source));
    } else if (kind == "template_body" && scope.nesting.can_enter()) {
      enter(node, Scope{symbols, imports, parent, scope.nesting.inner()}, 0);
    }
  }

  std::string_view source_;
};

}  // namespace

Extracted extract_scala_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  const std::optional<std::string> no_parent;
  ScalaWalk walk(source);
  walk.walk_children(ts_tree_root_node(tree), Scope{out.symbols, out.imports, no_parent, Nesting{}}, 0);
  return out;
}

}  // namespace kiv::ast::languages
