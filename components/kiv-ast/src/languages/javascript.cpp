// JavaScript: top-level classes with their methods, functions, const and let names bound to
// functions or written in capitals, and the top-level import statements. Exported classes and
// functions are listed like the others; nothing inside functions, blocks or expressions is
// visited, and "var" declarations are not examined.
#include "languages/ecmascript.hpp"

namespace kiv::ast::languages {

Extracted extract_javascript_symbols(const TSTree* tree, std::string_view source) {
  return extract_script_symbols(tree, source, ScriptDialect{.type_declarations = false});
}

}  // namespace kiv::ast::languages
