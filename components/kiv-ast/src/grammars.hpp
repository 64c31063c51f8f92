// The grammar table: one tree-sitter grammar per source language (the rows of languages.def),
// indexed by its value.
#pragma once

#include <tree_sitter/api.h>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast {

// The grammar of `language`; null when this build leaves it out (a fuzzing build carries only
// the five languages the prompt classifier tries).
const TSLanguage* grammar_of(SourceLanguage language) noexcept;

}  // namespace kiv::ast
