#include "extract.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include "grammars.hpp"
#include "languages/mod.hpp"

namespace kiv::ast {
namespace {

using Clock = std::chrono::steady_clock;

struct ParserDelete {
  void operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }
};
struct TreeDelete {
  void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
};
struct GrammarDelete {
  void operator()(const TSLanguage* grammar) const noexcept { ts_language_delete(grammar); }
};

// Asked for the bytes at an offset: the rest of the text from there, or nothing at the end.
const char* read_source(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  const auto* source = static_cast<const std::string_view*>(payload);
  if (byte_index >= source->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(source->size() - byte_index);
  return source->data() + byte_index;
}

// Called by the parser every few hundred steps; true stops the parse.
bool past_deadline(TSParseState* state) {
  return Clock::now() > *static_cast<const Clock::time_point*>(state->payload);
}

}  // namespace

std::string_view source_language_name(SourceLanguage language) noexcept {
  switch (language) {
#define KIV_AST_LANGUAGE(language, name, grammar, sources, extractor) \
  case SourceLanguage::language: return name;
#include "kiv/ast/languages.def"
#undef KIV_AST_LANGUAGE
  }
  return "?";
}

std::string_view symbol_kind_name(SymbolKind kind) noexcept {
  switch (kind) {
    case SymbolKind::Function: return "Function";
    case SymbolKind::Method: return "Method";
    case SymbolKind::Struct: return "Struct";
    case SymbolKind::Class: return "Class";
    case SymbolKind::Enum: return "Enum";
    case SymbolKind::Trait: return "Trait";
    case SymbolKind::Interface: return "Interface";
    case SymbolKind::Variable: return "Variable";
    case SymbolKind::Module: return "Module";
    case SymbolKind::TypeAlias: return "TypeAlias";
    case SymbolKind::Impl: return "Impl";
  }
  return "?";
}

std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<Clock::time_point> deadline) {
  if (grammar == nullptr) return std::nullopt;
  const std::unique_ptr<const TSLanguage, GrammarDelete> grammar_handle(grammar);
  // The parser counts bytes in 32 bits: a longer text cannot be parsed whole.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::unique_ptr<TSParser, ParserDelete> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) return std::nullopt;

  TSInput input{};
  input.payload = &source;
  input.read = read_source;
  input.encoding = TSInputEncodingUTF8;
  TSParseOptions options{};
  if (deadline) {
    options.payload = &*deadline;
    options.progress_callback = past_deadline;
  }
  std::unique_ptr<TSTree, TreeDelete> tree(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  if (!tree) return std::nullopt;

  languages::Extracted lists = languages::extract_symbols_for_language(language, tree.get(), source);
  ExtractionResult result{std::move(lists.symbols), std::move(lists.imports), language};
  tree.reset();
  parser.reset();
  return result;
}

std::optional<ExtractionResult> extract_symbols(std::string_view source, SourceLanguage language,
                                                const ParseLimits& limits) {
  if (source.size() > limits.max_bytes) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      limits.budget >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limits.budget;
  return extract_with_grammar(grammar_of(language), source, language, deadline);
}

}  // namespace kiv::ast
