// The preprocessor conditionals of a C or C++ text as the preprocessor reads them, which of them
// the grammar misread, and the text the parser reads again where it did.
//
// The grammars of C and C++ read the lines of every conditional branch as code, those of a
// «#if 0» block too, and a conditional's directives as tokens among that code. A block of notes,
// sentences or strings makes the parser's error recovery take the block's «#endif» and the
// declarations after it into one broken stretch; two branches that each hold part of one construct
// (the two headers of a function under «#ifdef» and «#else», whose body follows the «#endif»)
// leave the construct broken, with everything after it. One rule holds for every conditional:
// - The text is parsed as written. A conditional is read right when all its directives («#if»,
//   «#elif», «#else», «#endif») are those of one conditional of the tree: nothing inside it is
//   listed then, and nothing around it is taken. When the grammar reads right every conditional
//   whose reading matters (below), that parse's answer is the text's.
// - Otherwise the text is parsed again, every branch the preprocessor is known to skip made blank,
//   and each misread conditional that has such a branch, or more than one other, read as a tags
//   generator reads it: its first branch not skipped is kept, as if it were taken, the rest of it
//   blanked, its directive lines too, so that what the kept branch begins and the text after it
//   ends is read as one. Blanks keep every line end (every offset, row and column stays), and the
//   extractors take every text from the source as written. Nothing that lies wholly inside a
//   conditional read again, or one whose skipped branch was blanked, is listed from that parse (a
//   record that begins in a kept branch and ends after it, as a function whose header is there,
//   is).
// - The second parse's answer is the text's when it holds every record of the first that begins
//   outside those conditionals and lies inside none of its own records (a record of the same name,
//   at any depth and place: what the misreading lifted out of a class is a member again, what it
//   made of part of a construct is that construct's), or when the first parse was stopped;
//   otherwise the first parse's is. So what a misreading lost around a conditional comes back,
//   what it listed from inside one goes, and where the second reading would lose a declaration
//   that the first found (a brace under «#elif 0» that closes the «extern "C" {» of the first
//   branch: kept, the block would take what follows) the text is read as written.
// The reading of a conditional matters at the text's top level, in a conditional that is the whole
// text (a whole-file include guard, whose body the extractors read as the file's top level) or is
// still open at the end of the text, and in the kept branch of one read again. A conditional of a
// single branch not skipped is not read again (kept, it reads as written), nor one still open.
//
// A branch is known to be skipped when its condition is plainly zero, or when an earlier branch of
// its conditional is plainly taken: «#if 0» up to its «#elif», «#else» or «#endif»; an «#elif 0»;
// every «#elif» and «#else» after a «#if 1» or an «#elif 1». Plainly zero is a number of decimal
// digits that are all «0», plainly taken one of other decimal digits, either in as many
// parentheses as wanted, with blanks and comments around («# if (0) /* off */»). Anything else is
// not known (a name, «defined(X)», «0L», «false», «0 && X», «#ifdef», «#ifndef», «#elifdef»).
//
// Directives are found as the preprocessor finds them, in every branch alike: a byte-order mark at
// the start is passed over; backslash-newlines join lines; comments, strings, character literals
// (ended at the end of their line when unclosed; C++'s and C's digit separators read as part of
// their number) and C++'s raw strings are passed over whole, so a directive inside one of them is
// no directive, in a skipped branch too («#if 0», «/* note», «#endif», «*/», «#endif»: the first
// «#endif» is the comment's); a directive is a line whose first token is «#», then blanks and the
// directive's name (a comment before the «#» is blank). The conditionals nested in a skipped branch
// are counted to find its end, and skipped with it. Where that reading leaves a conditional open at
// the end of the text (the preprocessor would refuse the text: a comment or raw string begun in a
// skipped branch that nothing closes, or one that takes the branch's «#endif» with it), the skipped
// branches are read as a reader reads them instead: only the lines whose first character other
// than blanks is «#» count there, the others are not read at all.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast {

// Bytes of the text: from `begin` up to `end` (exclusive).
struct TextStretch {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TextStretch&, const TextStretch&) = default;
};

// One branch of a conditional: the directive that opens it («#if», «#elif», «#else» and the like),
// its lines, and whether the preprocessor is known to skip them.
struct Branch {
  std::uint64_t directive = 0;      // where the directive's «#» stands
  std::uint64_t directive_end = 0;  // the end of the directive's line (its line feed, or the text's end)
  std::uint64_t end = 0;            // where the «#» of the directive that ends the branch stands
  std::uint32_t conditional = 0;    // its conditional's index
  bool skipped = false;
};

// One conditional, «#if» to «#endif».
struct Conditional {
  std::uint64_t begin = 0;      // the start of its «#if» line
  std::uint64_t opening = 0;    // where its «#if»'s «#» stands
  std::uint64_t endif = 0;      // where its «#endif»'s «#» stands
  std::uint64_t end = 0;        // the end of its «#endif» line (its line feed, or the text's end)
  std::int64_t parent = -1;     // the conditional it lies in (in a branch that is not skipped), or -1
  bool in_first_kept = false;   // it lies in its parent's first branch that is not skipped
  bool closed = false;          // its «#endif» was found
  bool skips = false;           // a branch of it is known to be skipped
  std::uint32_t kept = 0;       // how many of its branches are not known to be skipped
  // It is the text's only conditional, of one branch not skipped, with nothing but comments
  // around it (as a whole-file include guard is): what lies in it is looked at as the top level.
  bool whole_text = false;
  std::uint64_t first_kept = UINT64_MAX;  // the directive of its first branch not skipped, if any
};

// Every conditional of a text outside the skipped branches, in the order of their «#if».
struct Conditionals {
  std::vector<Conditional> conditionals;
  std::vector<Branch> branches;  // all of their branches, in text order
};

// The conditionals of `text` as C or C++ read them (C++ has raw strings); none for the other
// languages, nor for a text without a directive that may open one.
Conditionals scan_conditionals(std::string_view text, SourceLanguage language);

// Which conditionals the tree misread: those whose directives are not all those of one conditional
// of the tree (a directive missing from the tree, taken into an error, a comment or a string, or
// read as one of another conditional). Those still open at the end of the text are read right.
std::vector<bool> misread_conditionals(const TSTree* tree, const Conditionals& conditionals);

// The text to parse again, and the conditionals in it that were changed.
struct SecondReading {
  std::string text;                  // with the stretches below made blanks
  std::vector<TextStretch> blanked;  // in order, disjoint
  // The conditionals changed, whole (from the line of the «#if» to the end of the «#endif» line;
  // the outermost ones, in order): nothing that lies wholly inside one is listed.
  std::vector<TextStretch> changed;
};

// The text with each conditional flagged in `read_again` (one flag a conditional, in their order)
// read as its first branch not skipped, and every skipped branch blanked, as above.
SecondReading read_as_taken(std::string_view text, const Conditionals& conditionals,
                            const std::vector<bool>& read_again);

// The text with every branch that the preprocessor is known to skip blanked (for a text whose first
// parse was stopped: nothing tells which were misread).
SecondReading skipped_blanked(std::string_view text, const Conditionals& conditionals);

// Which conditionals are to be read again: the misread ones that have a branch known to be skipped
// or more than one that is not (read again, one of them alone stands; one of a single branch not
// skipped reads the same either way), and that lie at the text's top level, in a conditional that
// is the whole text or is still open (these are not read again themselves), or in the kept branch
// of one read again. Those nested anywhere else are not looked at: nothing in a conditional the
// grammar read right is listed, and how the grammar read one it misread stands.
std::vector<bool> to_read_again(const Conditionals& conditionals, const std::vector<bool>& misread);

// `text` with every byte inside `stretches` but line feeds and carriage returns made a blank.
std::string blanked(std::string_view text, const std::vector<TextStretch>& stretches);

// `result` without the records (and their members) and imports that lie wholly inside one of
// `stretches` (sorted and disjoint).
void drop_inside(ExtractionResult& result, const std::vector<TextStretch>& stretches);

// Whether `again` holds every record of `first` (at any depth) that does not begin inside one of
// `changed` (sorted and disjoint): the same name at the same start; or a record of `again` that
// the record lies inside (what a misreading made of part of a construct is that construct's); or
// else a record of the same name elsewhere, at any depth (what a misreading lifted out of a class
// is a member again), each record of `again` standing for one of `first`. And every such import,
// by its text, unless it lies inside a record of `again`.
bool keeps(const ExtractionResult& again, const ExtractionResult& first, const std::vector<TextStretch>& changed);

}  // namespace kiv::ast
