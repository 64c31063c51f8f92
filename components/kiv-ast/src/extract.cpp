#include "extract.hpp"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "grammars.hpp"
#include "languages/mod.hpp"
// The runtime's own UTF-8 decoder, so that counting the characters the lexer reads does not
// change how it reads them.
#include "unicode.h"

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

// One parse in progress: its text, the work done so far, and what stops it.
struct Parse {
  std::string_view source;
  std::optional<Clock::time_point> deadline;
  ParseWork work;
  std::uint64_t parsed = 0;  // how far into the text the parser has come (its furthest report)
  std::uint64_t read = 0;    // how far into the text the lexer has read
  std::uint64_t holding = 0; // bytes of the allocator's the parser holds now
  double peak_use = 0;       // the largest share of its allowance any count has reached
  bool stopped = false;      // the allowance or the deadline was passed: the parse gives no result

  bool should_stop() noexcept {
    if (stopped) return true;
    const ParseWork allowance = work_allowance(parsed, read);
    const double use = std::max({static_cast<double>(work.characters) / static_cast<double>(allowance.characters),
                                 static_cast<double>(work.steps) / static_cast<double>(allowance.steps),
                                 static_cast<double>(work.allocated) / static_cast<double>(allowance.allocated),
                                 static_cast<double>(work.held) / static_cast<double>(allowance.held)});
    peak_use = std::max(peak_use, use);
    stopped = exceeds(work, allowance);
    return stopped;
  }
};

// The parse running on this thread. The lexer's decoder and the allocator are called without a
// payload, so they find the parse to count into here.
thread_local Parse* t_parse = nullptr;

class CurrentParse {
 public:
  explicit CurrentParse(Parse& parse) noexcept : outer_(t_parse) { t_parse = &parse; }
  ~CurrentParse() { t_parse = outer_; }
  CurrentParse(const CurrentParse&) = delete;
  CurrentParse& operator=(const CurrentParse&) = delete;

 private:
  Parse* outer_;
};

// The lexer is handed the text in pieces of at most this many bytes, so that a parse past its
// allowance stops within one piece even while the lexer is scanning far ahead inside one token.
constexpr std::uint32_t kPieceBytes = 64 * 1024;

// Asked for the bytes at an offset: the text from there, one piece at most; nothing at the end,
// and nothing once the parse is to stop (the lexer then reads as if the text ended there).
const char* read_source(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  auto* parse = static_cast<Parse*>(payload);
  if (byte_index >= parse->source.size() || parse->should_stop()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(std::min<std::size_t>(parse->source.size() - byte_index, kPieceBytes));
  return parse->source.data() + byte_index;
}

// The lexer's decoder: one character of UTF-8, counted.
std::uint32_t decode_counted(const std::uint8_t* text, std::uint32_t length, std::int32_t* code_point) {
  if (length == 0) {  // a piece refused after the parse was stopped
    *code_point = 0;
    return 0;
  }
  if (Parse* parse = t_parse) {
    ++parse->work.characters;
    // The pieces handed to the lexer are parts of the text itself.
    const auto end = static_cast<std::uint64_t>(reinterpret_cast<const char*>(text) - parse->source.data()) + 1;
    if (end > parse->read) parse->read = end;
  }
  return ts_decode_utf8(text, length, code_point);
}

// Called by the parser every hundred steps; true stops the parse.
bool report_progress(TSParseState* state) {
  auto* parse = static_cast<Parse*>(state->payload);
  ++parse->work.steps;
  if (state->current_byte_offset > parse->parsed) parse->parsed = state->current_byte_offset;
  if (parse->deadline && Clock::now() > *parse->deadline) parse->stopped = true;
  return parse->should_stop();
}

// The runtime's allocator, counting what the parse running on this thread asks for and holds.
// Like the runtime's own, it ends the process when memory is exhausted (the runtime never checks).
std::size_t usable_size(void* memory) noexcept {
#if defined(__APPLE__)
  return memory ? malloc_size(memory) : 0;
#else
  return malloc_usable_size(memory);
#endif
}
void* allocated_or_abort(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr && bytes != 0) {
    std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
    std::abort();
  }
  return memory;
}
// `bytes` asked for, `gained` now held and `given_back` no longer held by the parse.
void count_allocation(std::size_t bytes, std::size_t gained, std::size_t given_back) noexcept {
  Parse* parse = t_parse;
  if (parse == nullptr) return;
  parse->work.allocated += bytes;
  // Memory the runtime took before the parse began (none of its own) may come back during it.
  parse->holding -= std::min(parse->holding, given_back);
  parse->holding += gained;
  parse->work.held = std::max(parse->work.held, parse->holding);
}
void* counted_malloc(std::size_t bytes) {
  void* memory = allocated_or_abort(std::malloc(bytes), bytes);
  count_allocation(bytes, usable_size(memory), 0);
  return memory;
}
void* counted_calloc(std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) bytes = std::numeric_limits<std::size_t>::max();
  void* memory = allocated_or_abort(std::calloc(count, size), bytes);
  count_allocation(bytes, usable_size(memory), 0);
  return memory;
}
void* counted_realloc(void* memory, std::size_t bytes) {
  const std::size_t before = usable_size(memory);
  void* moved = allocated_or_abort(std::realloc(memory, bytes), bytes);
  count_allocation(bytes, usable_size(moved), before);
  return moved;
}
void counted_free(void* memory) {
  count_allocation(0, 0, usable_size(memory));
  std::free(memory);
}

// The runtime's allocator is one for the process; it is replaced once, before this component's
// first parser. Memory the runtime took from the allocator before (nothing of this component's)
// is freed by the same `free`.
void count_parser_allocations() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(counted_malloc, counted_calloc, counted_realloc, counted_free); });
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

ParseWork work_allowance(std::uint64_t parsed, std::uint64_t read) noexcept {
  // Offsets are below 2^32 (the parser's limit), so none of these products overflows.
  ParseWork allowance;
  allowance.characters = (std::uint64_t{32} << 20) + 256 * parsed + read;
  allowance.steps = 1024 + parsed / 4;
  allowance.allocated = (std::uint64_t{16} << 20) + 8192 * parsed;
  // Memory is also bounded whatever the text: a valid text of 50 MB holds one to two GiB.
  allowance.held = std::min((std::uint64_t{64} << 20) + 512 * parsed, std::uint64_t{4} << 30);
  return allowance;
}

std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<Clock::time_point> deadline, ParseAccount* account) {
  if (account != nullptr) *account = {};
  if (grammar == nullptr) return std::nullopt;
  const std::unique_ptr<const TSLanguage, GrammarDelete> grammar_handle(grammar);
  // The parser counts bytes in 32 bits: a longer text cannot be parsed whole.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  count_parser_allocations();

  Parse parse{source, deadline};
  std::unique_ptr<TSParser, ParserDelete> parser;
  std::unique_ptr<TSTree, TreeDelete> tree;
  {
    const CurrentParse current(parse);
    parser.reset(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
    TSInput input{};
    input.payload = &parse;
    input.read = read_source;
    input.encoding = TSInputEncodingCustom;
    input.decode = decode_counted;
    TSParseOptions options{};
    options.payload = &parse;
    options.progress_callback = report_progress;
    tree.reset(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  }
  if (account != nullptr) *account = ParseAccount{parse.work, parse.parsed, parse.read, parse.peak_use};
  // A parse stopped while the lexer was refused the rest of the text may still have finished,
  // with a tree of the text up to there: that is no answer either.
  if (!tree || parse.stopped) return std::nullopt;

  languages::Extracted lists = languages::extract_symbols_for_language(language, tree.get(), source);
  ExtractionResult result{std::move(lists.symbols), std::move(lists.imports), language};
  tree.reset();
  parser.reset();
  return result;
}

std::optional<ExtractionResult> extract_symbols(std::string_view source, SourceLanguage language,
                                                const ParseLimits& limits) {
  if (source.size() > limits.max_bytes) return std::nullopt;
  std::optional<Clock::time_point> deadline;
  if (limits.time_budget != Clock::duration::max()) {
    const Clock::time_point now = Clock::now();
    deadline = limits.time_budget >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limits.time_budget;
  }
  return extract_with_grammar(grammar_of(language), source, language, deadline);
}

}  // namespace kiv::ast
