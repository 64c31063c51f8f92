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

#include <cstddef>
#include <memory>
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

namespace detail {

// The tree finds a node's previous sibling only by scanning its parent's children from the first
// (and the parent from the root), so walking back from each of n declarations costs n² over a
// file. Instead, while `for_each_child` visits a child, it keeps the child and the run of
// siblings directly before it that the doc-comment walk reads (comments, decorators and
// attributes, nearest last); `collect_doc_comment` reads them from there when it is asked about
// a node being visited. One frame per active `for_each_child` on this thread, innermost first.
struct ChildVisit {
  TSNode node{};
  std::vector<TSNode> leading;
  const ChildVisit* outer = nullptr;
};

const ChildVisit*& innermost_child_visit() noexcept;

// Whether the doc-comment walk may pass over or collect a sibling of this kind.
bool is_doc_walk_kind(std::string_view kind) noexcept;

}  // namespace detail

// Calls `visit(child)` for each child of `node`, anonymous ones included, in source order.
template <class Visit>
void for_each_child(TSNode node, Visit&& visit) {
  struct Frame {
    TSTreeCursor cursor;
    detail::ChildVisit visit;
    explicit Frame(TSNode parent) : cursor(ts_tree_cursor_new(parent)) {
      visit.outer = detail::innermost_child_visit();
      detail::innermost_child_visit() = &visit;
    }
    ~Frame() {
      detail::innermost_child_visit() = visit.outer;
      ts_tree_cursor_delete(&cursor);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
  } frame(node);
  if (ts_tree_cursor_goto_first_child(&frame.cursor)) {
    do {
      frame.visit.node = ts_tree_cursor_current_node(&frame.cursor);
      visit(frame.visit.node);
      if (detail::is_doc_walk_kind(ts_node_type(frame.visit.node))) frame.visit.leading.push_back(frame.visit.node);
      else frame.visit.leading.clear();
    } while (ts_tree_cursor_goto_next_sibling(&frame.cursor));
  }
}

// The name of a construct: the text of its "name" field as an owned string (empty for invalid
// UTF-8); absent when the field is missing.
std::optional<std::string> field_name(TSNode node, std::string_view source);

// The first child of the given kind, when there is one.
std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind);

// ---- Texts ------------------------------------------------------------------------------

// Whether every character is an upper-case letter (the Unicode Uppercase property) or "_"; the
// empty text passes, text that is not valid UTF-8 does not.
bool is_upper_case_name(std::string_view name) noexcept;

// The text without any of its trailing `c` characters.
std::string_view without_trailing(std::string_view text, char c) noexcept;

// The text with Unicode white space removed at both ends.
std::string trimmed(std::string_view text);

// ---- Nesting ----------------------------------------------------------------------------

// How deep an extractor is in the containers (namespaces, types, bodies) of the text. Extractors
// that follow the nesting of the text pass their `Nesting` down and enter a container only while
// `can_enter()`: a container deeper than `kMaxNestingDepth` still yields its own symbol but its
// members are not visited. This bounds how deeply the results nest (a result is copied and
// destroyed member by member), whatever the input; ordinary code never comes near the limit.
struct Nesting {
  static constexpr std::size_t kMaxNestingDepth = 256;
  std::size_t depth = 0;  // containers entered above the current one

  bool can_enter() const noexcept { return depth < kMaxNestingDepth; }
  Nesting inner() const noexcept { return Nesting{depth + 1}; }
};

// Where the symbols and imports found among the children of one node go.
struct Scope {
  std::vector<CodeSymbol>& symbols;
  std::vector<ImportRecord>& imports;
  const std::optional<std::string>& parent;  // the enclosing container's name
  Nesting nesting;
};

// A walk through the containers of a text, depth first in source order, that keeps the nodes it
// is inside on a stack of its own (on the heap) rather than the thread's: however deeply the text
// nests, the walk takes the same machine stack (a thread may have only 512 KiB of it). A language
// derives from it and examines one node at a time in `visit`. Where its walk would go on into the
// children of a node (a body, a wrapper), the visit asks for that with `enter` and returns; the
// walk goes there next, before the node's next sibling, exactly where a recursive call would have.
// A visit that adds to its lists after asking to enter adds with `add`, which keeps that order.
class NestedWalk {
 public:
  NestedWalk();
  NestedWalk(const NestedWalk&) = delete;
  NestedWalk& operator=(const NestedWalk&) = delete;
  virtual ~NestedWalk();

  // Examines `node` in `scope` with `mode`, then everything the visits ask to enter.
  void walk(TSNode node, const Scope& scope, int mode);
  // The same for each child of `node` in turn.
  void walk_children(TSNode node, const Scope& scope, int mode);

 protected:
  // Examines one node; `mode` is the one asked for with its parent's children.
  virtual void visit(TSNode node, const Scope& scope, int mode) = 0;

  // Once the visit in progress returns: each child of `node`, examined in `scope` with `mode`.
  void enter(TSNode node, const Scope& scope, int mode);

  // Whether the members of a container have its name as their parent, or none.
  enum class MemberParent { Container, None };

  // Once the visit in progress returns: each child of `node`, examined with `mode` among the
  // members of `container` (`nesting` their depth, their imports going to `imports`, or dropped
  // when it is null); then `container` is added to `symbols`.
  void enter(TSNode node, CodeSymbol container, std::vector<CodeSymbol>& symbols, std::vector<ImportRecord>* imports,
             Nesting nesting, int mode, MemberParent member_parent = MemberParent::Container);

  // A container with the body it may have: while the nesting allows, its members in `body` are
  // examined with `mode` as above (their imports dropped) before it is added to the scope's
  // symbols; otherwise it is added at once, without them.
  void enter_body(std::optional<TSNode> body, CodeSymbol container, const Scope& scope, int mode);

  // The same with the siblings after `node` up to the first of kind `stop` in place of the
  // children of a node.
  void enter_following(TSNode node, std::string_view stop, CodeSymbol container, std::vector<CodeSymbol>& symbols,
                       std::vector<ImportRecord>* imports, Nesting nesting, int mode);

  // Adds `symbol` to `symbols`, or `record` to `imports`: at once, or, when the visit in progress
  // has asked to enter something, after that.
  void add(std::vector<CodeSymbol>& symbols, CodeSymbol symbol);
  void add(std::vector<ImportRecord>& imports, ImportRecord record);

  // A value the visits may keep while the walk goes through one list of children (the list the
  // node being visited is in); 0 when the list begins.
  int& list_state() noexcept;

 private:
  struct Frame;
  std::unique_ptr<Frame> make_frame(std::optional<TSNode> node, std::optional<CodeSymbol> container,
                                    std::vector<CodeSymbol>* symbols, std::vector<ImportRecord>* imports, Nesting nesting,
                                    int mode, MemberParent member_parent);
  void start_requested();
  void run();

  std::vector<std::unique_ptr<Frame>> stack_;      // innermost last
  std::vector<std::unique_ptr<Frame>> requested_;  // by the visit in progress, in order
  Frame* visiting_ = nullptr;                      // the frame whose child is being visited
  const detail::ChildVisit* outermost_ = nullptr;  // the child visits in progress when the walk began
  int lone_state_ = 0;                             // for a node walked on its own
};

// ---- Extractors --------------------------------------------------------------------------

// One extractor per row of languages.def, each answering the symbols and imports of a tree
// parsed with its language's grammar.
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) \
  Extracted extractor(const TSTree* tree, std::string_view source);
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE

// C# follows the nesting of namespaces and types: this form, which its extractor starts at the
// root, examines the children of `node` (the root, a namespace body or a type body), appending
// the symbols found to `symbols` and the using directives to `imports`; `parent` is the enclosing
// namespace's or type's name.
void extract_csharp_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                            std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                            Nesting nesting = {});

// Ruby, PHP and Swift follow the nesting of their containers the same way: each form examines the
// children of `node` (the root or a container's body) with `parent` the container's name.
void extract_ruby_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                          std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                          Nesting nesting = {});
void extract_php_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                         std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                         Nesting nesting = {});
void extract_swift_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                           std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                           Nesting nesting = {});
// ---- R, Bash, HTML, CSS and JSON ----------------------------------------------------------

// The parameter text of an R function definition: its "parameters" field, else its first
// parameter-list child, else the text from its first "(" through the next ")", else "()".
std::string r_function_parameters(TSNode node, std::string_view source);

// When `call` is a library(), require() or source() call whose arguments name something, appends
// one import (the first name, unquoted) and answers true.
bool r_import_call(TSNode call, std::string_view source, std::vector<ImportRecord>& imports);

// The Variable of a Bash assignment, named by its "name" field (else the text before its first
// "="); absent when the name is empty.
std::optional<CodeSymbol> bash_variable_symbol(TSNode node, std::string_view source);

// HTML walks the whole tree: this form, which its extractor starts at the root, examines the
// children of `node` in document order, appending the landmarks of each element before those
// inside it, and descends into every node but script and style elements while `nesting` allows.
void extract_html_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                          std::vector<ImportRecord>& imports, Nesting nesting = {});

// The value of the start tag's first attribute named exactly `name` whose value is quoted, without
// the quotes at its ends; absent when no attribute qualifies.
std::optional<std::string> html_attribute_value(TSNode start_tag, std::string_view name, std::string_view source);

// Appends one symbol per key of a JSON object; a key holding an object is a Module, whose children
// are that object's keys when `top_level`.
void json_object_symbols(TSNode object, std::string_view source, std::vector<CodeSymbol>& symbols, bool top_level);

}  // namespace kiv::ast::languages
