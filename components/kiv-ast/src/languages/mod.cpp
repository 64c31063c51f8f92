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


// ---- NestedWalk ---------------------------------------------------------------------------

// One node whose children (or the siblings after it) the walk is going through, or, without a
// node, only a symbol or import to add when its turn comes.
struct NestedWalk::Frame {
  std::optional<TSNode> node;
  bool siblings = false;      // the siblings after `node`, up to the first of kind `stop`
  std::string_view stop;
  std::optional<TSNode> current;  // the child being examined
  TSTreeCursor cursor{};
  bool has_cursor = false;
  detail::ChildVisit visit;       // for the doc comments of the children
  int mode = 0;
  int state = 0;                  // kept by the visits of the children
  // What is added once the children are done: the container (holding what they gave) to
  // `symbols`, or a record to `imports`.
  std::optional<CodeSymbol> container;
  std::optional<ImportRecord> record;
  std::vector<CodeSymbol>* symbols = nullptr;
  std::vector<ImportRecord>* imports = nullptr;
  // The scope of the children, with the lists and the name it refers to when they are the frame's.
  std::optional<std::string> parent;
  std::vector<ImportRecord> dropped;
  std::optional<Scope> scope;

  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() {
    if (has_cursor) ts_tree_cursor_delete(&cursor);
  }

  // Moves on to the next node to examine; false when there is none left.
  bool next() {
    if (current) {  // the visit of the previous one, and all it entered, is done
      if (detail::is_doc_walk_kind(ts_node_type(*current))) visit.leading.push_back(*current);
      else visit.leading.clear();
    }
    if (!node) return false;
    if (!has_cursor) {
      if (siblings) {
        // A cursor over the parent's children, moved to `node`: the tree finds a next sibling only
        // by searching the parent's children from the first.
        const TSNode parent_node = ts_node_parent(*node);
        if (ts_node_is_null(parent_node)) return false;
        cursor = ts_tree_cursor_new(parent_node);
        has_cursor = true;
        if (!ts_tree_cursor_goto_first_child(&cursor)) return false;
        while (!ts_node_eq(ts_tree_cursor_current_node(&cursor), *node)) {
          if (!ts_tree_cursor_goto_next_sibling(&cursor)) return false;
        }
      } else {
        cursor = ts_tree_cursor_new(*node);
        has_cursor = true;
        if (!ts_tree_cursor_goto_first_child(&cursor)) return false;
        current = ts_tree_cursor_current_node(&cursor);
        visit.node = *current;
        return true;
      }
    }
    if (!ts_tree_cursor_goto_next_sibling(&cursor)) return false;
    current = ts_tree_cursor_current_node(&cursor);
    if (siblings && node_kind(*current) == stop) return false;
    visit.node = *current;
    return true;
  }

  void finish() {
    if (container) symbols->push_back(std::move(*container));
    if (record) imports->push_back(std::move(*record));
  }
};

NestedWalk::NestedWalk() = default;
NestedWalk::~NestedWalk() = default;

std::unique_ptr<NestedWalk::Frame> NestedWalk::make_frame(std::optional<TSNode> node, std::optional<CodeSymbol> container,
                                                          std::vector<CodeSymbol>* symbols,
                                                          std::vector<ImportRecord>* imports, Nesting nesting, int mode,
                                                          MemberParent member_parent) {
  auto frame = std::make_unique<Frame>();
  frame->node = node;
  frame->mode = mode;
  frame->symbols = symbols;
  if (container) {
    frame->container = std::move(container);
    if (member_parent == MemberParent::Container) frame->parent = frame->container->name;
    frame->scope.emplace(Scope{frame->container->children, imports ? *imports : frame->dropped, frame->parent, nesting});
  }
  return frame;
}

void NestedWalk::enter(TSNode node, const Scope& scope, int mode) {
  auto frame = make_frame(node, std::nullopt, nullptr, nullptr, scope.nesting, mode, MemberParent::None);
  frame->scope.emplace(scope);
  requested_.push_back(std::move(frame));
}

void NestedWalk::enter(TSNode node, CodeSymbol container, std::vector<CodeSymbol>& symbols,
                       std::vector<ImportRecord>* imports, Nesting nesting, int mode, MemberParent member_parent) {
  requested_.push_back(make_frame(node, std::move(container), &symbols, imports, nesting, mode, member_parent));
}

void NestedWalk::enter_body(std::optional<TSNode> body, CodeSymbol container, const Scope& scope, int mode) {
  if (body && scope.nesting.can_enter()) {
    enter(*body, std::move(container), scope.symbols, nullptr, scope.nesting.inner(), mode);
  } else {
    add(scope.symbols, std::move(container));
  }
}

void NestedWalk::enter_following(TSNode node, std::string_view stop, CodeSymbol container,
                                 std::vector<CodeSymbol>& symbols, std::vector<ImportRecord>* imports, Nesting nesting,
                                 int mode) {
  auto frame = make_frame(node, std::move(container), &symbols, imports, nesting, mode, MemberParent::Container);
  frame->siblings = true;
  frame->stop = stop;
  requested_.push_back(std::move(frame));
}

void NestedWalk::add(std::vector<CodeSymbol>& symbols, CodeSymbol symbol) {
  if (requested_.empty()) {
    symbols.push_back(std::move(symbol));
    return;
  }
  auto frame = std::make_unique<Frame>();
  frame->container = std::move(symbol);
  frame->symbols = &symbols;
  requested_.push_back(std::move(frame));
}

void NestedWalk::add(std::vector<ImportRecord>& imports, ImportRecord record) {
  if (requested_.empty()) {
    imports.push_back(std::move(record));
    return;
  }
  auto frame = std::make_unique<Frame>();
  frame->record = std::move(record);
  frame->imports = &imports;
  requested_.push_back(std::move(frame));
}

// The frames the visit just made go on the stack, the first on top: it is gone through first.
void NestedWalk::start_requested() {
  const detail::ChildVisit* outer = visiting_ ? &visiting_->visit : outermost_;
  for (auto it = requested_.rbegin(); it != requested_.rend(); ++it) {
    (*it)->visit.outer = outer;
    stack_.push_back(std::move(*it));
  }
  requested_.clear();
}

int& NestedWalk::list_state() noexcept { return visiting_ ? visiting_->state : lone_state_; }

void NestedWalk::walk(TSNode node, const Scope& scope, int mode) {
  outermost_ = detail::innermost_child_visit();
  visiting_ = nullptr;
  lone_state_ = 0;
  visit(node, scope, mode);
  start_requested();
  run();
}

void NestedWalk::walk_children(TSNode node, const Scope& scope, int mode) {
  outermost_ = detail::innermost_child_visit();
  visiting_ = nullptr;
  enter(node, scope, mode);
  start_requested();
  run();
}

void NestedWalk::run() {
  struct Restore {
    NestedWalk& walk;
    ~Restore() {
      detail::innermost_child_visit() = walk.outermost_;
      walk.visiting_ = nullptr;
      walk.requested_.clear();
      walk.stack_.clear();
    }
  } restore{*this};
  while (!stack_.empty()) {
    Frame& frame = *stack_.back();
    detail::innermost_child_visit() = &frame.visit;
    if (!frame.next()) {
      frame.finish();
      stack_.pop_back();
      continue;
    }
    visiting_ = &frame;
    visit(*frame.current, *frame.scope, frame.mode);
    visiting_ = nullptr;
    start_requested();
  }
}

}  // namespace kiv::ast::languages
