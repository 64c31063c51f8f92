// The analyser of this build: the NaturalLanguage helper on macOS, none elsewhere.
#include "kiv/nlp/nlp.hpp"

#ifdef __APPLE__
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/nlp/helper_analyzer.hpp"
#endif

namespace kiv::nlp {

#ifdef __APPLE__

TextAnalyzer* platform_text_analyzer() {
  // One run of the helper per question; its failure keeps the helper's own text.
  static HelperTextAnalyzer analyzer([](std::string_view command, std::string_view text) -> NlpResult<std::string> {
    integrations::IntegrationResult<std::string> out = integrations::run_helper(
        integrations::nlp_helper(), {std::string(command)}, nullptr, std::string(text));
    if (!out) return NlpError::backend(out.error().detail);
    return std::move(out).value();
  });
  return &analyzer;
}

#else

TextAnalyzer* platform_text_analyzer() { return nullptr; }

#endif

}  // namespace kiv::nlp
