// Python: the module-level classes (their methods as children), functions and constants written
// in capitals, and the module-level import statements. Only the root's direct children are
// visited, and inside a class only its body's direct children: function bodies, compound
// statements and nested classes are never entered. Docstrings are the preferred doc comments.
#include <optional>
#include <string>
#include <string_view>

#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

// The string that opens a definition's body, as written (quotes and prefix included); else the
// "## " comments above the definition.
std::optional<std::string> python_docstring(TSNode definition, std::string_view source) {
  const std::optional<TSNode> body = child_by_field(definition, "body");
  // A definition with no body, or with an empty one, answers absent at once: the comments above it
  // are consulted only when the body has a first child that isn't a plain string.
  if (!body) return std::nullopt;
  if (ts_node_child_count(*body) == 0) return std::nullopt;
  const TSNode first = ts_node_child(*body, 0);
  if (node_kind(first) == "expression_statement") {
    if (ts_node_child_count(first) == 0) return std::nullopt;
    const TSNode expression = ts_node_child(first, 0);
    // The quotes stay in the text: a body opening with """Runs.""" yields exactly that, not Runs.
    if (node_kind(expression) == "string") return std::string(node_text(expression, source));
  }
  return collect_doc_comment(definition, source);
}

// A "function_definition": a Function without a parent, a Method of `parent` with one. The
// decorator written directly above it heads the signature.
std::optional<CodeSymbol> python_function_symbol(TSNode node, std::string_view source,
                                                 const std::optional<std::string>& parent) {
  // A definition without a "name" field yields no symbol, and both callers drop the absent result.
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  CodeSymbol symbol;
  symbol.name = std::move(*name);
  symbol.kind = parent ? SymbolKind::Method : SymbolKind::Function;
  // The text stops where the body starts, so the colon stays: "def run(self):".
  symbol.signature = signature_before_field(node, "body", source);
  // Only the nearest sibling is read: under @a then @b, the signature becomes "@b", a line feed,
  // then the def line. The null test has to come first, since a first child has no previous
  // sibling whose kind could be asked for.
  const TSNode before = ts_node_prev_sibling(node);
  if (!ts_node_is_null(before) && node_kind(before) == "decorator")
    symbol.signature = std::string(node_text(before, source)) + "\n" + symbol.signature;
  symbol.doc_comment = python_docstring(node, source);
  symbol.parent = parent;
  symbol.span = node_span(node);
  return symbol;
}

// The class's header goes into the signature without its decorators, and no parent is set.
std::optional<CodeSymbol> python_class_symbol(TSNode node, std::string_view source) {
  std::optional<std::string> name = field_name(node, source);
  if (!name) return std::nullopt;
  CodeSymbol symbol;
  symbol.name = std::move(*name);
  symbol.kind = SymbolKind::Class;
  symbol.signature = signature_before_field(node, "body", source);
  symbol.doc_comment = python_docstring(node, source);
  symbol.span = node_span(node);
  if (const std::optional<TSNode> body = child_by_field(node, "body")) {
    // Having a value here is what turns each function into a Method. It is copied from the symbol,
    // so it has to follow the move of the name above.
    const std::optional<std::string> parent = symbol.name;
    const auto add_method = [&](TSNode function) {
      if (std::optional<CodeSymbol> method = python_function_symbol(function, source, parent))
        symbol.children.push_back(std::move(*method));
    };
    for_each_child(*body, [&](TSNode member) {
      const std::string_view kind = node_kind(member);
      if (kind == "function_definition") {
        add_method(member);
      } else if (kind == "decorated_definition") {
        // The wrapper's children are visited in turn, so the function's previous sibling is its
        // decorator. A decorated class in here is skipped.
        for_each_child(member, [&](TSNode inner) {
          if (node_kind(inner) == "function_definition") add_method(inner);
        });
      }
    });
  }
  return symbol;
}

// The empty text must be refused separately because is_upper_case_name accepts it, and node_text
// answers it for invalid UTF-8.
bool is_constant_name(std::string_view name) { return !name.empty() && is_upper_case_name(name); }

// The whole left side is tested as one name: MAX_SIZE = 10 passes, while "A, B" fails on its comma
// and space. Only assignments directly under the statement are examined.
void add_constants(TSNode statement, std::string_view source, std::vector<CodeSymbol>& symbols) {
  for_each_child(statement, [&](TSNode assignment) {
    if (node_kind(assignment) != "assignment") return;
    const std::optional<TSNode> left = child_by_field(assignment, "left");
    if (!left) return;
    const std::string_view name = node_text(*left, source);
    if (!is_constant_name(name)) return;
    CodeSymbol symbol;
    symbol.name = std::string(name);
    symbol.kind = SymbolKind::Variable;
    // The value is part of the signature: "MAX_SIZE = 10".
    symbol.signature = std::string(node_text(assignment, source));
    symbol.span = node_span(assignment);
    symbols.push_back(std::move(symbol));
  });
}

}  // namespace

Extracted extract_python_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  const auto add = [&](std::optional<CodeSymbol> symbol) {
    if (symbol) out.symbols.push_back(std::move(*symbol));
  };
  for_each_child(ts_tree_root_node(tree), [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "class_definition") {
      add(python_class_symbol(node, source));
    } else if (kind == "function_definition") {
      add(python_function_symbol(node, source, std::nullopt));
    } else if (kind == "decorated_definition") {
      // The symbol is built from the inner definition, so its span leaves out the decorators.
      for_each_child(node, [&](TSNode inner) {
        const std::string_view inner_kind = node_kind(inner);
        if (inner_kind == "function_definition") add(python_function_symbol(inner, source, std::nullopt));
        else if (inner_kind == "class_definition") add(python_class_symbol(inner, source));
      });
    } else if (kind == "expression_statement") {
      add_constants(node, source, out.symbols);
    } else if (kind == "import_statement" || kind == "import_from_statement") {
      // One record per statement: "import os, sys" stays a single import holding the full text.
      out.imports.push_back(ImportRecord{std::string(node_text(node, source)), std::nullopt, node_span(node)});
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
