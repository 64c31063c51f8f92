/*
 * Cuts tokens and named entities out of a text by the UTF-16 ranges an analyser returns. Each
 * operation applies its empty-text rule, then checks for a missing analyser, then asks its
 * question and passes any error on. The text is converted to UTF-16 once per call, ranges are cut
 * from those units, and the pieces go back to UTF-8.
 */
#include "kiv/nlp/nlp.hpp"

#include <algorithm>

#include "kiv/base/utf8.hpp"

namespace kiv::nlp {

namespace {

namespace utf8 = kiv::base::utf8;

std::u16string to_utf16(std::string_view text) {
  std::u16string units;
  // The byte count is an upper bound: no UTF-8 sequence yields more units than it has bytes.
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    // A decode of length 0 still advances by one byte, otherwise the loop would not end.
    i += d.length == 0 ? 1 : d.length;
    const char32_t c = d.code_point;
    // Code points past U+FFFF take a surrogate pair: for U+1F600 the remainder is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

std::string to_utf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A pair is joined only if the low half really follows; the bounds test comes before the read
    // of the next unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8::append(out, 0xFFFD);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

std::string cut(const std::u16string& units, Utf16Range range) {
  // The start is clamped first, so the subtraction below cannot wrap. With 10 units, {9, 10}
  // becomes one unit from 9; with 2 units, {5, 2} becomes an empty cut at 2.
  const std::size_t from = std::min(range.location, units.size());
  const std::size_t length = std::min(range.length, units.size() - from);
  return to_utf8(std::u16string_view(units).substr(from, length));
}

}  // namespace

std::string NlpError::display() const {
  switch (kind_) {
    case Kind::unsupported:
      return "nlp: unsupported on this platform";
    case Kind::invalid_input:
      return "nlp: invalid input: " + detail_;
    case Kind::no_result:
      return "nlp: framework returned no result";
    case Kind::backend:
      return "nlp: " + detail_;
  }
  return detail_;
}

// The match is exact and case-sensitive. The returned views refer to string literals, so they
// outlive the call.
std::optional<std::string_view> entity_kind(std::string_view tag) {
  if (tag == "PersonalName") return "personal_name";
  if (tag == "OrganizationName") return "organization_name";
  if (tag == "PlaceName") return "place_name";
  return std::nullopt;
}

std::string cut_utf16(std::string_view text, Utf16Range range) { return cut(to_utf16(text), range); }

NlpResult<std::vector<std::string>> tokenize_text(TextAnalyzer* analyzer, std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  if (analyzer == nullptr) return NlpError::unsupported();
  NlpResult<std::vector<Utf16Range>> ranges = analyzer->word_ranges(text);
  if (!ranges) return ranges.error();
  const std::u16string units = to_utf16(text);
  std::vector<std::string> tokens;
  for (const Utf16Range& range : ranges.value()) tokens.push_back(cut(units, range));
  return tokens;
}

NlpResult<std::optional<std::string>> identify_language(TextAnalyzer* analyzer, std::string_view text) {
  if (text.empty()) return NlpError::invalid_input("empty text");
  if (analyzer == nullptr) return NlpError::unsupported();
  return analyzer->dominant_language(text);
}

NlpResult<std::vector<NamedEntity>> extract_named_entities(TextAnalyzer* analyzer, std::string_view text) {
  if (text.empty()) return std::vector<NamedEntity>{};
  if (analyzer == nullptr) return NlpError::unsupported();
  NlpResult<TextAnalyzer::NameTags> answer = analyzer->name_tags(text);
  if (!answer) return answer.error();
  TextAnalyzer::NameTags tagged = std::move(answer).value();
  if (!tagged.ranges) return NlpError::no_result();
  const std::u16string units = to_utf16(text);
  std::vector<NamedEntity> entities;
  // Tags and ranges may differ in number; a surplus in either has no partner and is ignored.
  const std::size_t pairs = std::min(tagged.tags.size(), tagged.ranges->size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::optional<std::string_view> kind = entity_kind(tagged.tags[i]);
    if (!kind) continue;
    std::string words = cut(units, (*tagged.ranges)[i]);
    // Searching the UTF-8 input yields byte offsets directly, with no mapping from UTF-16
    // positions. A piece holding a U+FFFD from a split surrogate pair is normally not found and so
    // is skipped.
    const std::size_t start = text.find(words);
    if (start == std::string_view::npos) continue;
    // Computed before the push, which moves the words away.
    const std::size_t end = start + words.size();
    entities.push_back({std::move(words), std::string(*kind), start, end});
  }
  return entities;
}

}  // namespace kiv::nlp
