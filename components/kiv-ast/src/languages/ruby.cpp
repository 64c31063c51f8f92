// Ruby: classes and modules with their contents, methods, singleton methods and constants, and
// the files loaded with "require" and "require_relative" outside classes and modules. Only the
// bodies of classes and modules are entered, at most `Nesting::kMaxNestingDepth` deep, on the
// walk's own stack.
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

// The loaded file of a require call: its argument without parentheses, white space and quotes.
std::string required_path(TSNode arguments, std::string_view source) {
  std::string_view text = without_leading(node_text(arguments, source), "(");
  text = base::utf8::trim_white_space(without_trailing(text, ')'));
  return std::string(without_surrounding(without_surrounding(text, '"'), '\''));
}

class RubyWalk final : public NestedWalk {
 public:
  explicit RubyWalk(std::string_view source) : source_(source) {}

 private:
  // A class or module with the symbols of its body as children. Requires inside are dropped.
  void add_container(TSNode node, SymbolKind kind, std::string signature, std::string name, const Scope& scope) {
    CodeSymbol container = node_symbol(node, std::move(name), kind, std::move(signature), scope.parent, source_);
    const std::optional<TSNode> body = child_by_field(node, "body");
    enter_body(body, std::move(container), scope, 0);
  }

  // One child of the root or of a class's or module's body.
  void visit(TSNode child, const Scope& scope, int) override {
    const std::string_view kind = node_kind(child);
    const std::optional<std::string>& parent = scope.parent;
    if (kind == "class") {
      std::optional<std::string> name = field_name(child, source_);
      if (!name) return;
      std::string signature = child_by_field(child, "body") ? signature_before_field(child, "body", source_)
                                                            : trimmed(first_line(node_text(child, source_)));
      add_container(child, SymbolKind::Class, std::move(signature), std::move(*name), scope);
    } else if (kind == "module") {
      std::optional<std::string> name = field_name(child, source_);
      if (!name) return;
      std::string signature = "module " + *name;
      add_container(child, SymbolKind::Module, std::move(signature), std::move(*name), scope);
    } else if (kind == "method" || kind == "singleton_method") {
      std::optional<std::string> name = field_name(child, source_);
      if (!name) return;
      // A singleton method ("def self.build") is a Method even at the top.
      const SymbolKind symbol_kind = parent || kind == "singleton_method" ? SymbolKind::Method : SymbolKind::Function;
      scope.symbols.push_back(node_symbol(child, std::move(*name), symbol_kind,
                                          signature_before_field(child, "body", source_), parent, source_));
    } else if (kind == "assignment" || kind == "constant_assignment") {
      const std::optional<TSNode> left = child_by_field(child, "left");
      if (!left) return;
      const std::string_view name = node_text(*left, source_);
      if (name.empty() || name.front() < 'A' || name.front() > 'Z') return;
      scope.symbols.push_back(node_symbol(child, std::string(name), SymbolKind::Variable,
                                          std::string(node_text(child, source_)), parent, source_));
    } else if (kind == "call") {
      const std::optional<TSNode> method = child_by_field(child, "method");
      const std::optional<TSNode> arguments = child_by_field(child, "arguments");
      if (!method || !arguments) return;
      const std::string_view called = node_text(*method, source_);
      if (called != "require" && called != "require_relative") return;
      scope.imports.push_back(ImportRecord{required_path(*arguments, source_), std::nullopt, node_span(child)});
    }
  }

  std::string_view source_;
};

}  // namespace

void extract_ruby_symbols(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols,
                          std::vector<ImportRecord>& imports, const std::optional<std::string>& parent,
                          Nesting nesting) {
  RubyWalk walk(source);
  for_each_child(node, [&](TSNode child) { walk.walk(child, Scope{symbols, imports, parent, nesting}, 0); });
}

Extracted extract_ruby_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  extract_ruby_symbols(ts_tree_root_node(tree), source, out.symbols, out.imports, std::nullopt);
  return out;
}

}  // namespace kiv::ast::languages
