#include "extract.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conditionals.hpp"
#include "grammars.hpp"
#include "languages/mod.hpp"

// The parser's work on its table and its nodes so far on this thread (cmake/tree_sitter_runtime.c).
extern "C" std::uint64_t kiv_tree_sitter_scans(void);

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

// Every block of the parser's starts with this header: the size asked for (the counts depend on
// it alone) and, for a block taken during a parse, its place in the ring of the blocks that parse
// holds, so that a parse stopped inside the parser's work can give all of them back at once. It
// keeps malloc's alignment, so that what follows it is aligned for any type, as the runtime and
// the scanners may expect of their allocator.
struct alignas(std::max_align_t) Block {
  Block* previous = nullptr;  // null for a block taken outside a parse
  Block* next = nullptr;
  std::size_t bytes = 0;
};
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);

// One parse in progress: the work done so far, what stops it, and the blocks it holds.
struct Parse {
  Parse(std::string_view text, std::optional<Clock::time_point> until, std::uint64_t recovery, const ParseWork& most,
        bool peak) noexcept
      : source(text), deadline(until), factor(recovery), caps(most),
        held_ceiling(kiv::ast::held_ceiling(text.size(), most.held)), track_peak(peak) {
    blocks.previous = blocks.next = &blocks;
  }
  // Blocks still in the ring (none, once the tree and the parser are released) are taken out.
  ~Parse() {
    for (Block* block = blocks.next; block != &blocks;) {
      Block* next = block->next;
      block->previous = block->next = nullptr;
      block = next;
    }
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  std::string_view source;
  std::optional<Clock::time_point> deadline;
  std::uint64_t factor = 1;  // its language's `recovery_factor`
  ParseWork caps;            // the most each count may reach, whatever the text's length
  std::uint64_t held_ceiling = 0;
  bool track_peak = false;   // an account was asked for: keep `peak_use`
  ParseWork work;
  std::uint64_t parsed = 0;  // how far into the text the parser has come (its furthest report)
  std::uint64_t read = 0;    // how far into the text the lexer has been handed it
  std::uint64_t holding = 0; // bytes the parser holds now, as the process holds them
  double peak_use = 0;       // the largest share of its allowance any count has reached
  bool stopped = false;      // an allowance, the memory ceiling or the deadline was passed
  bool out_of_time = false;  // the deadline was
  std::uint64_t scans_before = 0;  // the thread's count of scans when the parse began
  Block blocks;              // the ring of the blocks taken during the parse
  // While the parser runs, where a block taken past a stop returns to (`parse_whole`).
  bool in_parser = false;
  std::jmp_buf stop_point;

  bool should_stop() noexcept {
    if (stopped) return true;
    work.scans = kiv_tree_sitter_scans() - scans_before;
    ParseWork allowance = work_allowance(parsed, read, factor);
    allowance.characters = std::min(allowance.characters, caps.characters);
    allowance.steps = std::min(allowance.steps, caps.steps);
    allowance.allocated = std::min(allowance.allocated, caps.allocated);
    allowance.scans = std::min(allowance.scans, caps.scans);
    allowance.held = held_ceiling;
    if (track_peak) {
      const auto share = [](std::uint64_t count, std::uint64_t limit) {
        return static_cast<double>(count) / static_cast<double>(limit);
      };
      peak_use = std::max({peak_use, share(work.characters, allowance.characters), share(work.steps, allowance.steps),
                           share(work.allocated, allowance.allocated), share(work.held, allowance.held),
                           share(work.scans, allowance.scans)});
    }
    stopped = exceeds(work, allowance);
    return stopped;
  }

  // Gives back every block taken during the parse and not given back since.
  void release_blocks() noexcept {
    while (blocks.next != &blocks) {
      Block* block = blocks.next;
      blocks.next = block->next;
      std::free(block);
    }
    blocks.previous = &blocks;
  }
};

// The parse running on this thread. The allocator is called without a payload, so it finds the
// parse to count into here.
thread_local Parse* t_parse = nullptr;

class CurrentParse {
 public:
  explicit CurrentParse(Parse* parse) noexcept : outer_(t_parse) { t_parse = parse; }
  ~CurrentParse() { t_parse = outer_; }
  CurrentParse(const CurrentParse&) = delete;
  CurrentParse& operator=(const CurrentParse&) = delete;

 private:
  Parse* outer_;
};

// The lexer is handed the text from the offset it asks for to the end of the next block of this
// many bytes: 65 to 128 bytes (so that it always holds a whole character of up to four bytes).
constexpr std::uint64_t kBlockBytes = 64;

// Asked for the bytes at an offset: the text from there to the next block's end, counted; nothing
// past the end. Once the parse is to stop, nothing the lexer has not been handed before: the text
// from there to the furthest place handed so far, and nothing from that place on (the lexer then
// reads as if the text ended there). Where a block ends inside a character, the lexer asks again
// from that character's first byte, and an empty answer there would leave it reading nothing as
// that character.
const char* read_counted(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  auto* parse = static_cast<Parse*>(payload);
  const std::uint64_t end = parse->source.size();
  std::uint64_t block_end = std::min(end, (byte_index / kBlockBytes + 2) * kBlockBytes);
  if (byte_index >= end) {
    block_end = byte_index;
  } else if (parse->should_stop()) {
    block_end = std::max<std::uint64_t>(byte_index, std::min(block_end, parse->read));
  } else {
    parse->work.characters += block_end - byte_index;
    parse->read = std::max(parse->read, block_end);
  }
  *bytes_read = static_cast<std::uint32_t>(block_end - byte_index);
  return *bytes_read == 0 ? "" : parse->source.data() + byte_index;
}

// The same without counting: the rest of the text at once.
const char* read_uncounted(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  const std::string_view source = static_cast<const Parse*>(payload)->source;
  if (byte_index >= source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(source.size() - byte_index);
  return source.data() + byte_index;
}

// Called by the parser every hundred steps; true stops the parse.
bool report_progress(TSParseState* state) {
  auto* parse = static_cast<Parse*>(state->payload);
  // Once stopped, the parser may still finish a tree of the text it was handed: that is no
  // progress of the parse.
  if (parse->stopped) return true;
  ++parse->work.steps;
  parse->parsed = std::max<std::uint64_t>(parse->parsed, state->current_byte_offset);
  if (parse->deadline && Clock::now() > *parse->deadline) parse->stopped = parse->out_of_time = true;
  return parse->should_stop();
}

// The runtime's allocator (and that of the grammars' scanners, built to use it), counting what
// the parse running on this thread asks for and holds, from the size asked for alone. Memory
// held is counted as the process holds it: each block with its header and the system malloc's
// overhead and rounding for a block of that size (small blocks rounded up to 16 bytes with 8 of
// bookkeeping, at least 32; blocks from 128 KiB on mapped by themselves, in whole pages). A block
// that takes the parse past its memory ceiling, or any block taken once the parse is stopped,
// ends the parser's work there and then: the parser can do much in one step (gathering a deep
// stack into a copy for each of its many paths, say), and a stopped parse has no answer to finish.
// The stop is a longjmp out of the runtime, the generated parser and the grammar's scanner, sound
// only because all three are C (the configure refuses a C++ scanner: cmake/KivTreeSitter.cmake).
// Like the runtime's own, the allocator ends the process when memory is exhausted (the runtime
// never checks).
[[noreturn]] void out_of_memory(std::size_t bytes) noexcept {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}
std::size_t with_header(std::size_t bytes) noexcept {
  // (Room for the rounding below too.)
  if (bytes > std::numeric_limits<std::size_t>::max() - sizeof(Block) - 8192) out_of_memory(bytes);
  return bytes + sizeof(Block);
}
// What a block of `bytes` asked for takes of the process's memory.
std::size_t footprint(std::size_t bytes) noexcept {
  const std::size_t block = with_header(bytes);
  constexpr std::size_t kMappedFrom = 128 * 1024;
  if (block >= kMappedFrom) return (block + 16 + 4095) & ~std::size_t{4095};
  return std::max<std::size_t>(32, (block + 8 + 15) & ~std::size_t{15});
}
Block* header_of(void* memory) noexcept { return static_cast<Block*>(memory) - 1; }

// A block just taken with `bytes` in it (`moved`: a block of the parser's moved there, whose
// neighbours in its ring point at where it was), put into the ring of the parse running on this
// thread and counted; `given_back` bytes (as the process held them) came back with it.
void* taken(void* memory, std::size_t bytes, std::size_t given_back, bool moved) noexcept {
  if (memory == nullptr) out_of_memory(bytes);
  auto* block = static_cast<Block*>(memory);
  block->bytes = bytes;
  Parse* parse = t_parse;
  if (moved) {
    if (block->previous != nullptr) {
      block->previous->next = block;
      block->next->previous = block;
    }
  } else if (parse != nullptr) {
    block->previous = &parse->blocks;
    block->next = parse->blocks.next;
    parse->blocks.next->previous = block;
    parse->blocks.next = block;
  } else {
    block->previous = block->next = nullptr;
  }
  if (parse != nullptr) {
    parse->work.allocated += bytes;
    // Memory taken before the parse began (a scanner's, the parser's) may come back during it.
    parse->holding -= std::min<std::uint64_t>(parse->holding, given_back);
    parse->holding += footprint(bytes);
    parse->work.held = std::max(parse->work.held, parse->holding);
    if (parse->holding > parse->held_ceiling) parse->stopped = true;
    if (parse->stopped && parse->in_parser) std::longjmp(parse->stop_point, 1);
  }
  return block + 1;
}
void* counted_malloc(std::size_t bytes) { return taken(std::malloc(with_header(bytes)), bytes, 0, false); }
void* counted_calloc(std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) out_of_memory(std::numeric_limits<std::size_t>::max());
  return taken(std::calloc(1, with_header(bytes)), bytes, 0, false);
}
void* counted_realloc(void* memory, std::size_t bytes) {
  if (memory == nullptr) return counted_malloc(bytes);
  const std::size_t before = footprint(header_of(memory)->bytes);
  return taken(std::realloc(header_of(memory), with_header(bytes)), bytes, before, true);
}
void counted_free(void* memory) {
  if (memory == nullptr) return;
  Block* block = header_of(memory);
  if (block->previous != nullptr) {
    block->previous->next = block->next;
    block->next->previous = block->previous;
  }
  if (Parse* parse = t_parse) parse->holding -= std::min<std::uint64_t>(parse->holding, footprint(block->bytes));
  std::free(block);
}

// The runtime's allocator is one for the process. Blocks carry a header, so it must be replaced
// before the runtime allocates anything: when the program starts (and again, harmlessly, before
// every parse, should a parse run while the program's statics are made).
void count_parser_allocations() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(counted_malloc, counted_calloc, counted_realloc, counted_free); });
}
const bool kAllocatorReplaced = (count_parser_allocations(), true);

// Runs the parser over the whole text: its tree, or null when it gives none or the parse was
// stopped inside its work (a block taken past the stop comes back here, at the stop point).
TSTree* parse_whole(TSParser* parser, const TSInput& input, const TSParseOptions& options, Parse& parse) {
  if (setjmp(parse.stop_point) != 0) {
    parse.in_parser = false;
    return nullptr;
  }
  parse.in_parser = true;
  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  parse.in_parser = false;
  return tree;
}

// One parse of `text`: its tree, none when the parser gives none or the parse is stopped.
struct ParseOutcome {
  std::unique_ptr<TSTree, TreeDelete> tree;
  ParseAccount account;
  bool refused = false;      // the parser refused the grammar
  bool out_of_time = false;  // stopped at the deadline
};

ParseOutcome parse_text(const TSLanguage* grammar, std::string_view text, SourceLanguage language,
                        std::optional<Clock::time_point> deadline, bool track_peak, Counting counting,
                        const ParseWork& caps) {
  ParseOutcome out;
  Parse parse(text, deadline, recovery_factor(language), caps, track_peak);
  std::unique_ptr<TSParser, ParserDelete> parser;
  {
    const CurrentParse current(counting == Counting::On ? &parse : nullptr);
    parser.reset(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), grammar)) {
      out.refused = true;
      return out;
    }
    TSInput input{};
    input.payload = &parse;
    input.read = counting == Counting::On ? read_counted : read_uncounted;
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{};
    if (counting == Counting::On) {
      options.payload = &parse;
      options.progress_callback = report_progress;
    }
    parse.scans_before = kiv_tree_sitter_scans();
    out.tree.reset(parse_whole(parser.get(), input, options, parse));
  }
  out.account = ParseAccount{parse.work, parse.parsed, parse.read, parse.peak_use, parse.stopped};
  out.out_of_time = parse.out_of_time;
  if (parse.stopped) {
    // The parser may have been left inside its work: everything the parse took goes back at once.
    (void)out.tree.release();
    (void)parser.release();
    parse.release_blocks();
  }
  return out;
}

// The extractor's records of a tree of `source`.
ExtractionResult extract_tree(const TSTree* tree, std::string_view source, SourceLanguage language) {
  languages::Extracted lists = languages::extract_symbols_for_language(language, tree, source);
  return ExtractionResult{std::move(lists.symbols), std::move(lists.imports), language};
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
                                                     std::optional<Clock::time_point> deadline, ParseAccount* account,
                                                     Counting counting, const ParseWork& caps, Reading reading) {
  if (account != nullptr) *account = {};
  if (grammar == nullptr) return std::nullopt;
  const std::unique_ptr<const TSLanguage, GrammarDelete> grammar_handle(grammar);
  // The parser counts bytes in 32 bits: a longer text cannot be parsed whole.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  count_parser_allocations();

  // The text as written. Each tree is read, and released, before the next parse begins.
  ParseOutcome first = parse_text(grammar, source, language, deadline, account != nullptr, counting, caps);
  if (first.refused) return std::nullopt;
  if (account != nullptr) *account = first.account;
  if (reading == Reading::AsWritten) {
    return first.tree ? std::optional(extract_tree(first.tree.get(), source, language)) : std::nullopt;
  }
  std::optional<ExtractionResult> answer;
  std::optional<SecondReading> second_reading;
  if (first.tree) {
    answer = extract_tree(first.tree.get(), source, language);
    const Conditionals conditionals = scan_conditionals(source, language);
    if (!conditionals.conditionals.empty()) {
      const std::vector<bool> again =
          to_read_again(conditionals, misread_conditionals(first.tree.get(), conditionals));
      if (std::find(again.begin(), again.end(), true) != again.end())
        second_reading = read_as_taken(source, conditionals, again);
    }
    first.tree.reset();
  } else if (first.account.stopped && !first.out_of_time) {
    // Nothing to tell which conditionals were misread: every skipped branch may have been.
    second_reading = skipped_blanked(source, scan_conditionals(source, language));
    if (second_reading->blanked.empty()) second_reading.reset();
  }
  if (!second_reading) return answer;

  // Again, with the misread conditionals read as the preprocessor and a reader read them
  // (conditionals.hpp says which answer is given).
  ParseOutcome second =
      parse_text(grammar, second_reading->text, language, deadline, account != nullptr, counting, caps);
  std::optional<ExtractionResult> again;
  if (second.tree) {
    again = extract_tree(second.tree.get(), source, language);
    second.tree.reset();
    drop_inside(*again, second_reading->changed);
  }
  const bool take_again = again && (!answer || keeps(*again, *answer, second_reading->changed));
  if (account != nullptr) {
    if (take_again || !answer) *account = second.account;
    account->peak_use = std::max(first.account.peak_use, second.account.peak_use);
    account->blanked = take_again;
    account->parsed_again = true;
  }
  return take_again ? again : answer;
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
