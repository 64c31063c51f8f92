#include "kiv/inference/routing/symbol_probe.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#if KIV_HAVE_SYMBOL_EXTRACTOR
#include "kiv/ast/symbols.hpp"
#endif

namespace kiv::inference {
namespace {

std::optional<unsigned long long> positive_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  unsigned long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

#if KIV_HAVE_SYMBOL_EXTRACTOR
// The classifier's languages carry the extractor's language numbers (the rows of kiv-ast's
// languages.def).
constexpr bool same_number(SourceLanguage ours, ast::SourceLanguage theirs) {
  return static_cast<std::uint8_t>(ours) == static_cast<std::uint8_t>(theirs);
}
static_assert(same_number(SourceLanguage::Rust, ast::SourceLanguage::Rust) &&
                  same_number(SourceLanguage::Python, ast::SourceLanguage::Python) &&
                  same_number(SourceLanguage::TypeScript, ast::SourceLanguage::TypeScript) &&
                  same_number(SourceLanguage::JavaScript, ast::SourceLanguage::JavaScript) &&
                  same_number(SourceLanguage::Go, ast::SourceLanguage::Go),
              "the classifier's languages must keep kiv-ast's numbers");

class ExtractorSymbolProbe final : public SymbolProbe {
 public:
  explicit ExtractorSymbolProbe(SymbolProbeLimits limits) : limits_{limits.max_bytes, limits.parse_budget} {}

  bool yields_symbol(std::string_view text, SourceLanguage language) const override {
    const auto ast_language = static_cast<ast::SourceLanguage>(static_cast<std::uint8_t>(language));
    const std::optional<ast::ExtractionResult> result = ast::extract_symbols(text, ast_language, limits_);
    return result && !result->symbols.empty();
  }

 private:
  ast::ParseLimits limits_;
};
#endif

}  // namespace

SymbolProbeLimits SymbolProbeLimits::from_environment() {
  SymbolProbeLimits limits;
  if (const auto bytes = positive_setting("KIV_SYMBOL_PROBE_MAX_BYTES")) limits.max_bytes = *bytes;
  if (const auto ms = positive_setting("KIV_SYMBOL_PROBE_BUDGET_MS")) {
    constexpr unsigned long long kDay = 24ULL * 3600 * 1000;  // no parse needs longer
    limits.parse_budget = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms < kDay ? *ms : kDay));
  }
  return limits;
}

bool symbol_probe_available() noexcept { return KIV_HAVE_SYMBOL_EXTRACTOR != 0; }

std::shared_ptr<const SymbolProbe> make_symbol_probe([[maybe_unused]] SymbolProbeLimits limits) {
#if KIV_HAVE_SYMBOL_EXTRACTOR
  return std::make_shared<const ExtractorSymbolProbe>(limits);
#else
  return nullptr;
#endif
}

}  // namespace kiv::inference
