// C: functions and prototypes, named structs and enums, type definitions and object-like macros
// declared at file level, and the include directives. Only the top level is looked at (the direct
// children of the root, or the body of a whole-file include guard): nothing inside bodies or other
// preprocessor conditionals is listed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/common.hpp"
#include "languages/include_guard.hpp"
#include "languages/mod.hpp"

namespace kiv::ast::languages {
namespace {

// Whether a declarator name is looked for inside parentheses, which the grammar gives no field.
enum class Parentheses { Closed, Entered };

// The name a declarator declares, looked for through the declarators nested in it.
std::optional<std::string> c_declarator_name(TSNode node, std::string_view source,
                                             Parentheses parentheses = Parentheses::Closed) {
  // Declarators nest as deeply as the text's parentheses and pointers: past the nesting limit, no
  // name. A declarator of another kind that wraps one is named by its own "name" field when
  // nothing inside it gives a name; these are kept to be asked from the innermost out.
  std::vector<TSNode> named_if_nothing_inside;
  std::optional<std::string> name;
  for (std::size_t depth = 0;; ++depth) {
    const std::string_view kind = node_kind(node);
    if (kind == "identifier" || kind == "type_identifier" || kind == "field_identifier") {
      name = std::string(node_text(node, source));
      break;
    }
    if (depth >= Nesting::kMaxNestingDepth) break;
    const std::optional<TSNode> inner = child_by_field(node, "declarator");
    if (kind == "pointer_declarator" || kind == "function_declarator" || kind == "parenthesized_declarator") {
      if (inner) {
        node = *inner;
      } else if (kind == "parenthesized_declarator" && parentheses == Parentheses::Entered &&
                 ts_node_named_child_count(node) > 0) {
        node = ts_node_named_child(node, 0);
      } else {
        name = field_name(node, source);
        break;
      }
    } else if (inner) {
      named_if_nothing_inside.push_back(node);
      node = *inner;
    } else {
      name = field_name(node, source);
      break;
    }
  }
  for (auto it = named_if_nothing_inside.rbegin(); !name && it != named_if_nothing_inside.rend(); ++it)
    name = field_name(*it, source);
  return name;
}

// A named struct or enum: the specifier's whole text as signature; anonymous ones give nothing.
void add_specifier(TSNode node, SymbolKind kind, std::string_view source, std::vector<CodeSymbol>& symbols) {
  std::optional<std::string> name = field_name(node, source);
  if (!name || name->empty()) return;
  symbols.push_back(node_symbol(node, std::move(*name), kind, std::string(node_text(node, source)), std::nullopt, source));
}

// The name of the declarator in the node's "declarator" field, when it has one.
std::optional<std::string> declared_name(TSNode node, std::string_view source,
                                         Parentheses parentheses = Parentheses::Closed) {
  const std::optional<TSNode> declarator = child_by_field(node, "declarator");
  if (!declarator) return std::nullopt;
  return c_declarator_name(*declarator, source, parentheses);
}

void add_declaration(TSNode node, std::string_view source, std::vector<CodeSymbol>& symbols) {
  for_each_child(node, [&](TSNode child) {
    const std::string_view kind = node_kind(child);
    if (kind == "struct_specifier") add_specifier(child, SymbolKind::Struct, source, symbols);
    else if (kind == "enum_specifier") add_specifier(child, SymbolKind::Enum, source, symbols);
  });
  // A prototype: only a function declarator standing directly in the field counts, so a function
  // returning a pointer (a pointer declarator around it) is not listed.
  const std::optional<TSNode> declarator = child_by_field(node, "declarator");
  if (!declarator || node_kind(*declarator) != "function_declarator") return;
  std::optional<std::string> name = c_declarator_name(*declarator, source);
  if (!name) return;
  symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Function,
                                trimmed(without_trailing(node_text(node, source), ';')), std::nullopt, source));
}

}  // namespace

Extracted extract_c_symbols(const TSTree* tree, std::string_view source) {
  Extracted out;
  for_each_top_level_child(ts_tree_root_node(tree), source, [&](TSNode node) {
    const std::string_view kind = node_kind(node);
    if (kind == "function_definition") {
      if (std::optional<std::string> name = declared_name(node, source))
        out.symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Function,
                                          signature_before_field(node, "body", source), std::nullopt, source));
    } else if (kind == "declaration") {
      add_declaration(node, source, out.symbols);
    } else if (kind == "struct_specifier") {
      add_specifier(node, SymbolKind::Struct, source, out.symbols);
    } else if (kind == "enum_specifier") {
      add_specifier(node, SymbolKind::Enum, source, out.symbols);
    } else if (kind == "type_definition") {
      // A pointer-to-function type is named inside its parentheses: «typedef void (*handler)(int);».
      // Elsewhere the parentheses are not entered, so a function-pointer variable is no prototype.
      if (std::optional<std::string> name = declared_name(node, source, Parentheses::Entered))
        out.symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::TypeAlias,
                                          std::string(node_text(node, source)), std::nullopt, source));
    } else if (kind == "preproc_def") {
      // Object-like macros only: a macro with a parameter list is not a value.
      std::optional<std::string> name = field_name(node, source);
      if (!name || first_child_of_kind(node, "preproc_params")) return;
      out.symbols.push_back(node_symbol(node, std::move(*name), SymbolKind::Variable,
                                        std::string(node_text(node, source)), std::nullopt, source));
    } else if (kind == "preproc_include") {
      const std::optional<TSNode> path = child_by_field(node, "path");
      out.imports.push_back(
          ImportRecord{std::string(node_text(path.value_or(node), source)), std::nullopt, node_span(node)});
    }
  });
  return out;
}

}  // namespace kiv::ast::languages
