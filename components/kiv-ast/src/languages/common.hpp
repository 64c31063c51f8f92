// What the Scala, Dart, Zig, Lua, Elixir and Haskell extractors share beyond the common walk:
// the symbol of a declaration node, and the line and prefix rules on declaration texts for the
// names and signatures read from the text rather than from the tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/utf8.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {

// The symbol of a declaration node: its doc comment and span are the node's; no children.
inline CodeSymbol node_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature,
                                  std::optional<std::string> parent, std::string_view source) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.kind = kind;
  symbol.signature = std::move(signature);
  symbol.doc_comment = collect_doc_comment(node, source);
  symbol.parent = std::move(parent);
  symbol.span = node_span(node);
  return symbol;
}

// The header of a declaration: the source from the node's first byte up to the first byte of
// `body` (a child of it), trimmed; the empty text when those bytes are not valid UTF-8.
inline std::string header_before(TSNode node, TSNode body, std::string_view source) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_start_byte(body);
  if (start > end || end > source.size()) return {};
  const std::string_view header = source.substr(start, end - start);
  return base::utf8::is_valid(header) ? trimmed(header) : std::string();
}

// The text up to its first line feed, without the line feed and without a carriage return
// directly before it; the whole text when it has none.
inline std::string_view first_line(std::string_view text) noexcept {
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return text;
  text = text.substr(0, feed);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// The text without any leading repetitions of `prefix`.
inline std::string_view without_leading(std::string_view text, std::string_view prefix) noexcept {
  if (prefix.empty()) return text;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The text without leading and trailing repetitions of `c`.
inline std::string_view without_surrounding(std::string_view text, char c) noexcept {
  while (text.starts_with(c)) text.remove_prefix(1);
  while (text.ends_with(c)) text.remove_suffix(1);
  return text;
}

}  // namespace kiv::ast::languages
