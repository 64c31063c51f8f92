// The dispatch to the language extractors, the functions every extractor shares and the common
// walk over a node's children.
//
// Every extractor follows the same walk: the children of a node are visited in source order
// (anonymous nodes included), matched by their exact kind string; unmatched nodes (syntax errors
// included) are skipped with everything under them unless the language descends into them. A
// symbol's name is the text of its "name" field, its span that of the declaration node, its doc
// comment `collect_doc_comment` of that node; members are collected into their container's
// `children`, and a function-like declaration given a parent name is a Method.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast::languages {

// What an extractor answers: the symbols and the imports, each in source order.
struct Extracted {
  std::vector<CodeSymbol> symbols;
  std::vector<ImportRecord> imports;
};

// Runs the extractor of `language` on a tree parsed with that language's grammar.
Extracted extract_symbols_for_language(SourceLanguage language, const TSTree* tree, std::string_view source);

// ---- Node access -------------------------------------------------------------------------

inline std::string_view node_kind(TSNode node) noexcept { return ts_node_type(node); }

// The child in a grammar field, when there is one.
std::optional<TSNode> child_by_field(TSNode node, std::string_view field) noexcept;

// The source bytes from the node's start to its end byte; the empty text when they are not valid
// UTF-8 (or lie outside the source).
std::string_view node_text(TSNode node, std::string_view source) noexcept;

// Where the node lies, as the parser reports it.
SourceSpan node_span(TSNode node) noexcept;

// The comments above a declaration that read as its documentation: previous siblings are walked
// backwards, "decorator" and "attribute_item" passed over, comments beginning with "///", "/**"
// or "## " collected; any other comment or node ends the walk. The texts, untrimmed, joined with
// a line feed in source order; absent when none was collected.
std::optional<std::string> collect_doc_comment(TSNode node, std::string_view source);

// The declaration's header: the text before the child in `field`, trimmed of Unicode white
// space; the node's whole untrimmed text when there is no such child.
std::string signature_before_field(TSNode node, std::string_view field, std::string_view source);

// Calls `visit(child)` for each child of `node`, anonymous ones included, in source order.
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      visit(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// The name of a construct: the text of its "name" field as an owned string (empty for invalid
// UTF-8); absent when the field is missing.
std::optional<std::string> field_name(TSNode node, std::string_view source);

// ---- Extractors --------------------------------------------------------------------------

Extracted extract_rust_symbols(const TSTree* tree, std::string_view source);
Extracted extract_python_symbols(const TSTree* tree, std::string_view source);

}  // namespace kiv::ast::languages
