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

// How a text is cut into pieces: a text longer than `whole_text` is read in pieces from the
// start; the pieces are about `longest` bytes long, and a stopped piece is read again in pieces
// of a quarter its length, down to `shortest`. Tests ask for shorter ones.
struct PieceLengths {
  std::size_t whole_text = std::size_t{8} << 20;
  std::size_t longest = 256 * 1024;
  std::size_t shortest = 4 * 1024;
};

// Parses `source` with `grammar` and runs the extractor of `language` on the tree. Absent when
// the grammar is null or refused by the parser (ABI outside 13 to 15) or when the parser returns
// no tree. A parse that does more work than `work_allowance` gives it, or that is still running
// past `deadline`, is stopped; the text is then parsed again in top-level pieces
// (`top_level_pieces`), each under its own allowance, and the result joins what the pieces that
// finished give. When `account` is given, it receives the work the whole-text parse did (up to
// where it stopped) and how the pieces fared.
std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     ParseAccount* account = nullptr, Counting counting = Counting::On,
                                                     const PieceLengths& lengths = {});

// A stretch of the text that starts where a top-level construct most likely begins.
struct TextPiece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  TSPoint start{};  // the row and byte column of `begin`
  TSPoint stop{};   // of `end`
  // A piece of a JSON object after its first: where the object's opening bracket is, read first.
  std::optional<std::uint64_t> opening;
  TSPoint opening_point{};
};

// The text cut into pieces of about `target` bytes (longer where no boundary comes sooner), in
// order and covering it. Boundaries are the starts of lines at column 0 that begin with a letter,
// "_" or "$" after a line that neither continues (it ends with an operator, an opening bracket or
// a comma) nor is a comment or an attribute; inside a line longer than `long_line`, also the
// first such character after a ";" or "}" that closes every bracket the line opened. The
// boundaries do not depend on `target`: a text longer than it that comes back whole has none.
std::vector<TextPiece> top_level_pieces(std::string_view text, std::size_t target, std::size_t long_line = 4096);

}  // namespace kiv::ast
