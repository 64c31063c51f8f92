// What the TypeScript and JavaScript extractors share: both grammars build the same nodes for
// classes and their methods, function declarations, const and let declarations, export
// statements and import statements.
#pragma once

#include <string_view>

#include "languages/mod.hpp"

namespace kiv::ast::languages {

struct ScriptDialect {
  // TypeScript: top-level enums, interfaces and type aliases are listed too.
  bool type_declarations = false;
};

// The direct children of the root, looking one level into export statements (their class and
// function declarations), const and let declarations (their declarators) and class bodies
// (their methods).
Extracted extract_script_symbols(const TSTree* tree, std::string_view source, ScriptDialect dialect);

}  // namespace kiv::ast::languages
