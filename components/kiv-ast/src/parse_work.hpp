// The work one parse does, and how much of it the parse may do.
//
// On hostile text the parser's error recovery does work growing with the square of the text's
// length (the lexer scanning to the end of the text again for every bracket of a long run, as
// Lua's and Scala's long strings make it; the recovery wrapping ever larger error nodes over a
// deeply nested stack, as Haskell's; the parser keeping every reading of an ambiguous stretch
// open, as C++'s), or growing linearly with a large factor (behind one unclosed quote or comment
// the parser looks up every token of a large grammar in its table for every token it passes
// over: unbounded, 2 MiB of lines took 16 s as Dart and over a minute as C, C++ and Java). So
// every parse counts its work as it goes, and one that passes an allowance is stopped: its text
// gives nothing. The allowances grow with how far the parser has come (its furthest position,
// and for the lexer also how far it has read ahead, so that one long token costs nothing extra),
// so a hostile stretch is stopped soon after the parser reaches it, however long the text. The
// counts depend on the text and the grammar alone (the bytes the parser asks the allocator for,
// never what the allocator gives), so a text gives the same answer everywhere, under any load.
//
// The text is handed to the lexer in blocks of at most 128 bytes, ending at multiples of 64, and
// every block handed counts its bytes: the lexer asks for a block again whenever it goes back to
// a place outside the one it holds, so re-reading counts again, while its work inside one block
// costs no counting at all. `scans` is counted by the runtime (cmake/tree_sitter_runtime.c).
//
// The allowances are measured. Per byte the parser had come (counted from 64 KiB, so that short
// texts weigh no more than that), the most any parse needed at any moment, over the valid texts
// of this machine's corpora (46,220 files: Debian's C and C++ headers, read as C and as C++;
// Python 3.11's library; the shell scripts of /usr/bin and /usr/sbin; the JavaScript and JSON of
// npm's packages and of the grammars' own; Go 1.19's sources; PHP; the HTML and CSS of
// /usr/share/doc), the same joined into texts of 10 and 20 MiB (119), a text of typical
// declarations per language at 0.1, 1 and 10 MB, and the shapes that come nearest: Haskell's
// one-line functions (to 14 MiB), JSON objects of copies of a tokenizer's description (to
// 114 MB), two generated C parsers joined (59 MB), HTML reference pages joined (17 MB):
//
//   count                         worst a byte, in                       allowance               margin
//   bytes handed to the lexer     17.6   a module of Python's library    64 Mi + 1,024 a byte    58
//   steps, in hundreds            0.033  Haskell's one-line functions    4,096 + 1/8 a byte      3.8
//   bytes asked for               653    a C++ header read as C          64 MiB + 2,048 a byte   3.1
//   table entries scanned         690    a C++ header read as C          128 Mi + 1,024 a byte   1.5
//   memory held, a byte of text   167    Haskell's one-line functions    64 MiB + 256 a byte,    1.5
//                                                                        at most `kHeldCap`
//
// Held memory is counted as the process holds it (each block with the allocator's overhead and
// rounding), and a block that passes the ceiling stops the parse at once (extract.cpp), so the
// process's peak stays near the ceiling: 4 MiB of lines of «a» and 4,000 «(», as Go, peak at
// 1.07 GiB resident, the whole process, against their ceiling of 1.06 GiB (a text that is read
// whole adds its answer: 8 MiB of Haskell's one-line functions hold 1.21 GiB and peak at 1.47 GiB,
// against 2.06 GiB). A text whose tree needs more than the cap (a valid JSON text of more than
// about 150 MB, Haskell of more than about 26 MiB) is absent.
//
// These needs grow linearly with a valid text, and none comes near its allowance. Three valid
// shapes are absent from some length on. Two make the work grow faster than the text: Kotlin's
// one-line class bodies, which its grammar reads with an error in each (the lexer reads the text
// after each again: 50 million bytes for 1,500 lines, 66 KB, 2.7 times under the allowance, 5
// billion for 15,000 lines, 51 s unbounded; absent from between 2,000 and 3,000 lines), and
// Scala's declarations on one line (absent from between 20 and 25 KB; 200 KB took 48 s
// unbounded). The third, an expression of thousands of comparisons as C++, holds 2.8 KB a byte,
// the grammar keeping every reading of it open at once: absent from between 12,000 and 14,000
// terms (24 to 28 KB).
#pragma once

#include <algorithm>
#include <cstdint>

namespace kiv::ast {

// What a parse has done so far.
struct ParseWork {
  std::uint64_t characters = 0;  // bytes handed to the lexer, every re-read block counted again
  std::uint64_t steps = 0;       // the parser's steps, in hundreds (its progress reports)
  std::uint64_t allocated = 0;   // bytes the parser asked of the allocator (freed ones not taken back)
  std::uint64_t held = 0;        // the most bytes the parser held at once, as the process holds them
  std::uint64_t scans = 0;       // table entries the parser's lookups may scan, and 8 per child of a
                                 // node it makes
  friend bool operator==(const ParseWork&, const ParseWork&) = default;
};

// The most work a parse may have done once the parser has come `parsed` bytes into the text and
// the lexer has been handed `read` bytes of it; `held` is left to the ceiling below.
inline ParseWork work_allowance(std::uint64_t parsed, std::uint64_t read) noexcept {
  // Offsets are below 2^32 (the parser's limit), so none of these products overflows.
  return ParseWork{(std::uint64_t{64} << 20) + 1024 * parsed + read, 4096 + parsed / 8,
                   (std::uint64_t{64} << 20) + 2048 * parsed, UINT64_MAX, (std::uint64_t{128} << 20) + 1024 * parsed};
}

// The most memory a parse of a text of `length` bytes may hold, as the process holds it.
inline constexpr std::uint64_t kHeldCap = std::uint64_t{4} << 30;
inline std::uint64_t held_ceiling(std::uint64_t length, std::uint64_t cap = kHeldCap) noexcept {
  return std::min((std::uint64_t{64} << 20) + 256 * length, cap);
}

// Whether `work` has passed any of the limits in `allowance`.
inline bool exceeds(const ParseWork& work, const ParseWork& allowance) noexcept {
  return work.characters > allowance.characters || work.steps > allowance.steps ||
         work.allocated > allowance.allocated || work.held > allowance.held || work.scans > allowance.scans;
}

// What one parse did, for measuring the allowances against real texts.
struct ParseAccount {
  ParseWork work;
  std::uint64_t parsed = 0;  // how far the parser came
  std::uint64_t read = 0;    // how far the lexer was handed the text
  double peak_use = 0;       // the largest share of its allowance any count reached at any check
  bool stopped = false;      // the parse passed an allowance, the memory ceiling or the deadline
};

}  // namespace kiv::ast
