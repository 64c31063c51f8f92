// JSON: the keys of each top-level object as symbols, and for a key whose value is an object the
// keys of that object as its children: two levels. A JSON document imports nothing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {

void json_object_symbols(TSNode object, std::string_view source, std::vector<CodeSymbol>& symbols, bool top_level) {
  for_each_child(object, [&](TSNode pair) {
    if (node_kind(pair) != "pair") return;
    const std::optional<TSNode> key = child_by_field(pair, "key");
    if (!key) return;
    const std::optional<TSNode> value = child_by_field(pair, "value");
    CodeSymbol symbol;
    // Escape sequences stay as written; every quote at either end goes, an escaped one included.
    symbol.name = std::string(without_surrounding(node_text(*key, source), '"'));
    symbol.span = node_span(pair);
    if (value && node_kind(*value) == "object") {
      symbol.kind = SymbolKind::Module;
      if (top_level) json_object_symbols(*value, source, symbol.children, false);
    } else {
      symbol.kind = SymbolKind::Variable;
      if (value) symbol.signature = std::string(node_text(*value, source));
    }
    symbols.push_back(std::move(symbol));
  });
}

Extracted extract_json_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    if (node_kind(node) == "object") json_object_symbols(node, source, out.symbols, true);
  });
  return out;
}

}  // namespace kiv::ast::languages
