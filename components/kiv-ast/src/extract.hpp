// The parse behind `extract_symbols`, with the grammar given.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "kiv/ast/symbols.hpp"
#include "parse_work.hpp"

namespace kiv::ast {

// Parses `source` with `grammar` and runs the extractor of `language` on the tree. Absent when
// the grammar is null or refused by the parser (ABI outside 13 to 15), when the parser returns
// no tree, when the parse does more work than `work_allowance` gives it, or when `deadline` is
// given and the parse is still running past it. When `account` is given, it receives the work the
// parse did (up to where it stopped).
std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     ParseAccount* account = nullptr);

}  // namespace kiv::ast
