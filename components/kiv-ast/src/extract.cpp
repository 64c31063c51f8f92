#include "extract.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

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

// One parse in progress, of the whole text or of one piece of it (`begin` to `end`): the work
// done so far, and what stops it.
struct Parse {
  std::string_view source;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::optional<Clock::time_point> deadline;
  ParseWork (*allowance_of)(std::uint64_t parsed, std::uint64_t read) noexcept = work_allowance;
  bool track_peak = false;   // an account was asked for: keep `peak_use`
  ParseWork work;
  std::uint64_t parsed = 0;  // how far into its stretch the parser has come (its furthest report)
  std::uint64_t read = 0;    // how far into its stretch the lexer has been handed the text
  std::uint64_t holding = 0; // bytes the parser holds now
  double peak_use = 0;       // the largest share of its allowance any count has reached
  bool stopped = false;      // the allowance or the deadline was passed
  bool timed_out = false;    // the deadline was

  bool should_stop() noexcept {
    if (stopped) return true;
    const ParseWork allowance = allowance_of(parsed, read);
    if (track_peak) {
      peak_use = std::max({peak_use, static_cast<double>(work.characters) / static_cast<double>(allowance.characters),
                           static_cast<double>(work.steps) / static_cast<double>(allowance.steps),
                           static_cast<double>(work.allocated) / static_cast<double>(allowance.allocated),
                           static_cast<double>(work.held) / static_cast<double>(allowance.held)});
    }
    stopped = exceeds(work, allowance);
    return stopped;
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
// past the end, and nothing once the parse is to stop (the lexer then reads as if the text ended
// there).
const char* read_counted(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  auto* parse = static_cast<Parse*>(payload);
  if (byte_index >= parse->end || parse->should_stop()) {
    *bytes_read = 0;
    return "";
  }
  const std::uint64_t block_end = std::min(parse->end, (byte_index / kBlockBytes + 2) * kBlockBytes);
  parse->work.characters += block_end - byte_index;
  // (A piece of a JSON object also reads the object's opening bracket, before its stretch.)
  if (block_end > parse->begin) parse->read = std::max(parse->read, block_end - parse->begin);
  *bytes_read = static_cast<std::uint32_t>(block_end - byte_index);
  return parse->source.data() + byte_index;
}

// The same without counting: the rest of the text at once.
const char* read_uncounted(void* payload, std::uint32_t byte_index, TSPoint, std::uint32_t* bytes_read) {
  const auto* parse = static_cast<const Parse*>(payload);
  if (byte_index >= parse->end) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(parse->end - byte_index);
  return parse->source.data() + byte_index;
}

// Called by the parser every hundred steps; true stops the parse.
bool report_progress(TSParseState* state) {
  auto* parse = static_cast<Parse*>(state->payload);
  // Once stopped, the parser may still finish a tree of the text it was handed: that is no
  // progress of the parse.
  if (parse->stopped) return true;
  ++parse->work.steps;
  const std::uint64_t offset = state->current_byte_offset;
  if (offset > parse->begin && offset - parse->begin > parse->parsed) parse->parsed = offset - parse->begin;
  if (parse->deadline && Clock::now() > *parse->deadline) parse->stopped = parse->timed_out = true;
  return parse->should_stop();
}

// The runtime's allocator (and that of the grammars' scanners, built to use it), counting what
// the parse running on this thread asks for and holds. Each block keeps the size it was asked
// for in a header before it, so that the counts never depend on what the allocator gave. Like
// the runtime's own, it ends the process when memory is exhausted (the runtime never checks).
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);

[[noreturn]] void out_of_memory(std::size_t bytes) noexcept {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}
std::size_t with_header(std::size_t bytes) noexcept {
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeaderBytes) out_of_memory(bytes);
  return bytes + kHeaderBytes;
}
void* user_part(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) out_of_memory(bytes);
  std::memcpy(block, &bytes, sizeof bytes);
  return static_cast<unsigned char*>(block) + kHeaderBytes;
}
void* block_of(void* memory) noexcept { return static_cast<unsigned char*>(memory) - kHeaderBytes; }
std::size_t size_of(void* memory) noexcept {
  std::size_t bytes = 0;
  std::memcpy(&bytes, block_of(memory), sizeof bytes);
  return bytes;
}
// `bytes` asked for, `given_back` no longer held by the parse.
void count_allocation(std::size_t bytes, std::size_t given_back) noexcept {
  Parse* parse = t_parse;
  if (parse == nullptr) return;
  parse->work.allocated += bytes;
  // Memory taken before the parse began (a scanner's, the parser's) may come back during it.
  parse->holding -= std::min(parse->holding, given_back);
  parse->holding += bytes;
  parse->work.held = std::max(parse->work.held, parse->holding);
}
void* counted_malloc(std::size_t bytes) {
  void* memory = user_part(std::malloc(with_header(bytes)), bytes);
  count_allocation(bytes, 0);
  return memory;
}
void* counted_calloc(std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) out_of_memory(std::numeric_limits<std::size_t>::max());
  void* memory = user_part(std::calloc(1, with_header(bytes)), bytes);
  count_allocation(bytes, 0);
  return memory;
}
void* counted_realloc(void* memory, std::size_t bytes) {
  if (memory == nullptr) return counted_malloc(bytes);
  const std::size_t before = size_of(memory);
  void* moved = user_part(std::realloc(block_of(memory), with_header(bytes)), bytes);
  count_allocation(bytes, before);
  return moved;
}
void counted_free(void* memory) {
  if (memory == nullptr) return;
  count_allocation(0, size_of(memory));
  std::free(block_of(memory));
}

// The runtime's allocator is one for the process. Blocks carry a header, so it must be replaced
// before the runtime allocates anything: when the program starts (and again, harmlessly, before
// every parse, should a parse run while the program's statics are made).
void count_parser_allocations() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(counted_malloc, counted_calloc, counted_realloc, counted_free); });
}
const bool kAllocatorReplaced = (count_parser_allocations(), true);

// A byte a top-level construct's name or keyword may begin with.
bool begins_construct(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The most pieces that may be stopped in turn (each already of the shortest length, or with no
// boundary inside); the rest of the text then gives nothing.
constexpr std::size_t kMostStoppedPieces = 16;

// Parses the stretch `parse` names and appends what its extractor finds. False when the grammar
// is refused or no tree comes back unstopped; `parse.stopped` says whether the parse was stopped
// (then nothing is appended).
bool parse_stretch(const TSLanguage* grammar, Parse& parse, SourceLanguage language, Counting counting,
                   const TextPiece* piece, languages::Extracted& into) {
  std::unique_ptr<TSParser, ParserDelete> parser;
  std::unique_ptr<TSTree, TreeDelete> tree;
  {
    const CurrentParse current(counting == Counting::On ? &parse : nullptr);
    parser.reset(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), grammar)) return false;
    if (piece != nullptr) {
      TSRange ranges[2];
      std::uint32_t count = 0;
      if (piece->opening) {
        const TSPoint after{piece->opening_point.row, piece->opening_point.column + 1};
        ranges[count++] = TSRange{piece->opening_point, after, static_cast<std::uint32_t>(*piece->opening),
                                  static_cast<std::uint32_t>(*piece->opening + 1)};
      }
      ranges[count++] = TSRange{piece->start, piece->stop, static_cast<std::uint32_t>(piece->begin),
                                static_cast<std::uint32_t>(piece->end)};
      if (!ts_parser_set_included_ranges(parser.get(), ranges, count)) return false;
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
    tree.reset(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  }
  // A stopped parse gives no tree, or, stopped while the lexer was refused the rest of the text,
  // a tree of the text up to there: nothing either way.
  if (parse.stopped) return true;
  if (!tree) return false;
  languages::Extracted lists = languages::extract_symbols_for_language(language, tree.get(), parse.source);
  into.symbols.insert(into.symbols.end(), std::make_move_iterator(lists.symbols.begin()),
                      std::make_move_iterator(lists.symbols.end()));
  into.imports.insert(into.imports.end(), std::make_move_iterator(lists.imports.begin()),
                      std::make_move_iterator(lists.imports.end()));
  return true;
}

// Where the text ends: its last row and the bytes on it.
TSPoint end_point(std::string_view text) noexcept {
  const std::size_t line_feed = text.rfind('\n');
  const auto row = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return {row, static_cast<std::uint32_t>(line_feed == std::string_view::npos ? text.size() : text.size() - line_feed - 1)};
}

// A JSON text is one value: the stretch's members of the top-level object, cut at the commas
// between them (which belong to no piece) into pieces of about `target` bytes. Every piece but
// the first is read after the object's opening bracket, so that it parses as the same object.
std::vector<TextPiece> json_member_pieces(std::string_view text, const TextPiece& stretch, std::size_t target) {
  std::optional<std::uint64_t> opening = stretch.opening;
  TSPoint opening_point = stretch.opening_point;
  std::uint64_t i = stretch.begin;
  TSPoint point = stretch.start;
  if (!opening) {
    while (i < stretch.end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
      point = text[i] == '\n' ? TSPoint{point.row + 1, 0} : TSPoint{point.row, point.column + 1};
      ++i;
    }
    if (i == stretch.end || text[i] != '{') return {stretch};
    opening = i;
    opening_point = point;
    ++i;
    ++point.column;
  }
  std::vector<TextPiece> pieces;
  TextPiece current = stretch;
  // The latest comma within `target` of the current piece's start, if `has_last`.
  bool has_last = false;
  std::uint64_t last = 0;
  TSPoint last_point{};
  const auto close_at = [&](std::uint64_t comma, TSPoint comma_point) {
    current.end = comma;
    current.stop = comma_point;
    pieces.push_back(current);
    current = TextPiece{comma + 1, stretch.end, {comma_point.row, comma_point.column + 1}, stretch.stop, opening,
                        opening_point};
  };
  long depth = 1;
  bool in_string = false;
  for (; i < stretch.end && depth > 0; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
        point.column += 2;
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      if (i - current.begin > target && has_last) {
        close_at(last, last_point);
        has_last = false;
      }
      if (i - current.begin > target) {
        close_at(i, point);
      } else {
        has_last = true;
        last = i;
        last_point = point;
      }
    }
    point = c == '\n' ? TSPoint{point.row + 1, 0} : TSPoint{point.row, point.column + 1};
  }
  if (has_last && stretch.end - current.begin > target) close_at(last, last_point);
  pieces.push_back(current);
  return pieces;
}

// The stretch cut into pieces of about `target` bytes, in the whole text's coordinates (lines
// longer than `long_line` cut inside too).
std::vector<TextPiece> pieces_of(std::string_view text, SourceLanguage language, const TextPiece& stretch,
                                 std::size_t target, std::size_t long_line) {
  if (language == SourceLanguage::Json) return json_member_pieces(text, stretch, target);
  std::vector<TextPiece> pieces =
      top_level_pieces(text.substr(stretch.begin, stretch.end - stretch.begin), target, long_line);
  for (TextPiece& piece : pieces) {
    for (TSPoint* point : {&piece.start, &piece.stop}) {
      if (point->row == 0) point->column += stretch.start.column;
      point->row += stretch.start.row;
    }
    piece.begin += stretch.begin;
    piece.end += stretch.begin;
  }
  return pieces;
}

}  // namespace

std::vector<TextPiece> top_level_pieces(std::string_view text, std::size_t target, std::size_t long_line) {
  struct Boundary {
    std::uint64_t offset;
    TSPoint point;
  };
  std::vector<TextPiece> pieces;
  Boundary begin{0, {0, 0}};
  std::optional<Boundary> last;  // the latest boundary within `target` of `begin`
  const auto boundary = [&](Boundary at) {
    while (at.offset > begin.offset) {
      if (at.offset - begin.offset <= target) {
        last = at;
        return;
      }
      const Boundary cut = last ? *last : at;
      pieces.push_back({begin.offset, cut.offset, begin.point, cut.point});
      begin = cut;
      last.reset();
    }
  };
  // Before the last piece: its latest boundary, when the rest is too long.
  const auto finish = [&] {
    if (last && text.size() - begin.offset > target) {
      pieces.push_back({begin.offset, last->offset, begin.point, last->point});
      begin = *last;
    }
  };
  // Of the line before: whether it was blank, and its first and last bytes that are not blank.
  bool previous_blank = true;
  char previous_first = 0;
  char previous_last = 0;
  std::uint32_t row = 0;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t line_end = text.find('\n', line);
    if (line_end == std::string_view::npos) line_end = text.size();
    if (line > 0 && begins_construct(text[line])) {
      static constexpr std::string_view kNotAfterFirst = "@#/*-%;";
      static constexpr std::string_view kContinuing = ",(=+-*/\\&|<>[{:.?";
      if (previous_blank || (kNotAfterFirst.find(previous_first) == std::string_view::npos &&
                             kContinuing.find(previous_last) == std::string_view::npos))
        boundary({line, {row, 0}});
    }
    if (line_end - line > long_line) {
      // A long line: also after a statement or a block that closes every bracket it opened.
      long depth = 0;
      bool after_end = false;
      for (std::size_t i = line; i < line_end; ++i) {
        const char c = text[i];
        if (after_end && begins_construct(c)) boundary({i, {row, static_cast<std::uint32_t>(i - line)}});
        if (!is_blank(c)) after_end = false;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if ((c == ';' || c == '}') && depth == 0) after_end = true;
      }
    }
    std::size_t first = line;
    while (first < line_end && is_blank(text[first])) ++first;
    std::size_t last_byte = line_end;
    while (last_byte > first && is_blank(text[last_byte - 1])) --last_byte;
    previous_blank = first == last_byte;
    previous_first = previous_blank ? 0 : text[first];
    previous_last = previous_blank ? 0 : text[last_byte - 1];
    if (line_end == text.size()) {
      const TSPoint end_point{row, static_cast<std::uint32_t>(line_end - line)};
      finish();
      pieces.push_back({begin.offset, text.size(), begin.point, end_point});
      return pieces;
    }
    ++row;
    line = line_end + 1;
  }
  finish();
  pieces.push_back({begin.offset, text.size(), begin.point, {row, 0}});
  return pieces;
}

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

namespace {

// The allowance with its fixed parts divided by 2^`fixed_shift`.
ParseWork allowance_with(std::uint64_t parsed, std::uint64_t read, unsigned fixed_shift) noexcept {
  // Offsets are below 2^32 (the parser's limit), so none of these products overflows.
  ParseWork allowance;
  allowance.characters = ((std::uint64_t{32} << 20) >> fixed_shift) + 256 * parsed + read;
  allowance.steps = (std::uint64_t{1024} >> fixed_shift) + parsed / 4;
  allowance.allocated = ((std::uint64_t{16} << 20) >> fixed_shift) + 8192 * parsed;
  // Memory is also bounded whatever the text: a longer valid text is parsed in pieces.
  allowance.held = std::min(((std::uint64_t{64} << 20) >> fixed_shift) + 512 * parsed, std::uint64_t{1} << 30);
  return allowance;
}

}  // namespace

ParseWork work_allowance(std::uint64_t parsed, std::uint64_t read) noexcept { return allowance_with(parsed, read, 0); }

ParseWork piece_allowance(std::uint64_t parsed, std::uint64_t read) noexcept { return allowance_with(parsed, read, 4); }

std::optional<ExtractionResult> extract_with_grammar(const TSLanguage* grammar, std::string_view source,
                                                     SourceLanguage language,
                                                     std::optional<Clock::time_point> deadline, ParseAccount* account,
                                                     Counting counting, const PieceLengths& lengths) {
  if (account != nullptr) *account = {};
  if (grammar == nullptr) return std::nullopt;
  const std::unique_ptr<const TSLanguage, GrammarDelete> grammar_handle(grammar);
  // The parser counts bytes in 32 bits: a longer text cannot be parsed whole.
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  count_parser_allocations();

  languages::Extracted lists;
  const auto everything = [&] { return TextPiece{0, source.size(), {0, 0}, end_point(source)}; };
  // Pieces to read, the next one last.
  struct Pending {
    TextPiece piece;
    std::size_t length;  // about how long the pieces it was cut with were
  };
  std::vector<Pending> pending;
  // Queues the stretch's pieces at the first length from `length` down that cuts it at all.
  const auto cut = [&](const TextPiece& stretch, std::size_t length) {
    for (; length >= lengths.shortest && length > 0; length /= 4) {
      std::vector<TextPiece> pieces = pieces_of(source, language, stretch, length, lengths.shortest);
      // Longer than the length and still whole: there is no boundary inside at all.
      if (pieces.size() < 2 && stretch.end - stretch.begin > length) return false;
      if (pieces.size() < 2) continue;
      for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) pending.push_back({*piece, length});
      return true;
    }
    return false;
  };

  if (source.size() <= lengths.whole_text || counting == Counting::Off || !cut(everything(), lengths.longest)) {
    Parse whole{source, 0, source.size(), deadline};
    whole.track_peak = account != nullptr;
    const bool parsed = parse_stretch(grammar, whole, language, counting, nullptr, lists);
    if (account != nullptr)
      *account = ParseAccount{whole.work, whole.parsed, whole.read, whole.peak_use, whole.stopped};
    // Past the caller's deadline there is no answer.
    if (!parsed || whole.timed_out) return std::nullopt;
    if (whole.stopped) cut(everything(), lengths.longest);
  }

  std::size_t stopped = 0;
  while (!pending.empty() && stopped < kMostStoppedPieces) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.piece.begin == next.piece.end) continue;
    Parse piece{source, next.piece.begin, next.piece.end, deadline, piece_allowance};
    if (!parse_stretch(grammar, piece, language, counting, &next.piece, lists) || piece.timed_out) return std::nullopt;
    if (account != nullptr) ++account->pieces;
    if (!piece.stopped || cut(next.piece, next.length / 4)) continue;
    ++stopped;
    if (account != nullptr) account->stopped_pieces = stopped;
  }
  return ExtractionResult{std::move(lists.symbols), std::move(lists.imports), language};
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
