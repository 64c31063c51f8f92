// Natural-language services: word tokens, the dominant language and the named entities of a text.
//
// The analysis itself belongs to the platform and is reached through `TextAnalyzer`, which sees
// the text as the platform's string type does: ranges are counted in UTF-16 code units of the
// text. This file holds what is ours: the empty-text rules, cutting tokens and entities out of the
// text by those ranges, the tag table, and the byte range of an entity (the first occurrence of
// its text in the input, so a name that occurs twice carries the first range both times; an
// entity whose text does not occur, e.g. after a change of normalisation, is dropped).
//
// `platform_text_analyzer()` is the analyser of this build, or nothing where the platform has
// none: on macOS the NaturalLanguage helper (helper_analyzer.hpp), compiled on first use; on
// other platforms none, so every operation, after its empty-text rule, fails with Unsupported
// ("nlp: unsupported on this platform"). An analyser that cannot answer (the helper cannot be
// built or run, or its answer cannot be read) fails with Backend ("nlp: {detail}").
//
// The operations keep no state; they block the calling thread for the analyser's work and may
// run on any thread. An analyser must be safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"

namespace kiv::nlp {

struct NamedEntity {
  std::string text;  // as it appears in the input
  std::string kind;  // "personal_name", "organization_name" or "place_name"
  std::uint64_t start = 0;  // byte offsets into the UTF-8 input, end exclusive
  std::uint64_t end = 0;
  bool operator==(const NamedEntity&) const = default;
};

class NlpError {
 public:
  enum class Kind { unsupported, invalid_input, no_result, backend };
  static NlpError unsupported() { return {Kind::unsupported, {}}; }
  static NlpError invalid_input(std::string detail) { return {Kind::invalid_input, std::move(detail)}; }
  static NlpError no_result() { return {Kind::no_result, {}}; }
  static NlpError backend(std::string detail) { return {Kind::backend, std::move(detail)}; }
  Kind kind() const noexcept { return kind_; }
  // "nlp: unsupported on this platform", "nlp: invalid input: {}", "nlp: framework returned no
  // result", "nlp: {}" (backend).
  std::string display() const;
  bool operator==(const NlpError&) const = default;

 private:
  NlpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using NlpResult = base::Expected<T, NlpError>;

// A range of UTF-16 code units of the text.
struct Utf16Range {
  std::size_t location = 0;
  std::size_t length = 0;
  bool operator==(const Utf16Range&) const = default;
};

// What the platform answers for a text; each question may fail (Backend) when the platform's
// analysis cannot be reached.
class TextAnalyzer {
 public:
  virtual ~TextAnalyzer() = default;
  // The ranges of the word tokens, in order (punctuation and white space are not words).
  virtual NlpResult<std::vector<Utf16Range>> word_ranges(std::string_view text) = 0;
  // The dominant language's code ("en", "zh-Hans"), or none when no language is recognised.
  virtual NlpResult<std::optional<std::string>> dominant_language(std::string_view text) = 0;
  // The name-type tags of the text's words (names joined), side by side with their ranges; no
  // ranges when the platform gave none. A word without a tag has the empty tag.
  struct NameTags {
    std::vector<std::string> tags;
    std::optional<std::vector<Utf16Range>> ranges;
  };
  virtual NlpResult<NameTags> name_tags(std::string_view text) = 0;
};

// The analyser of this build, or nullptr where the platform has none.
TextAnalyzer* platform_text_analyzer();

// "PersonalName" -> "personal_name", "OrganizationName" -> "organization_name",
// "PlaceName" -> "place_name"; none for every other tag.
std::optional<std::string_view> entity_kind(std::string_view tag);

// The UTF-8 text of `range` of the text's UTF-16 form: a range past the end is cut at the end,
// a surrogate left alone by the cut becomes U+FFFD.
std::string cut_utf16(std::string_view text, Utf16Range range);

// With an analyser (nullptr: Unsupported after the empty-text rule).
NlpResult<std::vector<std::string>> tokenize_text(TextAnalyzer* analyzer, std::string_view text);
NlpResult<std::optional<std::string>> identify_language(TextAnalyzer* analyzer, std::string_view text);
NlpResult<std::vector<NamedEntity>> extract_named_entities(TextAnalyzer* analyzer, std::string_view text);

// With the platform's analyser. The empty text: tokens and entities are empty lists, the language
// is InvalidInput "empty text"; the analyser is not asked.
inline NlpResult<std::vector<std::string>> tokenize_text(std::string_view text) {
  return tokenize_text(platform_text_analyzer(), text);
}
inline NlpResult<std::optional<std::string>> identify_language(std::string_view text) {
  return identify_language(platform_text_analyzer(), text);
}
inline NlpResult<std::vector<NamedEntity>> extract_named_entities(std::string_view text) {
  return extract_named_entities(platform_text_analyzer(), text);
}

}  // namespace kiv::nlp
