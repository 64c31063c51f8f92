// The parse behind `extract_symbols`, with the grammar given.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/ast/symbols.hpp"
#include "parse_work.hpp"

namespace kiv::ast {

// Whether a parse counts its work. Only the benchmarks parse without counting, to measure what
// counting costs: such a parse is never stopped.
enum class Counting : std::uint8_t { On, Off };

// How a stopped text is read again in pieces: about `longest` bytes long at first, a quarter as
// long after a piece that was stopped, down to `shortest`. Tests ask for shorter ones, and ask
// for the text to be read in pieces as if its whole parse had been stopped.
struct PieceLengths {
  bool as_if_stopped = false;
  std::size_t longest = 256 * 1024;
  std::size_t shortest = 256;
};

// Parses `source` with `grammar` and runs the extractor of `language` on the tree. Absent when
// the grammar is null or refused by the parser (ABI outside 13 to 15) or when the parser returns
// no tree. A parse that does more work than `work_allowance` gives it, or holds more memory than
// its ceiling, is stopped, and the text is read again in pieces cut where the parse confirms a
// top-level boundary (symbols.hpp says how); a parse still running past `deadline` gives
// absent. When `account` is given, it receives the work the whole-text parse did (up to where it
// stopped) and how the pieces fared.
std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     ParseAccount* account = nullptr, Counting counting = Counting::On,
                                                     const PieceLengths& lengths = {});

}  // namespace kiv::ast
