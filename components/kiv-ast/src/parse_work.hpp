// The work one parse does, and how much of it the parse may do.
//
// On hostile text the parser's error recovery does work growing with the square of the text's
// length: the lexer scanning to the end of the text again for every bracket of a long run (Lua's
// and Scala's long strings and comments), the recovery wrapping ever larger error nodes over a
// deeply nested stack (Haskell), or the parser holding every reading of an ambiguous stretch
// (C++). Unbounded, 64 KiB of "[" as Lua takes minutes, and 50 MB of nested brackets exhausts the
// memory. Other recovery grows only linearly but with a large factor: behind one unclosed quote
// or comment the parser looks up every token of a large grammar in its table for every token it
// passes over, and wraps them into error nodes made again and again (2 MiB of lines took 16 s as
// Dart, C and Java); the parser reports that as single steps, so the runtime is built to count
// it (`scans`, cmake/tree_sitter_runtime.c). So every parse counts its work as it goes and is stopped once any count passes its
// allowance. The allowance grows with how far the parse has come (the parser's furthest position,
// and for the lexer also how far it has read ahead, so that one long token costs nothing extra),
// not with the length of the whole text: a hostile stretch is stopped soon after the parse
// reaches it, however long the text. The counts depend on the text and the grammar alone (the
// bytes the parser asks the allocator for, never what the allocator happens to give), so a text
// gives the same answer everywhere, under any load and whatever the heap's state.
//
// The text is handed to the lexer in blocks of at most 128 bytes, ending at multiples of 64, and
// every block handed counts its bytes: the lexer asks for a block again whenever it goes back to
// a place outside the one it holds, so re-reading counts again, while the lexer's work inside one
// block costs no counting at all.
//
// Memory held is counted as the process holds it: every block with the allocator's header and
// rounding for its size (`footprint` in extract.cpp, computed from the size asked for alone), so
// that the ceiling bounds the process's resident memory, not only what the parser asked for.
//
// The allowances (`work_allowance`) are measured: over the valid sources of every language (the
// standard libraries and headers of a Debian system, Go's sources, npm's packages, the tests'
// texts, generated files of 1 to 50 MB; 42,750 files) the most any parse used of them at any
// moment was 16% (a generated C parser of 30 MB, and GoogleTest's parameter templates, which the
// C++ grammar reads ambiguously); since memory is counted as the process holds it, single files
// come nearer (Node's one-page API reference as HTML: 56%; a bundled tokenizer script: 38%), and
// 14 MB of HTML pages concatenated passes the held ceiling (it is then read in pieces). Per byte parsed, valid files needed at most 22.6 characters
// read (Python's docstrings), 2.8 steps, 1,316 allocated bytes and 103 held bytes (as asked for);
// the allowances are 256 bytes read, 25 steps, 8 KiB and 512 bytes, above fixed parts for short
// texts. Scans were measured apart (the system's C and C++ headers, Python's libraries, the
// JavaScript, JSON, HTML, CSS and shell files of /usr, 30,000 files, and texts of 8.5 MB of them
// concatenated): at most 42% of their allowance of 2,048 per byte above 64 Mi (a C header of one
// long table; 219 per byte over 8.5 MB of C headers), while the texts above need 3,300 to 6,600
// per byte (stopped 15 to 80 KB in, where unbounded 2 MiB took up to 16 s). Held memory is also
// bounded by `kHeldCeiling` (1 GiB) whatever the text's length: a valid text holds 20 to 150
// bytes per byte, so 7 to 50 MB of it parse whole.
//
// A stopped parse is not the end: the text is read again in pieces of about 256 KiB from its
// start, cut only where a piece's own parse confirms a top-level boundary (extract.cpp,
// `read_in_pieces`). Each piece is under an allowance of its own with a sixteenth of the fixed
// parts (`piece_allowance`), and all of them together under `reread_allowance`, twice the whole
// parse's for as far as the pieces have come; a stopped piece is read again a quarter as long,
// down to 256 bytes. So a valid text whose whole parse grows faster than its length (Scala's
// layout rules on one long line) or holds too much (tens of MB) gives its symbols, and a text
// hostile everywhere costs about three allowances, not one per piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::ast {

// What a parse has done so far.
struct ParseWork {
  std::uint64_t characters = 0;  // bytes handed to the lexer, every re-read block counted again
  std::uint64_t steps = 0;       // the parser's steps, in hundreds (its progress reports)
  std::uint64_t allocated = 0;   // bytes the parser asked of the allocator (freed ones not taken back)
  std::uint64_t held = 0;        // the most bytes the parser held at once (as it asked for them)
  std::uint64_t scans = 0;       // table entries the parser's lookups may scan, and 8 per child of a
                                 // node it makes
  friend bool operator==(const ParseWork&, const ParseWork&) = default;
};

// The most work a parse may have done once the parser has come `parsed` bytes into the text and
// the lexer has read `read` bytes of it; any count above its limit stops the parse.
ParseWork work_allowance(std::uint64_t parsed, std::uint64_t read) noexcept;

// The same for one piece of a stopped parse: the fixed parts are a sixteenth.
ParseWork piece_allowance(std::uint64_t parsed, std::uint64_t read) noexcept;

// What all the pieces of a stopped parse may do together once the furthest of them has come
// `parsed` bytes into the text (its lexer `read`): twice `work_allowance` (its `held` is each
// piece's own).
ParseWork reread_allowance(std::uint64_t parsed, std::uint64_t read) noexcept;

// The most memory any parse may hold, as the process holds it.
inline constexpr std::uint64_t kHeldCeiling = std::uint64_t{1} << 30;

// Whether `work` has passed any of the limits in `allowance`.
inline bool exceeds(const ParseWork& work, const ParseWork& allowance) noexcept {
  return work.characters > allowance.characters || work.steps > allowance.steps ||
         work.allocated > allowance.allocated || work.held > allowance.held || work.scans > allowance.scans;
}

// What one parse did, for measuring the allowance against real texts.
struct ParseAccount {
  ParseWork work;
  std::uint64_t parsed = 0;  // how far the parser came
  std::uint64_t read = 0;    // how far the lexer read
  double peak_use = 0;       // the largest share of its allowance any count reached at any check
  bool stopped = false;      // the whole-text parse passed its allowance or the deadline
  std::size_t pieces = 0;           // the pieces parsed after it was stopped
  std::size_t stopped_pieces = 0;   // those stopped in turn (they give nothing)
};

}  // namespace kiv::ast
