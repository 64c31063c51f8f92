// HTML: the landmarks of a document. Elements with an "id" become Variables named by the id;
// inline scripts, styles and templates become Modules; the "src" of a script and the "href" of a
// link become imports. The whole tree is walked, depth first, in document order; the content of
// script and style elements is never looked at.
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

// A symbol of the element node: no doc comment, parent or children.
CodeSymbol html_symbol(TSNode element, std::string name, SymbolKind kind, std::string signature) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.span = node_span(element);
  return symbol;
}

void html_script(TSNode element, std::string_view source, std::vector<CodeSymbol>& symbols,
                 std::vector<ImportRecord>& imports) {
  if (const std::optional<TSNode> start = first_child_of_kind(element, "start_tag")) {
    if (std::optional<std::string> src = html_attribute_value(*start, "src", source)) {
      imports.push_back(ImportRecord{std::move(*src), std::nullopt, node_span(element)});
      return;
    }
  }
  symbols.push_back(html_symbol(element, "script", SymbolKind::Module, {}));
}

// An element written with a start tag; a self-closing tag yields nothing.
void html_element(TSNode element, std::string_view source, std::vector<CodeSymbol>& symbols,
                  std::vector<ImportRecord>& imports) {
  const std::optional<TSNode> start = first_child_of_kind(element, "start_tag");
  if (!start) return;
  const std::optional<TSNode> tag = first_child_of_kind(*start, "tag_name");
  const std::string tag_name = tag ? base::utf8::to_lower(node_text(*tag, source)) : std::string();
  if (tag_name == "template") {
    symbols.push_back(html_symbol(element, "template", SymbolKind::Module, {}));
  } else if (tag_name == "link") {
    if (std::optional<std::string> href = html_attribute_value(*start, "href", source))
      imports.push_back(ImportRecord{std::move(*href), std::nullopt, node_span(element)});
  }
  if (std::optional<std::string> id = html_attribute_value(*start, "id", source))
    symbols.push_back(html_symbol(element, std::move(*id), SymbolKind::Variable, "<" + tag_name + ">"));
}

}  // namespace

std::optional<std::string> html_attribute_value(TSNode start_tag, std::string_view name, std::string_view source) {
  std::optional<std::string> value;
  for_each_child(start_tag, [&](TSNode attribute) {
    if (value || node_kind(attribute) != "attribute") return;
    const std::optional<TSNode> attribute_name = first_child_of_kind(attribute, "attribute_name");
    if (!attribute_name || node_text(*attribute_name, source) != name) return;
    // An unquoted or missing value is passed over: the search goes on with the next attribute.
    const std::optional<TSNode> quoted = first_child_of_kind(attribute, "quoted_attribute_value");
    if (!quoted) return;
    value = std::string(without_surrounding(without_surrounding(node_text(*quoted, source), '"'), '\''));
  });
  return value;
}

namespace {

class HtmlWalk final : public NestedWalk {
 public:
  explicit HtmlWalk(std::string_view source) : source_(source) {}

 private:
  void visit(TSNode child, const Scope& scope, int) override {
    const std::string_view kind = node_kind(child);
    if (kind == "script_element") {
      html_script(child, source_, scope.symbols, scope.imports);
      return;
    }
    if (kind == "style_element") {
      scope.symbols.push_back(html_symbol(child, "style", SymbolKind::Module, {}));
      return;
    }
    if (kind == "element") html_element(child, source_, scope.symbols, scope.imports);
    // Every other node is descended into, down to the nesting limit.
    if (scope.nesting.can_enter())
      enter(child, Scope{scope.symbols, scope.imports, scope.parent, scope.nesting.inner()}, 0);
  }

  std::string_view source_;
};

}  // namespace

void extract_html_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                          std::vector<ImportRecord>& imports, Nesting nesting) {
  const std::optional<std::string> no_parent;
  HtmlWalk walk(source);
  walk.walk_children(node, Scope{symbols, imports, no_parent, nesting}, 0);
}

Extracted extract_html_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_html_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports);
  return out;
}

}  // namespace kiv::ast::languages
