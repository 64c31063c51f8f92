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
// costs no counting at all. Once a parse is to stop, the lexer is handed nothing new (extract.cpp).
// `scans` is counted by the runtime (cmake/tree_sitter_runtime.c).
//
// The allowances are measured. Per byte the parser had come (counted from 64 KiB, so that short
// texts weigh no more than that), the most any parse needed at any moment, over the valid texts
// of this machine's corpora (59,310 texts: Debian's C and C++ headers under /usr/include, 26,960,
// read as C and as C++; the grammars' generated parsers; Python 3.11's library and the Python of
// /usr/lib/python3/dist-packages; the shell scripts of /usr/bin and /usr/sbin; the JavaScript and
// JSON of npm's packages and of the fetched npm sources; PHP; the HTML and CSS of
// /usr/share/doc; the few Go files there are), the same joined into texts of 10 and 20 MiB (67, and
// 90 MB of headers), a text of typical declarations per language at 8.5 MB, and the shapes that
// come nearest: Haskell's one-line functions (0.8 and 8 MiB), a JSON object of five copies of a
// tokenizer's description (57 MB), and as C (to 20.9 MB) and C++ (to 2.3 MB) functions each
// followed by a preprocessor conditional block («#if 0» ... «#endif»; the same lines under a name,
// «#ifdef NOTES», need the same) of 20 or 200 lines that are not code: short lines, sentences,
// sentences with apostrophes, notes, to-do lines, tables, diagrams, strings, comments. C's and
// C++'s grammars read such lines as code, so the parser's error recovery works over every one of
// them (in a text parsed as written: a skipped branch is blanked only in a second parse, after the
// first has shown its conditional misread, conditionals.hpp), and those two languages have their
// own rates for the two counts that work drives (`recovery_factor`):
//
//   count                       worst a byte, in                          allowance               margin
//   bytes handed to the lexer   22     a module of Python's library       64 Mi + 1,024 a byte    47
//   steps, in hundreds          0.036  Haskell's one-line functions       4,096 + 1/8 a byte      3.5
//   bytes asked for             229    Haskell's one-line functions       64 MiB + 2,048 a byte   8.9
//                     as C      600    disabled blocks of short lines     64 MiB + 6,144 a byte   10
//                     as C++    2,739  disabled blocks of sentences       64 MiB + 10,240 a byte  3.7
//   table entries scanned       80     Haskell's one-line functions       128 Mi + 1,024 a byte   13
//                     as C      2,175  disabled blocks of to-do lines     128 Mi + 3,072 a byte   1.4
//                     as C++    3,140  disabled blocks of sentences       128 Mi + 5,120 a byte   1.6
//   memory held, a byte of text 167    Haskell's one-line functions       64 MiB + 256 a byte,    1.5
//                                                                         at most `kHeldCap`
//
// (C++ headers read as C are not C, and need more: as C, two of Boost's tables of numbers come to
// 0.99 and 1.0 of the allowance of bytes asked for, and the second is absent.)
//
// Held memory is counted as the process holds it (each block with the allocator's overhead and
// rounding), and a block that passes the ceiling stops the parse at once (extract.cpp), so the
// process's peak stays near the ceiling: 4 MiB of lines of «a» and 4,000 «(», as Go, peak at
// 1.07 GiB resident, the whole process, against their ceiling of 1.06 GiB (a text that is read
// whole adds its answer: 8 MiB of Haskell's one-line functions hold 1.21 GiB and peak at 1.47 GiB,
// against 2.06 GiB).
//
// These needs grow linearly with a valid text, and none comes near its allowance, but valid texts
// of these shapes are absent from some length on (docs/architecture.md lists each language's):
// - Text whose tree holds more than the memory cap: typical declarations from 250 MB as C++, 213
//   as JSON, 156 as Python and as CSS, 134 as C, 51 as Haskell and as HTML, 38 as Ruby and from
//   55 to 117 MB in the other languages; Haskell's one-line functions from 28 MB; C and C++ with
//   conditional blocks under a name («#ifdef X») of sentences from 35 MB, C with 20-line blocks
//   under a name of single letters («a b c d e f g h i j k l», 153 bytes a byte) from 27.8 MB.
// - Kotlin's one-line class bodies, which its grammar reads with an error in each: the lexer reads
//   the text after each again, so the work grows with the square of the length (50 million bytes
//   for 1,500 lines, 66 KB; 5 billion for 15,000 lines, 51 s unbounded): absent from about 2,750
//   lines (123 KB).
// - Scala's typed definitions on one line («def f0(x: Int): Int = x + 0; ...»), also quadratic:
//   absent from about 710 definitions (23 KB; 200 KB took 48 s unbounded).
// - C++ expressions and lists of comparisons, whose every reading the grammar keeps open at once,
//   holding up to 2.8 KB a byte: «a < a < ...» from about 13,000 terms (26 KB), an initializer list
//   of «a < i» terms from about 14,800 (151 KB), «a < i || ...» from about 22,400 (280 KB).
// - C and C++ whose conditional blocks under a name hold tokens of a byte or two, or hold very
//   many lines: the error recovery costs more for each token, and grows with the square of one
//   block's length. Blocks of 20 lines of numbers («1 0 0 1 ...») from about 70 to 90 KB as C and
//   60 to 80 KB as C++, of 200 lines of numbers or single letters from 19 to 35 KB, of two-letter
//   words from 220 to 490 KB (20-line blocks of single letters fit as C++ only just, at 4,850
//   entries a byte); one block of about 930 lines of sentences as C++ (42 KB), of 4,100 sentences
//   with apostrophes or 6,800 short lines as C++, of 4,800 short lines as C.
// The same texts with «#if 0» are present: their first parse is stopped where the text under a
// name is, and the text with its skipped branches blanked is parsed then (27.8 MB of C with 20-line
// blocks of letters: the first parse passes the memory cap after about 100 s, the second takes 2).
#pragma once

#include <algorithm>
#include <cstdint>

#include "kiv/ast/symbols.hpp"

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

// How many times the usual rates of bytes asked for and table entries scanned a parse of
// `language` may reach: C's and C++'s grammars read the lines of every preprocessor conditional
// block as code («#if 0» ... «#endif» too, when the text is parsed as written), so a valid text
// whose conditional blocks hold notes, sentences or strings makes the parser's error recovery work
// over every one of those lines (above). The price is time: a C or C++ text whose every line keeps
// the recovery working at that rate may take over a minute at 9 MiB before it is stopped (the
// valid ones take that long too: 20.9 MB of C with 200-line conditional blocks, 59 s). Text behind an unclosed quote or comment, whose work grows
// faster than its length, is still stopped soon: by 118 KB as C and 129 KB as C++, within 3 s.
inline std::uint64_t recovery_factor(SourceLanguage language) noexcept {
  switch (language) {
    case SourceLanguage::C: return 3;
    case SourceLanguage::Cpp: return 5;
    default: return 1;
  }
}

// The most work a parse may have done once the parser has come `parsed` bytes into the text and
// the lexer has been handed `read` bytes of it, in a language of recovery factor `factor`;
// `held` is left to the ceiling below.
inline ParseWork work_allowance(std::uint64_t parsed, std::uint64_t read, std::uint64_t factor) noexcept {
  // Offsets are below 2^32 (the parser's limit) and factors small, so none of these products
  // overflows.
  return ParseWork{(std::uint64_t{64} << 20) + 1024 * parsed + read, 4096 + parsed / 8,
                   (std::uint64_t{64} << 20) + 2048 * factor * parsed, UINT64_MAX,
                   (std::uint64_t{128} << 20) + 1024 * factor * parsed};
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

// What the parse whose answer is given did, for measuring the allowances against real texts.
struct ParseAccount {
  ParseWork work;
  std::uint64_t parsed = 0;  // how far the parser came
  std::uint64_t read = 0;    // how far the lexer was handed the text
  double peak_use = 0;       // the largest share of its allowance any count reached at any check
  bool stopped = false;      // the parse passed an allowance, the memory ceiling or the deadline
  // The answer is that of a C or C++ text parsed again with the conditionals the first parse
  // misread read as the preprocessor reads them (conditionals.hpp); the figures above are that
  // parse's, but `peak_use` is the larger of both.
  bool blanked = false;
  bool parsed_again = false;  // a C or C++ text was parsed a second time, its answer given or not
};

}  // namespace kiv::ast
