// Text analysis for retrieval: the word-level functions lexical matching is made of.
//
//   strip_word_suffix    a light English stemmer ("parsed" and "parses" both give "pars");
//   topic_synonyms       the words of the fixed topic groups a word belongs to;
//   prose_terms          lower-cased pieces split at white space and , - . / : _;
//   word_tokens          pieces split at white space and ASCII punctuation, as they stand;
//   detect_content_kind  structured data, code of nine languages, other code, or prose;
//   extract_keywords     the keyword set of a text by the code or prose rules of its kind.
//
// Texts are UTF-8; ill-formed bytes are read as U+FFFD (kiv::base::utf8::lossy), never an error.
// Lengths are in bytes. Lower-casing is the full Unicode mapping (kiv::base::utf8::to_lower);
// white space is the Unicode White_Space property; letters and digits are the characters with
// the Alphabetic property or a numeric general category (Nd, Nl, No), read from ICU.
//
// All functions are pure and thread-safe, keep no state and cannot fail. Sets are hash sets; their
// iteration order carries no meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kiv::memgine {

// The one-byte classification of a node's content. 0 to 9 are code kinds; every value above 9
// counts as prose for keyword extraction. 11 is not assigned.
enum class ContentKind : std::uint8_t {
  Rust = 0,
  Python = 1,
  JavaScript = 2,
  TypeScript = 3,
  Go = 4,
  Java = 5,
  Cpp = 6,
  Shell = 7,
  Sql = 8,
  OtherCode = 9,
  Prose = 10,
  StructuredData = 12,
};

// Letters (Alphabetic) and digits (Nd, Nl, No) of any script.
bool is_letter_or_digit(char32_t c);
// Letters (Alphabetic) of any script.
bool is_letter(char32_t c);

constexpr bool is_code_kind(ContentKind kind) noexcept { return static_cast<std::uint8_t>(kind) <= 9; }

using TermSet = std::unordered_set<std::string>;

// The stem of a word: lower-cased, then the first of 21 suffixes that leaves at least 3 bytes is
// cut ("Configuration" -> "configur"); else one final "s" that is not part of "ss" ("tests" ->
// "test"). Words shorter than 4 bytes come back lower-cased only.
std::string strip_word_suffix(std::string_view word);

// Every word of every topic group that holds the lower-cased word itself, or a word with the same
// stem; spelled as in the groups. Empty when the word is in no group.
TermSet topic_synonyms(std::string_view word);

// The set of the lower-cased, non-empty pieces of `text` split at white space and at each of
// , - . / : _ (no minimum length, no stop words).
TermSet prose_terms(std::string_view text);

// The set of the non-empty pieces of `text` split at white space and every ASCII punctuation
// character, unchanged (punctuation outside ASCII stays inside the pieces).
TermSet word_tokens(std::string_view text);

// The classification of `text`: JSON- or YAML-like text, or mostly key-value lines, is structured
// data; then language markers, then generic code markers; everything else is prose.
ContentKind detect_content_kind(std::string_view text);

// The keyword set of `text` by the rules of `kind`: prose kinds give `prose_terms`; code kinds give
// the lower-cased maximal runs of letters and digits of at least 2 bytes that are neither common
// code keywords nor keywords of the kind's language.
TermSet extract_keywords(std::string_view text, ContentKind kind);

}  // namespace kiv::memgine
