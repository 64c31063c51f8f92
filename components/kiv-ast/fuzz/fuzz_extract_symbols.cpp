// Symbol extraction over arbitrary bytes in the five languages the prompt classifier tries. The
// first byte picks the language (its value modulo 5) and, with the rest of its value, one count of
// the parse's work and a share in tenths; the other bytes are the source. Nothing may crash, and
// every span must lie inside the text.
//
// The text is parsed with its usual allowances, and then, when the first byte asks for it, again
// with the chosen count capped at that share of what the first parse did (the allowances lowered,
// as the tests lower them): short texts never come near their allowances, and this way the second
// parse is stopped partway, wherever the parser then is, inside the lexer, between steps or inside
// an allocation, so that the sanitizers see what a stopped parse leaves behind. A parse that is
// stopped gives nothing; one that is not gives what the first gave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "extract.hpp"
#include "grammars.hpp"
#include "kiv/ast/symbols.hpp"

namespace {

void check_span(const kiv::ast::SourceSpan& span, std::size_t size) {
  if (span.start_byte > span.end_byte || span.end_byte > size) std::abort();
}

void check_symbols(const std::vector<kiv::ast::CodeSymbol>& symbols, std::size_t size) {
  for (const kiv::ast::CodeSymbol& symbol : symbols) {
    check_span(symbol.span, size);
    check_symbols(symbol.children, size);
  }
}

// The same symbols and imports at the same places.
bool same_answer(const std::vector<kiv::ast::CodeSymbol>& a, const std::vector<kiv::ast::CodeSymbol>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].kind != b[i].kind || a[i].span != b[i].span) return false;
    if (!same_answer(a[i].children, b[i].children)) return false;
  }
  return true;
}
bool same_answer(const kiv::ast::ExtractionResult& a, const kiv::ast::ExtractionResult& b) {
  if (!same_answer(a.symbols, b.symbols) || a.imports.size() != b.imports.size()) return false;
  for (std::size_t i = 0; i < a.imports.size(); ++i)
    if (a.imports[i].text != b.imports[i].text || a.imports[i].span != b.imports[i].span) return false;
  return true;
}

// `caps` with the count numbered `count` (in the order of ParseWork's fields) at `tenths` tenths
// of that count in `done`.
kiv::ast::ParseWork capped(const kiv::ast::ParseWork& done, unsigned count, unsigned tenths) {
  kiv::ast::ParseWork caps = kiv::ast::kNoCaps;
  std::uint64_t kiv::ast::ParseWork::*const fields[] = {
      &kiv::ast::ParseWork::characters, &kiv::ast::ParseWork::steps, &kiv::ast::ParseWork::allocated,
      &kiv::ast::ParseWork::held, &kiv::ast::ParseWork::scans};
  caps.*fields[count] = done.*fields[count] / 10 * tenths;
  return caps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kiv::ast::Counting;
  if (size == 0) return 0;
  const auto language = static_cast<kiv::ast::SourceLanguage>(data[0] % 5);
  const unsigned lowering = data[0] / 5;  // 0: the usual allowances only; 1 to 51: count and share
  const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);
  const TSLanguage* grammar = kiv::ast::grammar_of(language);
  kiv::ast::ParseAccount account;
  const auto result = kiv::ast::extract_with_grammar(grammar, source, language, std::nullopt, &account);
  if (result.has_value() == account.stopped && grammar != nullptr) std::abort();
  if (result) {
    check_symbols(result->symbols, source.size());
    for (const kiv::ast::ImportRecord& import : result->imports) check_span(import.span, source.size());
  }
  if (lowering == 0 || !result) return 0;

  kiv::ast::ParseAccount lowered_account;
  const auto lowered =
      kiv::ast::extract_with_grammar(kiv::ast::grammar_of(language), source, language, std::nullopt, &lowered_account,
                                     Counting::On, capped(account.work, (lowering - 1) % 5, (lowering - 1) / 5));
  if (lowered_account.stopped) {
    if (lowered) std::abort();  // never a part of the answer
  } else if (!lowered || !same_answer(*lowered, *result)) {
    std::abort();
  }
  return 0;
}
