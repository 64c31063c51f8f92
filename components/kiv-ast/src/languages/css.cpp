// CSS: the class and id selectors of top-level rule sets, media statements, keyframes and the
// imported style sheets. Only the root's direct children are visited; names and signatures are
// texts cut from the source, and no CSS symbol carries a doc comment.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/utf8.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

// A symbol of the top-level statement: its span, no doc comment, parent or children.
CodeSymbol css_symbol(TSNode statement, std::string name, SymbolKind kind, std::string signature) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.span = node_span(statement);
  return symbol;
}

// One Variable per class or id selector of the rule set. The selector list is split textually
// at every comma, also one inside a pseudo-class's parentheses.
void css_rule_set(TSNode node, std::string_view source, Extracted& out) {
  for_each_child(node, [&](TSNode child) {
    if (node_kind(child) != "selectors") return;
    std::string_view rest = node_text(child, source);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = base::utf8::trim_white_space(rest.substr(0, comma));
      if (!piece.empty() && (piece.front() == '.' || piece.front() == '#'))
        out.symbols.push_back(css_symbol(node, std::string(piece), SymbolKind::Variable, std::string(piece)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
}

// The at-keyword and query before the block, trimmed; the whole text when there is no block.
std::string css_media_prelude(TSNode node, std::string_view source) {
  const std::string_view text = node_text(node, source);
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos) return std::string(text);
  return trimmed(text.substr(0, brace));
}

// The address an import statement names.
std::string css_import_text(std::string_view text) {
  if (const std::size_t url = text.find("url("); url != std::string_view::npos) {
    std::string_view rest = text.substr(url + 4);
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of("\"')");
    if (end != std::string_view::npos) return std::string(rest.substr(0, end));
  }
  for (const char quote : {'"', '\''}) {
    const std::size_t open = text.find(quote);
    if (open == std::string_view::npos) continue;
    const std::size_t close = text.find(quote, open + 1);
    if (close != std::string_view::npos) return std::string(text.substr(open + 1, close - open - 1));
  }
  return std::string(text);
}

}  // namespace

Extracted extract_css_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "rule_set") {
      css_rule_set(node, source, out);
    } else if (kind == "media_statement") {
      std::string prelude = css_media_prelude(node, source);
      std::string signature = prelude;
      out.symbols.push_back(css_symbol(node, std::move(prelude), SymbolKind::Module, std::move(signature)));
    } else if (kind == "keyframes_statement") {
      const std::optional<TSNode> name = first_child_of_kind(node, "keyframes_name");
      if (!name) return;
      std::string text(node_text(*name, source));
      std::string signature = "@keyframes " + text;
      out.symbols.push_back(css_symbol(node, std::move(text), SymbolKind::Function, std::move(signature)));
    } else if (kind == "import_statement") {
      out.imports.push_back(ImportRecord{css_import_text(node_text(node, source)), std::nullopt, node_span(node)});
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
