// Haskell: type classes with their methods, data and newtype declarations with their
// constructors, type synonyms, instances and functions (one symbol per function, however many
// equations define it), and the imported modules. Only the root's children and the grammar's
// grouping nodes are visited; function bodies, where-bindings and instance bodies are not.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "languages/common.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

using Kinds = std::initializer_list<std::string_view>;

bool is_one_of(std::string_view kind, Kinds kinds) noexcept {
  for (const std::string_view k : kinds)
    if (kind == k) return true;
  return false;
}

// The text of the first direct child of one of `kinds` whose text is valid and not empty.
std::optional<std::string> haskell_child_text_of_kinds(TSNode node, std::string_view source, Kinds kinds) {
  std::optional<std::string> found;
  for_each_child(node, [&](TSNode child) {
    if (found || !is_one_of(node_kind(child), kinds)) return;
    const std::string_view text = node_text(child, source);
    if (!text.empty()) found = std::string(text);
  });
  return found;
}

// The declaration's name: its "name" field (empty when not valid UTF-8), else the first child of
// one of `fallback`.
std::optional<std::string> haskell_name(TSNode node, std::string_view source, Kinds fallback) {
  if (std::optional<std::string> name = field_name(node, source)) return name;
  return haskell_child_text_of_kinds(node, source, fallback);
}

// The first "constructor" under the node, depth first; the search goes no deeper than the
// nesting limit.
std::optional<std::string> haskell_constructor_name(TSNode node, std::string_view source) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<std::string> found;
  std::size_t depth = 0;  // levels below `node`
  while (true) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    if (node_kind(current) == "constructor") {
      const std::string_view text = node_text(current, source);
      if (!text.empty()) {
        found = std::string(text);
        break;
      }
    }
    if (depth < Nesting::kMaxNestingDepth && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    // On to the next node, out of the ones whose children have all been searched.
    bool more = false;
    while (depth > 0 && !(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

void haskell_constructors(TSNode node, std::string_view source, const std::string& type_name,
                          std::vector<CodeSymbol>& symbols) {
  for_each_child(node, [&](TSNode child) {
    const std::string_view kind = node_kind(child);
    if (kind == "constructors" || kind == "data_constructors") {
      haskell_constructors(child, source, type_name, symbols);
    } else if (kind == "data_constructor" || kind == "data_constructor_record") {
      std::optional<std::string> name = haskell_constructor_name(child, source);
      if (!name) return;
      CodeSymbol constructor;
      constructor.name = std::move(*name);
      constructor.kind = SymbolKind::Variable;
      constructor.signature = std::string(node_text(child, source));
      constructor.parent = type_name;
      constructor.span = node_span(child);
      symbols.push_back(std::move(constructor));
    }
  });
}

void haskell_class_member(TSNode node, std::string_view source, const std::string& class_name,
                          std::vector<CodeSymbol>& members) {
  const std::string_view kind = node_kind(node);
  if (kind != "signature" && kind != "function") return;
  std::optional<std::string> name = haskell_name(node, source, {"variable", "identifier", "name"});
  if (!name) return;
  for (const CodeSymbol& member : members)
    if (member.name == *name) return;
  CodeSymbol member;
  member.name = std::move(*name);
  member.kind = SymbolKind::Method;
  member.signature = std::string(node_text(node, source));
  member.doc_comment = collect_doc_comment(node, source);
  member.parent = class_name;
  member.span = node_span(node);
  members.push_back(std::move(member));
}

// The type signature written above a function's first equation, comments passed over.
std::optional<std::string> haskell_type_signature(TSNode node, std::string_view source) {
  for (TSNode sibling = ts_node_prev_sibling(node); !ts_node_is_null(sibling);
       sibling = ts_node_prev_sibling(sibling)) {
    const std::string_view kind = node_kind(sibling);
    if (kind == "comment") continue;
    if (kind == "signature") return std::string(node_text(sibling, source));
    break;
  }
  return std::nullopt;
}

// The instance head: the first line between the keyword and "where", trimmed.
std::string haskell_instance_head(std::string_view text) {
  std::string_view head = base::utf8::trim_white_space(without_leading(first_line(text), "instance"));
  while (head.ends_with("where")) head.remove_suffix(5);
  return trimmed(head);
}

// The top-level list, with the names of its functions at hand: a function defined by several
// equations is listed once, and looking its name up must not cost a pass over the list.
struct TopLevel {
  std::vector<CodeSymbol>& symbols;
  std::unordered_set<std::string> functions;
};

void haskell_declaration_symbol(TSNode node, std::string_view source, TopLevel& top) {
  const std::string_view kind = node_kind(node);
  const std::string_view text = node_text(node, source);
  CodeSymbol symbol;
  if (kind == "class") {
    std::optional<std::string> name = haskell_name(node, source, {"name", "identifier"});
    if (!name) return;
    symbol.name = std::move(*name);
    symbol.kind = SymbolKind::Trait;
    symbol.signature = std::string(first_line(text));
    for_each_child(node, [&](TSNode child) {
      if (is_one_of(node_kind(child), {"class_declarations", "where", "declarations"})) {
        for_each_child(child, [&](TSNode member) { haskell_class_member(member, source, symbol.name, symbol.children); });
      } else {
        haskell_class_member(child, source, symbol.name, symbol.children);
      }
    });
  } else if (kind == "data_type" || kind == "newtype") {
    std::optional<std::string> name = haskell_name(node, source, {"name", "type", "identifier"});
    if (!name) return;
    symbol.name = std::move(*name);
    symbol.kind = SymbolKind::Enum;
    symbol.signature = std::string(first_line(text));
    haskell_constructors(node, source, symbol.name, symbol.children);
  } else if (kind == "type_synomym" || kind == "type_alias") {
    std::optional<std::string> name = haskell_name(node, source, {"name", "type", "identifier"});
    if (!name) return;
    symbol.name = std::move(*name);
    symbol.kind = SymbolKind::TypeAlias;
    symbol.signature = std::string(text);
  } else if (kind == "function") {
    std::optional<std::string> name = haskell_name(node, source, {"variable", "identifier"});
    if (!name) return;
    if (!top.functions.insert(*name).second) return;
    symbol.name = std::move(*name);
    symbol.kind = SymbolKind::Function;
    symbol.signature = haskell_type_signature(node, source).value_or(std::string(first_line(text)));
  } else if (kind == "instance") {
    symbol.name = haskell_instance_head(text);
    if (symbol.name.empty()) return;
    symbol.kind = SymbolKind::Impl;
    symbol.signature = std::string(first_line(text));
  } else {
    return;
  }
  symbol.doc_comment = collect_doc_comment(node, source);
  symbol.span = node_span(node);
  top.symbols.push_back(std::move(symbol));
}

void haskell_import(TSNode node, std::string_view source, std::vector<ImportRecord>& imports) {
  bool after_as = false;
  std::optional<std::string> module;
  std::optional<std::string> alias;
  for_each_child(node, [&](TSNode child) {
    const std::string_view kind = node_kind(child);
    if (kind == "as") {
      after_as = true;
    } else if (kind == "module") {
      if (after_as) alias = std::string(node_text(child, source));
      else if (!module) module = std::string(node_text(child, source));
    }
  });
  if (!module || module->empty()) return;
  imports.push_back(ImportRecord{std::move(*module), std::move(alias), node_span(node)});
}

bool is_declaration_kind(std::string_view kind) noexcept {
  return is_one_of(kind, {"class", "newtype", "function", "instance", "signature", "data_type", "type_alias",
                          "type_synomym"});
}

}  // namespace

Extracted extract_haskell_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  TopLevel top{out.symbols, {}};
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (is_declaration_kind(kind)) {
      haskell_declaration_symbol(node, source, top);
    } else if (kind == "declarations") {
      for_each_child(node, [&](TSNode child) { haskell_declaration_symbol(child, source, top); });
    } else if (kind == "import") {
      haskell_import(node, source, out.imports);
    } else if (kind == "imports") {
      for_each_child(node, [&](TSNode child) {
        if (node_kind(child) == "import") haskell_import(child, source, out.imports);
      });
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
