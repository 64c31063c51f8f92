// The text analyser over a helper program: each question is one run of the helper with a command
// word and the text on its standard input, answered by one JSON object with ranges in UTF-16
// code units ([location, length] pairs):
//   "tokenize"  {"ranges": [[l, n], ...]}
//   "language"  {"language": "en" | null}
//   "entities"  {"tags": ["PersonalName" | ... | null, ...], "ranges": [[l, n], ...] | null}
// On macOS the helper is kiv-integrations' NaturalLanguage helper, compiled on first use; the
// runner is given to the analyser, so the answers can be read anywhere.
//
// A failed run is the runner's NlpError; an answer that is not such an object fails with Backend
// "naturallanguage answer: {reader's message}". Unknown members are ignored. Thread-safe when the
// runner is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/nlp/nlp.hpp"

namespace kiv::nlp {

// Runs the helper once: the command word, the text for its standard input; its standard output.
using HelperRunner = std::function<NlpResult<std::string>(std::string_view command, std::string_view text)>;

// The three answers read on their own.
NlpResult<std::vector<Utf16Range>> read_token_answer(std::string_view answer);
NlpResult<std::optional<std::string>> read_language_answer(std::string_view answer);
NlpResult<TextAnalyzer::NameTags> read_entities_answer(std::string_view answer);

class HelperTextAnalyzer final : public TextAnalyzer {
 public:
  explicit HelperTextAnalyzer(HelperRunner run) : run_(std::move(run)) {}
  NlpResult<std::vector<Utf16Range>> word_ranges(std::string_view text) override;
  NlpResult<std::optional<std::string>> dominant_language(std::string_view text) override;
  NlpResult<NameTags> name_tags(std::string_view text) override;

 private:
  HelperRunner run_;
};

}  // namespace kiv::nlp
