#include "languages/mod.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "kiv/base/utf8.hpp"

namespace kiv::ast::languages {

namespace {

using Extractor = Extracted (*)(const TSTree*, std::string_view);

// In the order of the language values.
constexpr std::array<Extractor, kSourceLanguageCount> kExtractors = {{
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) ::kiv::ast::languages::extractor,
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
}};

}  // namespace

Extracted extract_symbols_for_language(SourceLanguage language, const TSTree* tree, std::string_view source) {
  const auto index = static_cast<std::size_t>(language);
  if (index >= kExtractors.size()) return {};  // a value outside the enumeration
  return kExtractors[index](tree, source);
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) noexcept {
  const TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

std::string_view node_text(TSNode node, std::string_view source) noexcept {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return {};
  const std::string_view text = source.substr(start, end - start);
  return base::utf8::is_valid(text) ? text : std::string_view{};
}

SourceSpan node_span(TSNode node) noexcept {
  const TSPoint start = ts_node_start_point(node);
  const TSPoint end = ts_node_end_point(node);
  return SourceSpan{ts_node_start_byte(node), ts_node_end_byte(node), SourcePoint{start.row, start.column},
                    SourcePoint{end.row, end.column}};
}

namespace detail {

const ChildVisit*& innermost_child_visit() noexcept {
  thread_local const ChildVisit* innermost = nullptr;
  return innermost;
}

bool is_doc_walk_kind(std::string_view kind) noexcept {
  return kind == "comment" || kind == "line_comment" || kind == "block_comment" || kind == "decorator" ||
         kind == "attribute_item";
}

}  // namespace detail

namespace {

bool same_node(TSNode a, TSNode b) noexcept {
  return a.id == b.id && a.tree == b.tree && ts_node_start_byte(a) == ts_node_start_byte(b);
}

bool contains(TSNode outer, TSNode inner) noexcept {
  return ts_node_start_byte(outer) <= ts_node_start_byte(inner) && ts_node_end_byte(inner) <= ts_node_end_byte(outer);
}

// The run of comment-like siblings directly before `node` among the children of `parent`.
std::vector<TSNode> leading_run(TSNode parent, TSNode node) {
  std::vector<TSNode> run;
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const TSNode child = ts_tree_cursor_current_node(&cursor);
      if (same_node(child, node)) break;
      if (detail::is_doc_walk_kind(ts_node_type(child))) run.push_back(child);
      else run.clear();
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return run;
}

// The parent of `node`, searched from `ancestor` down (the tree's own search starts at the root
// and scans every top-level node before the one holding `node`).
std::optional<TSNode> parent_below(TSNode ancestor, TSNode node) {
  TSNode parent = ancestor;
  while (true) {
    const TSNode next = ts_node_child_with_descendant(parent, node);
    if (ts_node_is_null(next)) return std::nullopt;
    if (same_node(next, node)) return parent;
    parent = next;
  }
}

// The siblings before `node`, nearest first, as far as the doc-comment walk may read them: from
// the child visit of `node` in progress when there is one; else from the children of its parent,
// found below the innermost visited node that holds it; else asked of the tree one by one.
template <class Step>
void walk_back_from(TSNode node, Step&& step) {
  const auto walk = [&](const std::vector<TSNode>& run) {
    for (auto it = run.rbegin(); it != run.rend(); ++it)
      if (!step(*it)) return;
    // The sibling before the run is of another kind, or there is none: the walk ends.
  };
  for (const detail::ChildVisit* visit = detail::innermost_child_visit(); visit != nullptr; visit = visit->outer) {
    if (same_node(visit->node, node)) return walk(visit->leading);
  }
  for (const detail::ChildVisit* visit = detail::innermost_child_visit(); visit != nullptr; visit = visit->outer) {
    if (visit->node.tree != node.tree || !contains(visit->node, node)) continue;
    if (const std::optional<TSNode> parent = parent_below(visit->node, node)) return walk(leading_run(*parent, node));
    break;
  }
  for (TSNode sibling = ts_node_prev_sibling(node); !ts_node_is_null(sibling); sibling = ts_node_prev_sibling(sibling))
    if (!step(sibling)) return;
}

}  // namespace

std::optional<std::string> collect_doc_comment(TSNode node, std::string_view source) {
  std::vector<std::string_view> collected;  // bottom to top
  walk_back_from(node, [&](TSNode sibling) {
    const std::string_view kind = node_kind(sibling);
    if (kind == "decorator" || kind == "attribute_item") return true;
    if (kind != "comment" && kind != "line_comment" && kind != "block_comment") return false;
    const std::string_view text = node_text(sibling, source);
    if (text.size() < 3 || !(text.starts_with("///") || text.starts_with("/**") || text.starts_with("## "))) return false;
    collected.push_back(text);
    return true;
  });
  if (collected.empty()) return std::nullopt;
  std::string out;
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

std::string signature_before_field(TSNode node, std::string_view field, std::string_view source) {
  const std::optional<TSNode> child = child_by_field(node, field);
  if (!child) return std::string(node_text(node, source));
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_start_byte(*child);
  if (start > end || end > source.size()) return {};
  const std::string_view header = source.substr(start, end - start);
  if (!base::utf8::is_valid(header)) return {};
  return std::string(base::utf8::trim_white_space(header));
}

std::optional<std::string> field_name(TSNode node, std::string_view source) {
  const std::optional<TSNode> name = child_by_field(node, "name");
  if (!name) return std::nullopt;
  return std::string(node_text(*name, source));
}

std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind) {
  std::optional<TSNode> found;
  for_each_child(node, [&](TSNode child) {
    if (!found && node_kind(child) == kind) found = child;
  });
  return found;
}

bool is_upper_case_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < name.size();) {
    const base::utf8::Decoded c = base::utf8::decode(name, i);
    if (!c.valid || !(c.code_point == U'_' || base::utf8::is_uppercase(c.code_point))) return false;
    i += c.length;
  }
  return true;
}

std::string_view without_trailing(std::string_view text, char c) noexcept {
  while (text.ends_with(c)) text.remove_suffix(1);
  return text;
}

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

}  // namespace kiv::ast::languages
