// Dart: classes, mixins and enums with the methods found in their bodies, top-level functions,
// type aliases, and the imports and exports with their prefixes. Type bodies are entered as the
// text nests them; types deeper than `Nesting::kMaxNestingDepth` are listed without members.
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

// The text of the "name" field, else of the first child of one of the two kinds.
std::optional<std::string> dart_name(TSNode node, std::string_view source, std::string_view kind,
                                     std::string_view other_kind = {}) {
  if (std::optional<std::string> name = field_name(node, source)) return name;
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode child) {
    const std::string_view child_kind = node_kind(child);
    if (!found && (child_kind == kind || (!other_kind.empty() && child_kind == other_kind)))
      found = std::string(node_text(child, source));
  });
  return found;
}

// A function or method: named by its "function_signature" when a method signature has one;
// span, signature and doc comment are the matched node's, so the body is not part of them.
void build_dart_function(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                         const std::optional<std::string>& parent) {
  TSNode named = node;
  if (node_kind(node) == "method_signature") {
    if (const std::optional<TSNode> inner = first_child_of_kind(node, "function_signature")) named = *inner;
  }
  std::optional<std::string> name = dart_name(named, source, "identifier");
  if (!name || name->empty()) return;
  symbols.push_back(node_symbol(node, std::move(*name), parent ? SymbolKind::Method : SymbolKind::Function,
                                signature_before_field(node, "body", source), parent, source));
}

// An import or export directive: the URI without its quotes, and the prefix after " as ".
ImportRecord dart_import(TSNode node, std::string_view source) {
  std::string_view text = without_leading(without_leading(node_text(node, source), "import"), "export");
  text = base::utf8::trim_white_space(without_trailing(base::utf8::trim_white_space(text), ';'));
  const auto unquoted = [](std::string_view uri) {
    return std::string(without_surrounding(without_surrounding(uri, '\''), '"'));
  };
  const std::size_t as = text.find(" as ");
  if (as == std::string_view::npos) return ImportRecord{unquoted(text), std::nullopt, node_span(node)};
  const std::string_view alias = text.substr(as + 4);
  return ImportRecord{unquoted(base::utf8::trim_white_space(text.substr(0, as))),
                      trimmed(without_trailing(base::utf8::trim_white_space(alias), ';')), node_span(node)};
}

class DartWalk final : public NestedWalk {
 public:
  explicit DartWalk(std::string_view source) : source_(source) {}

 private:
  // A class, mixin or enum, with the symbols found in its body as children. Imports inside a type
  // are not reported.
  void add_type(TSNode node, SymbolKind kind, const Scope& scope) {
    std::optional<std::string> name = dart_name(node, source_, "identifier");
    if (!name) return;
    std::optional<TSNode> body;
    for_each_child(node, [&](TSNode child) {
      const std::string_view child_kind = node_kind(child);
      if (!body && (child_kind == "class_body" || child_kind == "enum_body")) body = child;
    });
    std::string signature;
    if (body) {
      const std::uint32_t start = ts_node_start_byte(node);
      const std::uint32_t end = ts_node_start_byte(*body);
      const std::string_view header = start <= end && end <= source_.size() ? source_.substr(start, end - start) : "";
      if (base::utf8::is_valid(header)) signature = trimmed(header);
    } else {
      signature = std::string(node_text(node, source_));
    }
    CodeSymbol type = node_symbol(node, std::move(*name), kind, std::move(signature), scope.parent, source_);
    enter_body(body, std::move(type), scope, 0);
  }

  void visit(TSNode node, const Scope& scope, int) override {
    std::string_view source = source_;
    std::vector<CodeSymbol>& symbols = scope.symbols;
    std::vector<ImportRecord>& imports = scope.imports;
    const std::optional<std::string>& parent = scope.parent;
    const std::string_view kind = node_kind(node);
    if (kind == "class_definition" || kind == "class_declaration") {
      add_type(node, SymbolKind::Class, scope);
    } else if (kind == "mixin_declaration") {
      add_type(node, SymbolKind::Trait, scope);
    } else if (kind == "enum_declaration") {
      add_type(node, SymbolKind::Enum, scope);
    } else if (kind == "function_signature" || kind == "method_signature") {
      build_dart_function(node, source, symbols, parent);
    } else if (kind == "type_alias") {
      std::optional<std::string> name = dart_name(node, source, "type_identifier", "identifier");
      if (!name) return;
      symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::TypeAlias, trimmed(node_text(node, source)),
                                    parent, source));
    } else if (kind == "import_or_export") {
      imports.push_back(dart_import(node, source));
    } else if ((kind == "class_body" || kind == "declaration" || kind == "class_member") && scope.nesting.can_enter()) {
      enter(node, Scope{symbols, imports, parent, scope.nesting.inner()}, 0);
    }
  }

  std::string_view source_;
};

}  // namespace

Extracted extract_dart_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  const std::optional<std::string> no_parent;
  DartWalk walk(source);
  walk.walk_children(ts_tree_root_node(tree), Scope{out.symbols, out.imports, no_parent, Nesting{}}, 0);
  return out;
}

}  // namespace kiv::ast::languages
