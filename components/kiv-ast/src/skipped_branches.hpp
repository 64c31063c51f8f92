// The branches of a C or C++ text that its preprocessor is known to skip, which of them the
// grammar misread, and the text the parser reads again with those blanked.
//
// The grammars of C and C++ read the lines of every conditional branch as code, those of a
// «#if 0» block too. A block of notes, sentences or strings there makes the parser's error
// recovery take the block's «#endif» and the declarations after it into one broken stretch. So a
// C or C++ text is parsed as written, and when that tree shows a skipped branch misread (its
// directives not read as those of one branch: taken into an error, or into a comment or string
// opened in the branch), the text is parsed again with those branches' lines made blanks, line ends kept (every offset, row and
// column stays), their directives left as they are: each then reads as an empty branch. The
// second parse's records are the answer when they hold every record of the first that lies
// outside the conditionals that have a skipped branch (the same kind and name at the same place,
// members included) and more besides, or when the first parse was stopped; otherwise the first
// parse's are. (Nothing inside a conditional is listed when the grammar reads it right: what the
// first parse lists from inside one, from a skipped branch or from the live branch beside it, is
// the misreading's.) So a text whose skipped branches the grammar reads as code gives the same
// answer as before, and blanking only ever adds what the misreading lost (what the misreading
// listed from inside those conditionals stays unless the blanked text lists more outside them).
// The extractors take every text from the source as written.
//
// A branch is known to be skipped when its condition is plainly zero, or when an earlier branch of
// its conditional is plainly taken: «#if 0» up to its «#elif», «#else» or «#endif»; an «#elif 0»;
// every «#elif» and «#else» after a «#if 1» or an «#elif 1». Plainly zero is a number of decimal
// digits that are all «0», plainly taken one of other decimal digits, either in as many
// parentheses as wanted, with blanks and comments around («# if (0) /* off */»). Anything else is
// not known (a name, «defined(X)», «0L», «false», «0 && X», «#ifdef», «#ifndef», «#elifdef»):
// such a branch is read as it is.
//
// Directives are found as the preprocessor finds them: a line (backslash-newlines joined) whose
// first token is «#», then blanks and the directive's name; in the live text, comments, strings,
// character literals (with C++'s and C's digit separators read as part of their number) and C++'s
// raw strings are passed over whole, so a «#if 0» inside one of them is no directive, and a
// comment before the «#» is blank. Inside a skipped branch only directive lines count, each a line
// whose first character other than blanks is «#»: the other lines are not read at all, so a quote,
// an apostrophe or a comment opener there opens nothing. The conditionals nested inside a skipped
// branch are counted to find its end, and blanked with it. A branch still open at the end of the
// text (its «#endif» missing) is left as the grammar reads it.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast {

// The lines of one skipped branch, in bytes: from `begin` (the start of the line after the
// directive that opens the branch) up to `end` (exclusive: the start of the line of the directive
// that ends it); `opening` and `closing` are where those two directives' «#» stand.
struct TextStretch {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t opening = 0;
  std::uint64_t closing = 0;
  friend bool operator==(const TextStretch&, const TextStretch&) = default;
};

// What a text's conditionals skip.
struct SkippedBranches {
  std::vector<TextStretch> branches;  // every skipped branch, in order
  // Each conditional that has a skipped branch, whole: from the line of its «#if» to the end of
  // its «#endif» line (or the text's end), in order, those that overlap merged (`opening` and
  // `closing` unused). Nothing inside them is listed when the grammar reads them right.
  std::vector<TextStretch> conditionals;
};

// The branches that the preprocessor is known to skip, as C or C++ read them (C++ has raw strings);
// none for the other languages.
SkippedBranches skipped_branches(std::string_view text, SourceLanguage language);

// The branches of `branches` that the tree misread: those not read as one branch of their
// conditional, from the directive that opens it to the one that ends it (either directive missing
// from the tree, taken into an error or into a comment or string, or the two in different
// conditionals). Inside a branch so read, an error stays there: it cannot take what lies around it.
std::vector<TextStretch> misread_branches(const TSTree* tree, const std::vector<TextStretch>& branches);

// `text` with every byte inside `stretches` but line feeds and carriage returns made a blank.
std::string blanked(std::string_view text, const std::vector<TextStretch>& stretches);

// Whether `more` holds every record of `base` that does not begin inside one of `conditionals`
// (the same kind and name beginning at the same byte, and so each of its members that do not
// either; the same text of each import beginning at the same byte) and at least one record more
// that does not begin inside them either.
bool adds_to(const ExtractionResult& more, const ExtractionResult& base, const std::vector<TextStretch>& conditionals);

}  // namespace kiv::ast
