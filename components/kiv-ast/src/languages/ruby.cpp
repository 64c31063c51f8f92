// Ruby: classes and modules with their contents, methods, singleton methods and constants, and
// the files loaded with "require" and "require_relative" outside classes and modules. Only the
// bodies of classes and modules are entered, at most `Nesting::kMaxNestingDepth` deep.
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

// A class or module with the symbols of its body as children. Requires inside are dropped.
void add_container(TSNode node, SymbolKind kind, std::string signature, std::string name, std::string_view source,
                   std::vector<CodeSymbol>& symbols, const std::optional<std::string>& parent, Nesting nesting) {
  CodeSymbol container = node_symbol(node, std::move(name), kind, std::move(signature), parent, source);
  const std::optional<TSNode> body = child_by_field(node, "body");
  if (body && nesting.can_enter()) {
    std::vector<ImportRecord> ignored;
    extract_ruby_symbols(*body, source, container.children, ignored, container.name, nesting.inner());
  }
  symbols.push_back(std::move(container));
}

// The loaded file of a require call: its argument without parentheses, white space and quotes.
std::string required_path(TSNode arguments, std::string_view source) {
  std::string_view text = without_leading(node_text(arguments, source), "(");
  text = base::utf8::trim_white_space(without_trailing(text, ')'));
  return std::string(without_surrounding(without_surrounding(text, '"'), '\''));
}

}  // namespace

void extract_ruby_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                          std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                          Nesting nesting) {
  for_each_child(node, [&](TSNode child) {
    const std::string_view kind = node_kind(child);
    if (kind == "class") {
      std::optional<std::string> name = field_name(child, source);
      if (!name) return;
      std::string signature = child_by_field(child, "body") ? signature_before_field(child, "body", source)
                                                            : trimmed(first_line(node_text(child, source)));
      add_container(child, SymbolKind::Class, std::move(signature), std::move(*name), source, symbols, parent, nesting);
    } else if (kind == "module") {
      std::optional<std::string> name = field_name(child, source);
      if (!name) return;
      std::string signature = "module " + *name;
      add_container(child, SymbolKind::Module, std::move(signature), std::move(*name), source, symbols, parent,
                    nesting);
    } else if (kind == "method" || kind == "singleton_method") {
      std::optional<std::string> name = field_name(child, source);
      if (!name) return;
      // A singleton method ("def self.build") is a Method even at the top.
      const SymbolKind symbol_kind = parent || kind == "singleton_method" ? SymbolKind::Method : SymbolKind::Function;
      symbols.push_back(
          node_symbol(child, std::move(*name), symbol_kind, signature_before_field(child, "body", source), parent, source));
    } else if (kind == "assignment" || kind == "constant_assignment") {
      const std::optional<TSNode> left = child_by_field(child, "left");
      if (!left) return;
      const std::string_view name = node_text(*left, source);
      if (name.empty() || name.front() < 'A' || name.front() > 'Z') return;
      symbols.push_back(node_symbol(child, std::string(name), SymbolKind::Variable, std::string(node_text(child, source)),
                                    parent, source));
    } else if (kind == "call") {
      const std::optional<TSNode> method = child_by_field(child, "method");
      const std::optional<TSNode> arguments = child_by_field(child, "arguments");
      if (!method || !arguments) return;
      const std::string_view called = node_text(*method, source);
      if (called != "require" && called != "require_relative") return;
      imports.push_back(ImportRecord{required_path(*arguments, source), std::nullopt, node_span(child)});
    }
  });
}

Extracted extract_ruby_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_ruby_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports, std::nullopt);
  return out;
}

}  // namespace kiv::ast::languages
