// Elixir: modules nested as the text nests them, the functions and macros defined in them, their
// structs, and the modules named by use, alias, import and require. Every definition is an
// ordinary call, so the whole tree is searched for calls, which are acted on by the name of their
// callee; names are read from the tree and, failing that, from the call's text. The search keeps
// the nodes it is inside on the walk's own stack and stops descending at
// `Nesting::kMaxNestingDepth` levels.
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

using Parent = std::optional<std::string>;

std::string_view trim(std::string_view text) noexcept { return base::utf8::trim_white_space(text); }

// The match is exact, so `defmodule` and `defstruct`, which share the prefix, do not pass. It
// serves for callee names as well as for node kinds.
bool is_definition_keyword(std::string_view text) noexcept {
  return text == "def" || text == "defp" || text == "defmacro" || text == "defmacrop";
}

// The first white-space-separated word of the text.
std::string_view first_word(std::string_view text) noexcept {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && !base::utf8::is_white_space(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(0, end);
}

// The text up to the first of `stops`.
std::string_view up_to_any(std::string_view text, std::string_view stops) noexcept {
  // Without a stop the find gives npos, which the minimum turns into the whole length: "add(a, b)"
  // cut at "(" gives "add", and "add" stays "add".
  return text.substr(0, std::min(text.size(), text.find_first_of(stops)));
}

// Results go into the lists that the scope refers to, so the walk itself holds nothing but the
// source. The mode given to `enter` says how `visit` treats the children of the entered node.
class ElixirWalk final : public NestedWalk {
 public:
  enum Mode : int {
    kNode,        // a node examined whole: definitions, modules, calls, else its children
    kCallChild,   // a child of a call that defines nothing: only calls, do blocks and arguments are examined
    kModuleBody,  // a node of a module's body
  };

  explicit ElixirWalk(std::string_view source) : source(source) {}

 private:
  void visit(TSNode node, const Scope& scope, int mode) override;
  void walk_node(TSNode node, const Scope& scope);
  void call(TSNode node, const Scope& scope);
  void module_symbol(TSNode node, const Scope& scope);
  void walk_module_body(TSNode node, const Scope& scope);
  void module_body_child(TSNode child, const Scope& scope);
  std::optional<CodeSymbol> function_symbol(TSNode node, const Parent& parent) const;
  std::optional<std::string> def_name(TSNode node, std::string_view text) const;
  std::optional<std::string> callee_name(TSNode node) const;
  std::string module_name(TSNode node) const;
  std::string import_text(TSNode node) const;

  std::string_view text(TSNode node) const noexcept { return node_text(node, source); }

  // A view, not a copy: it must outlive the walk and be the text the tree was parsed from, since
  // node positions are looked up in it.
  std::string_view source;
};

void ElixirWalk::visit(TSNode node, const Scope& scope, int mode) {
  if (mode == kModuleBody) {
    module_body_child(node, scope);
  } else if (mode == kCallChild) {
    const std::string_view kind = node_kind(node);
    // Arguments and do blocks go on to walk_node, which enters them in kNode mode, so below this
    // level nodes are examined whole again.
    if (kind == "call" || kind == "do_block" || kind == "arguments") walk_node(node, scope);
  } else {
    walk_node(node, scope);
  }
}

// Definitions are recorded and not entered, so nothing inside a function is listed. The nesting
// limit holds back only the descent: a definition met at the last level is still recorded.
void ElixirWalk::walk_node(TSNode node, const Scope& scope) {
  const std::string_view kind = node_kind(node);
  if (kind == "call") {
    call(node, scope);
  } else if (kind == "defmodule") {
    module_symbol(node, scope);
  } else if (is_definition_keyword(kind)) {
    if (std::optional<CodeSymbol> symbol = function_symbol(node, scope.parent))
      scope.symbols.push_back(std::move(*symbol));
  } else if (scope.nesting.can_enter()) {
    enter(node, Scope{scope.symbols, scope.imports, scope.parent, scope.nesting.inner()}, kNode);
  }
}

// Tries the target field, then a first child that is a plain name, then the first word of the
// text. A qualified target is kept whole, so `Repo.import(x)` gives "Repo.import" and is not
// mistaken for an import.
std::optional<std::string> ElixirWalk::callee_name(TSNode node) const {
  if (const std::optional<TSNode> target = child_by_field(node, "target")) {
    const std::string_view name = trim(text(*target));
    if (!name.empty()) return std::string(name);
  }
  if (ts_node_child_count(node) > 0) {
    const TSNode first = ts_node_child(node, 0);
    const std::string_view kind = node_kind(first);
    const std::string_view name = trim(text(first));
    if ((kind == "atom" || kind == "identifier" || kind == "special_identifier") && !name.empty())
      return std::string(name);
  }
  // A word may carry punctuation here: "foo(a, b)" gives "foo(a,", which matches no keyword, so
  // the call is searched like an ordinary one.
  const std::string_view word = first_word(text(node));
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

// An empty optional equals none of the names compared, so a call without a readable callee reaches
// the last branch and has its children searched.
void ElixirWalk::call(TSNode node, const Scope& scope) {
  const Parent& parent = scope.parent;
  const std::optional<std::string> name = callee_name(node);
  if (name && is_definition_keyword(*name)) {
    if (std::optional<CodeSymbol> symbol = function_symbol(node, parent)) scope.symbols.push_back(std::move(*symbol));
  } else if (name == "defmodule") {
    module_symbol(node, scope);
  } else if (name == "defstruct") {
    // A struct has no name of its own and takes that of its module, so outside a module there is
    // nothing to call it.
    if (!parent) return;
    scope.symbols.push_back(
        node_symbol(node, *parent, SymbolKind::Struct, std::string(first_line(text(node))), parent, source));
  } else if (name == "use" || name == "alias" || name == "import" || name == "require") {
    // The record's text is the module alone, while its span covers the whole call. The second
    // field stays empty, even for an alias with an `as:` option.
    scope.imports.push_back(ImportRecord{import_text(node), std::nullopt, node_span(node)});
  } else if (scope.nesting.can_enter()) {
    enter(node, Scope{scope.symbols, scope.imports, parent, scope.nesting.inner()}, kCallChild);
  }
}

// Macros are listed as functions too. Names already listed are not looked up, so two clauses such
// as `def f(0)` and `def f(n)` give two symbols.
std::optional<CodeSymbol> ElixirWalk::function_symbol(TSNode node, const Parent& parent) const {
  const std::string_view node_text = text(node);
  std::optional<std::string> name = def_name(node, node_text);
  if (!name) return std::nullopt;
  return node_symbol(node, std::move(*name), SymbolKind::Function, std::string(first_line(node_text)), parent, source);
}

// Three attempts, each made only when the one before found nothing: the arguments field, the
// children after the keyword, and the node's text. Nullopt means that the definition is not
// listed.
std::optional<std::string> ElixirWalk::def_name(TSNode node, std::string_view node_text) const {
  std::optional<std::string> found;
  if (const std::optional<TSNode> arguments = child_by_field(node, "arguments")) {
    for_each_child(*arguments, [&](TSNode child) {
      // The first match wins; the children after it are passed over.
      if (found) return;
      const std::string_view kind = node_kind(child);
      // A bare identifier is a function written without parentheses, as in `def run, do: :ok`;
      // with parentheses the head is itself a call, whose target is the name.
      if (kind == "identifier") {
        const std::string_view name = trim(text(child));
        if (!name.empty()) found = std::string(name);
      } else if (kind == "call") {
        if (const std::optional<TSNode> target = child_by_field(child, "target")) {
          const std::string_view name = trim(text(*target));
          if (!name.empty()) {
            found = std::string(name);
            return;
          }
        }
        if (ts_node_child_count(child) > 0) {
          const std::string_view name = trim(text(ts_node_child(child, 0)));
          if (!name.empty() && name != "(") found = std::string(name);
        }
      }
    });
    if (found) return found;
  }
  // The keyword is itself a child and may be an identifier, so it has to be passed before a child
  // can count as the name. Otherwise `def add(a)` could be named "def".
  bool keyword_seen = false;
  for_each_child(node, [&](TSNode child) {
    if (found) return;
    if (!keyword_seen) {
      keyword_seen = is_definition_keyword(text(child));
      return;
    }
    const std::string_view kind = node_kind(child);
    if (kind != "call" && kind != "identifier") return;
    if (const std::optional<TSNode> target = child_by_field(child, "target")) {
      found = std::string(trim(text(*target)));
      return;
    }
    const std::string_view name = trim(up_to_any(text(child), "("));
    if (!name.empty()) found = std::string(name);
  });
  if (found) return found;
  const std::string_view whole = trim(node_text);
  // This catches heads that are neither call nor identifier, such as one with a guard: "def foo(x)
  // when x > 0" loses "def " and is cut at "(", leaving "foo". The trailing space in each prefix
  // keeps "defp run" from matching "def ".
  for (const std::string_view prefix : {"defmacrop ", "defmacro ", "defp ", "def "}) {
    if (!whole.starts_with(prefix)) continue;
    const std::string_view name = up_to_any(whole.substr(prefix.size()), " (\n,");
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

// Same order of attempts as def_name, but it always returns a name. The name is kept as written:
// `defmodule Inner` inside `Outer` is "Inner", not "Outer.Inner".
std::string ElixirWalk::module_name(TSNode node) const {
  std::optional<std::string> found;
  if (const std::optional<TSNode> arguments = child_by_field(node, "arguments")) {
    for_each_child(*arguments, [&](TSNode child) {
      if (found) return;
      const std::string_view kind = node_kind(child);
      const std::string_view name = trim(text(child));
      if ((kind == "alias" || kind == "dot" || kind == "identifier") && !name.empty() && name != "do")
        found = std::string(name);
    });
    if (found) return *found;
  }
  bool keyword_seen = false;
  for_each_child(node, [&](TSNode child) {
    if (found) return;
    const std::string_view child_text = trim(text(child));
    if (!keyword_seen) {
      keyword_seen = child_text == "defmodule";
      return;
    }
    if (node_kind(child) != "do_block" && !child_text.empty() && child_text != "do")
      found = std::string(first_word(child_text));
  });
  if (found) return *found;
  const std::string_view whole = text(node);
  constexpr std::string_view keyword = "defmodule ";
  if (whole.starts_with(keyword)) {
    const std::string_view rest = whole.substr(keyword.size());
    // "defmodule A.B do" gives "A.B". A name with no space or line break after it is not accepted.
    const std::size_t end = rest.find_first_of(" \n");
    if (end != std::string_view::npos) return std::string(rest.substr(0, end));
  }
  // The placeholder keeps a module without a readable name in the list, together with what it
  // defines.
  return "?";
}

// A module with what its body defines as children; the imports inside are the module's
// imports too.
void ElixirWalk::module_symbol(TSNode node, const Scope& scope) {
  // The parent is empty even for a module inside another; the nesting shows in the children lists
  // alone.
  CodeSymbol module =
      node_symbol(node, module_name(node), SymbolKind::Module, std::string(first_line(text(node))), std::nullopt, source);
  // The body is walked one level in, and its children one further.
  if (scope.nesting.can_enter() && scope.nesting.inner().can_enter()) {
    enter(node, std::move(module), scope.symbols, &scope.imports, scope.nesting.inner().inner(), kModuleBody);
  } else {
    // Too close to the nesting limit the module is still listed, but without children.
    scope.symbols.push_back(std::move(module));
  }
}

// The children of a part of a module's body, examined one level further in.
void ElixirWalk::walk_module_body(TSNode node, const Scope& scope) {
  if (scope.nesting.can_enter())
    enter(node, Scope{scope.symbols, scope.imports, scope.parent, scope.nesting.inner()}, kModuleBody);
}

// Wrapper nodes are opened in the same mode until calls and definitions appear. An ordinary call
// goes through `call`, so definitions inside its do block are found as well.
void ElixirWalk::module_body_child(TSNode child, const Scope& scope) {
  const std::string_view kind = node_kind(child);
  if (kind == "do" || kind == "body" || kind == "do_block" || kind == "arguments" || kind == "stab_clause") {
    walk_module_body(child, scope);
  } else if (kind == "call") {
    call(child, scope);
  } else if (is_definition_keyword(kind)) {
    if (std::optional<CodeSymbol> symbol = function_symbol(child, scope.parent))
      scope.symbols.push_back(std::move(*symbol));
  } else {
    // Only these kinds of grandchild are followed. Each is entered rather than examined, so a call
    // found here has its children looked at but not its own callee name.
    for_each_child(child, [&](TSNode grandchild) {
      const std::string_view grandchild_kind = node_kind(grandchild);
      if (grandchild_kind == "call" || grandchild_kind == "do_block" || grandchild_kind == "body")
        walk_module_body(grandchild, scope);
    });
  }
}

// Only the first argument that is a name counts: `alias Foo.Bar, as: B` gives "Foo.Bar".
std::string ElixirWalk::import_text(TSNode node) const {
  if (const std::optional<TSNode> arguments = child_by_field(node, "arguments")) {
    std::optional<std::string> found;
    for_each_child(*arguments, [&](TSNode child) {
      if (found) return;
      const std::string_view kind = node_kind(child);
      const std::string_view name = trim(text(child));
      if ((kind == "dot" || kind == "atom" || kind == "alias" || kind == "identifier") && !name.empty())
        found = std::string(name);
    });
    if (found) return *found;
  }
  const std::string_view whole = trim(text(node));
  for (const std::string_view prefix : {"use ", "import ", "alias ", "require "}) {
    if (whole.starts_with(prefix)) return std::string(trim(up_to_any(whole.substr(prefix.size()), ",\n")));
  }
  // With no known prefix, as in `import(Foo)`, the full text is returned, so the caller can record
  // the import regardless.
  return std::string(whole);
}

}  // namespace

Extracted extract_elixir_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  const Parent no_parent;
  ElixirWalk walk(source);
  // The walk starts with the root's children and no parent, so a top-level function has none and a
  // top-level `defstruct` is dropped. The scope refers to the lists in `out`, which therefore has
  // to outlive the walk.
  walk.walk_children(ts_tree_root_node(tree), Scope{out.symbols, out.imports, no_parent, Nesting{}}, ElixirWalk::kNode);
  return out;
}

}  // namespace kiv::ast::languages
