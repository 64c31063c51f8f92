// The parse behind `extract_symbols`, with the grammar given.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/ast/symbols.hpp"
#include "parse_work.hpp"

namespace kiv::ast {

// Whether a parse counts its work. Only the benchmarks parse without counting, to measure what
// counting costs: such a parse is never stopped.
enum class Counting : std::uint8_t { On, Off };

// How a C or C++ text's conditionals are read. Only the benchmarks read a text as written alone
// (one parse, every conditional as the grammar reads it, as the extraction read every text before
// it read misread conditionals again), to measure what the conditionals' reading costs.
enum class Reading : std::uint8_t { Conditionals, AsWritten };

// No cap on a parse's counts but the memory cap: its allowances and memory ceiling are those its
// text's length and language set.
inline constexpr ParseWork kNoCaps{UINT64_MAX, UINT64_MAX, UINT64_MAX, kHeldCap, UINT64_MAX};

// Parses `source` whole with `grammar` and runs the extractor of `language` on the tree (a C or
// C++ text whose conditionals the tree shows misread is parsed again with those read as the
// preprocessor and a tags generator read them: conditionals.hpp). Absent when the grammar is null or refused by the parser (ABI outside 13
// to 15), when the parser returns no tree, and when the parse passes its work allowance or its
// memory ceiling, each count also at most its field of `caps` (`held` in place of `kHeldCap`: the
// tests and the fuzz target lower them to reach the stops with short texts), or `deadline`. When
// `account` is given, it receives the work of the parse whose answer is given (of the last one
// made, when the answer is absent).
std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     ParseAccount* account = nullptr, Counting counting = Counting::On,
                                                     const ParseWork& caps = kNoCaps,
                                                     Reading reading = Reading::Conditionals);

}  // namespace kiv::ast
