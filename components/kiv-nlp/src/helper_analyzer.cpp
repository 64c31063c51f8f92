/*
 * Turns the helper program's JSON answers into the results a TextAnalyzer returns. Each
 * HelperTextAnalyzer method passes its command word and the text to the runner, returns the
 * runner's error unchanged if the run failed, and otherwise gives the output to the matching read
 * function. Those functions parse into the small structs of helper_answer and then move the wanted
 * members out.
 */
#include "kiv/nlp/helper_analyzer.hpp"

#include "kiv/json/record.hpp"

namespace kiv::nlp {

// A range is written [location, length].
KIV_JSON_DECLARE(Utf16Range);
// Field order is the order within the pair: [7,5] is location 7 and length 5. Swapping the fields
// would swap the numbers without any error.
KIV_JSON_DEFINE(Utf16Range, "Utf16Range", field("location", &Utf16Range::location),
                field("length", &Utf16Range::length));

// The helper's answers, as read.
namespace helper_answer {

struct Tokens {
  std::vector<Utf16Range> ranges;
};
struct Language {
  // A null language is a valid answer and reads as an empty optional.
  std::optional<std::string> language;
};
struct Entities {
  // Single tags may be null as well as the whole range list, so the two optionals sit at different
  // levels.
  std::vector<std::optional<std::string>> tags;
  std::optional<std::vector<Utf16Range>> ranges;
};

KIV_JSON_DECLARE(Tokens);
KIV_JSON_DECLARE(Language);
KIV_JSON_DECLARE(Entities);
KIV_JSON_DEFINE(Tokens, "Tokens", field("ranges", &Tokens::ranges));
KIV_JSON_DEFINE(Language, "Language", field("language", &Language::language));
KIV_JSON_DEFINE(Entities, "Entities", field("tags", &Entities::tags), field("ranges", &Entities::ranges));

}  // namespace helper_answer

namespace {

// The reader reports bad input by throwing json::Error; this is where it becomes an NlpError, so
// callers of the read functions see a result and not that exception.
template <class T>
NlpResult<T> read_answer(std::string_view answer) {
  try {
    return json::read<T>(answer);
  } catch (const json::Error& e) {
    return NlpError::backend(std::string("naturallanguage answer: ") + e.what());
  }
}

}  // namespace

NlpResult<std::vector<Utf16Range>> read_token_answer(std::string_view answer) {
  NlpResult<helper_answer::Tokens> read = read_answer<helper_answer::Tokens>(answer);
  if (!read) return read.error();
  return std::move(std::move(read).value().ranges);
}

NlpResult<std::optional<std::string>> read_language_answer(std::string_view answer) {
  NlpResult<helper_answer::Language> read = read_answer<helper_answer::Language>(answer);
  if (!read) return read.error();
  return std::move(std::move(read).value().language);
}

NlpResult<TextAnalyzer::NameTags> read_entities_answer(std::string_view answer) {
  NlpResult<helper_answer::Entities> read = read_answer<helper_answer::Entities>(answer);
  if (!read) return read.error();
  helper_answer::Entities entities = std::move(read).value();
  TextAnalyzer::NameTags out;
  out.tags.reserve(entities.tags.size());
  // A null tag becomes an empty string instead of being skipped, because tags and ranges are
  // matched by index: [null,"PlaceName"] must keep "PlaceName" at position 1.
  for (std::optional<std::string>& tag : entities.tags) out.tags.push_back(std::move(tag).value_or(""));
  // Null ranges stay distinct from an empty list; extract_named_entities reports the former as
  // no_result.
  out.ranges = std::move(entities.ranges);
  return out;
}

NlpResult<std::vector<Utf16Range>> HelperTextAnalyzer::word_ranges(std::string_view text) {
  NlpResult<std::string> answer = run_("tokenize", text);
  if (!answer) return answer.error();
  return read_token_answer(answer.value());
}

NlpResult<std::optional<std::string>> HelperTextAnalyzer::dominant_language(std::string_view text) {
  NlpResult<std::string> answer = run_("language", text);
  if (!answer) return answer.error();
  return read_language_answer(answer.value());
}

NlpResult<TextAnalyzer::NameTags> HelperTextAnalyzer::name_tags(std::string_view text) {
  NlpResult<std::string> answer = run_("entities", text);
  if (!answer) return answer.error();
  return read_entities_answer(answer.value());
}

}  // namespace kiv::nlp
