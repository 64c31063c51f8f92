// TypeScript (the TSX dialect): top-level classes with their methods, functions, enums,
// interfaces, type aliases, const and let names bound to functions or written in capitals, and
// the top-level import statements. Exported classes and functions are listed like the others;
// nothing inside functions, namespaces, blocks or ambient declarations is visited.
#include "languages/ecmascript.hpp"

namespace kiv::ast::languages {

Extracted extract_typescript_symbols(const TSTree* tree, std::string_view source) {
  return extract_script_symbols(tree, source, ScriptDialect{.type_declarations = true});
}

}  // namespace kiv::ast::languages
