// Symbol extraction over arbitrary bytes in the five languages the prompt classifier tries: the
// first byte picks the language, the rest is the source. Nothing may crash, and every span must
// lie inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto language = static_cast<kiv::ast::SourceLanguage>(data[0] % 5);
  const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto result = kiv::ast::extract_symbols(source, language);
  if (!result) return 0;  // no tree: allowed
  check_symbols(result->symbols, source.size());
  for (const kiv::ast::ImportRecord& import : result->imports) check_span(import.span, source.size());
  return 0;
}
