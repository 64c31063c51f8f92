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

// The work the pieces of one re-read have done so far, and whether it has passed its allowance.
struct ReRead {
  ParseWork spent;     // the pieces' work summed (`held` unused: each piece holds its own memory)
  std::uint64_t parsed = 0;  // the furthest any piece's parser came, in the text
  std::uint64_t read = 0;    // and its lexer read
  bool spent_all = false;
};

// One parse in progress, of the whole text or of one piece of it (`begin` to `end`): the work
// done so far, and what stops it.
struct Parse {
  std::string_view source;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::optional<Clock::time_point> deadline;
  ReRead* reread = nullptr;  // a piece of a re-read: the re-read's allowance applies too
  bool track_peak = false;   // an account was asked for: keep `peak_use`
  ParseWork work;
  std::uint64_t parsed = 0;  // how far into its stretch the parser has come (its furthest report)
  std::uint64_t read = 0;    // how far into its stretch the lexer has been handed the text
  std::uint64_t holding = 0; // bytes the parser holds now
  double peak_use = 0;       // the largest share of its allowance any count has reached
  // Where the parser was (its furthest report) when the lexer was first handed the end of the
  // stretch.
  std::uint64_t end_reached_at = std::numeric_limits<std::uint64_t>::max();
  bool stopped = false;      // an allowance or the deadline was passed
  bool timed_out = false;    // the deadline was
  std::uint64_t scans_before = 0;  // the thread's count of scans when the parse began

  bool should_stop() noexcept {
    if (stopped) return true;
    work.scans = kiv_tree_sitter_scans() - scans_before;
    if (reread != nullptr) {
      const ParseWork so_far{reread->spent.characters + work.characters, reread->spent.steps + work.steps,
                             reread->spent.allocated + work.allocated, 0,
                             reread->spent.scans + work.scans};
      const ParseWork allowance =
          reread_allowance(std::max(reread->parsed, begin + parsed), std::max(reread->read, begin + read));
      if (exceeds(so_far, allowance)) reread->spent_all = stopped = true;
      if (stopped || exceeds(work, piece_allowance(parsed, read))) stopped = true;
      return stopped;
    }
    const ParseWork allowance = work_allowance(parsed, read);
    if (track_peak) {
      peak_use = std::max({peak_use, static_cast<double>(work.characters) / static_cast<double>(allowance.characters),
                           static_cast<double>(work.steps) / static_cast<double>(allowance.steps),
                           static_cast<double>(work.allocated) / static_cast<double>(allowance.allocated),
                           static_cast<double>(work.held) / static_cast<double>(allowance.held),
                           static_cast<double>(work.scans) / static_cast<double>(allowance.scans)});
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
  if (block_end == parse->end) parse->end_reached_at = std::min(parse->end_reached_at, parse->begin + parse->parsed);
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
// for in a header before it, so that the counts never depend on what the allocator gave.
// Memory held is counted as the process holds it: each block with its header and the allocator's
// own overhead and rounding, as the system's malloc lays out a block of that size (small blocks
// rounded up to 16 bytes with 8 of bookkeeping, at least 32; blocks from 128 KiB on mapped by
// themselves, in whole pages), computed from the size asked for alone. Like the runtime's own,
// it ends the process when memory is exhausted (the runtime never checks).
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);

[[noreturn]] void out_of_memory(std::size_t bytes) noexcept {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", bytes);
  std::abort();
}
std::size_t with_header(std::size_t bytes) noexcept {
  // (Room for the rounding below too.)
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeaderBytes - 8192) out_of_memory(bytes);
  return bytes + kHeaderBytes;
}
// What a block of `bytes` asked for takes of the process's memory.
std::size_t footprint(std::size_t bytes) noexcept {
  const std::size_t block = with_header(bytes);
  constexpr std::size_t kMappedFrom = 128 * 1024;
  if (block >= kMappedFrom) return (block + 16 + 4095) & ~std::size_t{4095};
  return std::max<std::size_t>(32, (block + 8 + 15) & ~std::size_t{15});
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
// `asked` bytes asked for, taking `taken` of the process's memory and giving back `given_back`.
void count_allocation(std::size_t asked, std::size_t taken, std::size_t given_back) noexcept {
  Parse* parse = t_parse;
  if (parse == nullptr) return;
  parse->work.allocated += asked;
  // Memory taken before the parse began (a scanner's, the parser's) may come back during it.
  parse->holding -= std::min(parse->holding, static_cast<std::uint64_t>(given_back));
  parse->holding += taken;
  parse->work.held = std::max(parse->work.held, parse->holding);
}
void* counted_malloc(std::size_t bytes) {
  void* memory = user_part(std::malloc(with_header(bytes)), bytes);
  count_allocation(bytes, footprint(bytes), 0);
  return memory;
}
void* counted_calloc(std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) out_of_memory(std::numeric_limits<std::size_t>::max());
  void* memory = user_part(std::calloc(1, with_header(bytes)), bytes);
  count_allocation(bytes, footprint(bytes), 0);
  return memory;
}
void* counted_realloc(void* memory, std::size_t bytes) {
  if (memory == nullptr) return counted_malloc(bytes);
  const std::size_t before = size_of(memory);
  void* moved = user_part(std::realloc(block_of(memory), with_header(bytes)), bytes);
  count_allocation(bytes, footprint(bytes), footprint(before));
  return moved;
}
void counted_free(void* memory) {
  if (memory == nullptr) return;
  count_allocation(0, 0, footprint(size_of(memory)));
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

using TreeHandle = std::unique_ptr<TSTree, TreeDelete>;

// The stretches a parse reads: `begin` to `end`, after `opening` and before `closing` when
// there are (the bytes that put the lexer in the text's mode, or close what it opened).
struct Stretches {
  TSRange ranges[3];
  std::uint32_t count = 0;
};
Stretches stretches(const std::optional<TSRange>& opening, std::uint64_t begin, TSPoint start, std::uint64_t end,
                    TSPoint stop, const std::optional<TSRange>& closing = std::nullopt) {
  Stretches out;
  if (opening && opening->end_byte <= begin) out.ranges[out.count++] = *opening;
  out.ranges[out.count++] =
      TSRange{start, stop, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
  if (closing && closing->start_byte >= end) out.ranges[out.count++] = *closing;
  return out;
}

// Parses what `parse` is handed (the whole text, or only `within`). Null when the grammar is
// refused (`refused`) or no tree comes back, and when the parse was stopped: a tree the parser
// still finishes then is of the text up to where it was refused the rest.
TreeHandle parse_stretch(const TSLanguage* grammar, Parse& parse, Counting counting, const Stretches* within,
                         bool& refused) {
  std::unique_ptr<TSParser, ParserDelete> parser;
  TreeHandle tree;
  {
    const CurrentParse current(counting == Counting::On ? &parse : nullptr);
    parser.reset(ts_parser_new());
    refused = !ts_parser_set_language(parser.get(), grammar);
    if (refused) return nullptr;
    if (within != nullptr) {
      refused = !ts_parser_set_included_ranges(parser.get(), within->ranges, within->count);
      if (refused) return nullptr;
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
    tree.reset(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  }
  if (parse.stopped) tree.reset();
  return tree;
}

void append(languages::Extracted& into, languages::Extracted&& lists, std::uint64_t from, std::uint64_t to) {
  for (CodeSymbol& symbol : lists.symbols)
    if (symbol.span.start_byte >= from && symbol.span.start_byte < to) into.symbols.push_back(std::move(symbol));
  for (ImportRecord& import : lists.imports)
    if (import.span.start_byte >= from && import.span.start_byte < to) into.imports.push_back(std::move(import));
}

// The point of `offset`, from that of `from` before it.
TSPoint advance_point(std::string_view text, std::uint64_t from, TSPoint point, std::uint64_t offset) noexcept {
  for (std::uint64_t i = from; i < offset; ++i)
    point = text[i] == '\n' ? TSPoint{point.row + 1, 0} : TSPoint{point.row, point.column + 1};
  return point;
}

// The node whose children are the text's top-level constructs: the root, or in JSON the
// top-level object (which, cut short at a piece's end, the parser reads as an error node that
// begins with the object's opening bracket).
TSNode top_level_of(const TSTree* tree, SourceLanguage language) noexcept {
  const TSNode root = ts_tree_root_node(tree);
  if (language != SourceLanguage::Json) return root;
  const TSNode value = ts_node_child(root, 0);
  if (ts_node_is_null(value)) return root;
  const std::string_view kind = ts_node_type(value);
  const TSNode first = ts_node_child(value, 0);
  if (kind == "object" || (kind == "ERROR" && !ts_node_is_null(first) && std::string_view(ts_node_type(first)) == "{"))
    return value;
  return root;
}

// Kinds of node a declaration after them may take its doc comment, decorators or type signature
// from: the text is never cut after one.
bool leads_a_declaration(TSNode node) noexcept {
  static constexpr std::string_view kKinds[] = {"comment", "line_comment", "block_comment", "decorator",
                                               "attribute_item", "attribute", "annotation", "signature"};
  const std::string_view kind = ts_node_type(node);
  return ts_node_is_extra(node) || std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// The latest place from `begin` up to `last` where the piece's parse confirms a top-level
// boundary: a top-level construct starts there, complete (it ends before the piece does) and
// without an error or missing node, right after one that is the same and leads no declaration
// after it. Absent when there is none. Constructs that lie in the opening (before `begin`) are
// not the piece's.
//
// A construct with an error is passed over only where it ends before the parser was when the
// lexer first read to the piece's end (`end_reached_at`), and then so are the cuts after it: a
// string, comment or heredoc the piece's end leaves open is read to that end from where it
// begins, and what the parser makes of the rest after it is no part of the text's own reading.
// Before that place the piece reads as the whole text does, its errors included.
//
// When the top level is itself an error node (the parser found no way to end the piece's last
// construct), what follows the first token it holds on its own (a comment aside) may be the
// members of a construct that token opened (a method read as a function): no cut after one.
std::optional<TSNode> confirmed_cut(TSNode top, std::uint64_t begin, std::uint64_t last, std::uint64_t end,
                                   std::uint64_t end_reached_at, bool top_is_error) {
  std::optional<TSNode> cut;
  std::optional<TSNode> previous;  // the construct before, when it is sound
  bool passed_error = false;
  const std::uint32_t count = ts_node_child_count(top);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(top, i);
    const std::uint64_t start = ts_node_start_byte(child);
    if (start < begin) continue;
    const bool loose_token = !ts_node_is_named(child) || ts_node_child_count(child) == 0;
    if (top_is_error && !ts_node_is_extra(child) && loose_token) break;
    if (start > last || ts_node_end_byte(child) >= end || (passed_error && start > end_reached_at)) break;
    if (ts_node_has_error(child) || ts_node_is_missing(child)) {
      if (ts_node_end_byte(child) > end_reached_at) break;
      passed_error = true;
      previous.reset();
      continue;
    }
    if (previous && ts_node_is_named(child) && !leads_a_declaration(*previous) && start > begin) cut = child;
    previous = child;
  }
  return cut;
}

// Where a later piece must begin reading so that it is read in the text's own mode: PHP's opening
// tag, JSON's opening bracket.
std::optional<TSRange> opening_of(TSNode top, SourceLanguage language) noexcept {
  const std::string_view wanted = language == SourceLanguage::Php    ? "php_tag"
                                  : language == SourceLanguage::Json ? "{"
                                                                     : "";
  if (wanted.empty()) return std::nullopt;
  const std::uint32_t count = ts_node_child_count(top);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(top, i);
    if (std::string_view(ts_node_type(child)) == wanted)
      return TSRange{ts_node_start_point(child), ts_node_end_point(child), ts_node_start_byte(child),
                     ts_node_end_byte(child)};
  }
  return std::nullopt;
}

// In JSON, the text's last bracket, which closes its top-level object when the text is valid.
std::optional<TSRange> closing_of(std::string_view source, SourceLanguage language) noexcept {
  if (language != SourceLanguage::Json) return std::nullopt;
  const std::size_t last = source.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || source[last] != '}') return std::nullopt;
  const TSPoint point = advance_point(source, 0, {0, 0}, last);  // once per text
  return TSRange{point, {point.row, point.column + 1}, static_cast<std::uint32_t>(last),
                 static_cast<std::uint32_t>(last + 1)};
}

// The first of the piece's own top-level constructs (those in the opening are not).
std::optional<TSNode> first_construct(TSNode top, std::uint64_t begin) noexcept {
  const std::uint32_t count = ts_node_child_count(top);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_child(top, i);
    if (ts_node_start_byte(child) >= begin) return child;
  }
  return std::nullopt;
}

// A stopped text read again in pieces, from its start: each piece starts at a boundary the
// piece before confirmed (the text's start is one), and is parsed a quarter past its length,
// so that what follows its last construct is seen. What the piece gives up to its last confirmed
// boundary is kept, and the next piece starts there; that piece must begin with the very
// construct the piece before saw there, or the cut is dropped and the piece before is read again
// and cut earlier. A piece with no confirmed boundary is read again four times as long (and
// again, until it has one). One stopped by its own allowance is read again a quarter as long, or
// shorter than where its parser was stopped (not below `lengths.shortest`), and so are the pieces
// after it. When neither helps (a piece read longer is stopped, or the shortest one is), or the
// re-read's allowance is spent, the rest of the text gives nothing. The last piece, which
// reaches the text's end, gives all it has.
//
// Nor does the rest once the pieces have passed `give_up_at` without a symbol or an import: as far
// as the stopped parse came, and at least four pieces' length (1 MiB), a text that gave nothing
// in all that is no source of declarations (a stretch of loose tokens that held the parse to its
// memory ceiling), and reading the rest of it costs as much again per byte.

std::optional<ExtractionResult> read_in_pieces(const TSLanguage* grammar, std::string_view source,
                                               SourceLanguage language, std::optional<Clock::time_point> deadline,
                                               ParseAccount* account, const PieceLengths& lengths,
                                               std::uint64_t give_up_at) {
  languages::Extracted lists;
  ReRead reread;
  std::uint64_t begin = 0;
  TSPoint begin_point{0, 0};
  std::optional<TSRange> opening;
  std::optional<TSRange> closing;
  std::size_t length = std::max<std::size_t>(lengths.longest, 1);  // of the pieces
  std::size_t reach = length;  // of the piece at `begin`: longer when it was read again longer
  // The last cut, until the piece after it has begun with the construct seen there.
  struct Seam {
    std::uint64_t begin = 0;  // of the piece before it
    TSPoint begin_point{};
    std::size_t symbols = 0;  // what the lists held before that piece's records
    std::size_t imports = 0;
    std::uint64_t cut = 0;
    TSSymbol kind = 0;        // the construct that starts at the cut, and where it ends
    std::uint64_t construct_end = 0;
  };
  Seam seam;
  bool has_seam = false;
  std::uint64_t cut_before = std::numeric_limits<std::uint64_t>::max();  // after a cut was dropped
  const auto spend = [&](const Parse& parse) {
    reread.spent.characters += parse.work.characters;
    reread.spent.steps += parse.work.steps;
    reread.spent.allocated += parse.work.allocated;
    reread.spent.scans += parse.work.scans;
    reread.parsed = std::max(reread.parsed, parse.begin + parse.parsed);
    reread.read = std::max(reread.read, parse.begin + parse.read);
  };
  while (begin < source.size()) {
    if (begin >= give_up_at && lists.symbols.empty() && lists.imports.empty()) break;
    const std::uint64_t rest = source.size() - begin;
    const std::uint64_t nominal = begin + std::min<std::uint64_t>(rest, reach);
    const std::uint64_t end = begin + std::min<std::uint64_t>(rest, reach + reach / 4);
    Parse piece{source, begin, end, deadline, &reread};
    bool refused = false;
    const Stretches within =
        stretches(opening, begin, begin_point, end, advance_point(source, begin, begin_point, end));
    TreeHandle tree = parse_stretch(grammar, piece, Counting::On, &within, refused);
    if (refused || piece.timed_out) return std::nullopt;
    spend(piece);
    if (account != nullptr) ++account->pieces;
    if (!tree) {
      if (account != nullptr) ++account->stopped_pieces;
      if (reread.spent_all || reach > length || length <= lengths.shortest) break;
      // Shorter than where this one was stopped, or it is stopped again at the same place.
      reach = length = std::max<std::size_t>(lengths.shortest, std::min<std::uint64_t>(length / 4, piece.parsed));
      continue;
    }
    const TSNode top = top_level_of(tree.get(), language);
    if (begin == 0) {
      opening = opening_of(top, language);
      closing = closing_of(source, language);
    }
    if (has_seam) {
      has_seam = false;
      const std::optional<TSNode> first = first_construct(top, begin);
      if (!first || ts_node_symbol(*first) != seam.kind || ts_node_end_byte(*first) != seam.construct_end ||
          ts_node_has_error(*first)) {
        lists.symbols.resize(seam.symbols);
        lists.imports.resize(seam.imports);
        begin = seam.begin;
        begin_point = seam.begin_point;
        cut_before = seam.cut;
        reach = length;
        continue;
      }
    }
    if (end == source.size()) {
      append(lists, languages::extract_symbols_for_language(language, tree.get(), source), begin, end);
      break;
    }
    const std::uint64_t own_begin = opening && begin == 0 ? opening->end_byte : begin;
    const std::optional<TSNode> cut =
        confirmed_cut(top, own_begin, std::min(nominal, cut_before == 0 ? 0 : cut_before - 1), end,
                      piece.end_reached_at, ts_node_is_error(top) && language != SourceLanguage::Json);
    if (!cut) {
      reach *= 4;
      continue;
    }
    const Seam next{begin, begin_point, lists.symbols.size(), lists.imports.size(), ts_node_start_byte(*cut),
                    ts_node_symbol(*cut), ts_node_end_byte(*cut)};
    const TSPoint cut_point = ts_node_start_point(*cut);
    if (language == SourceLanguage::Json) {
      // The object cut short is an error node, whose children may also be members of objects
      // inside it: the piece's members are read again on their own, up to the last one before the
      // cut (the comma after it belongs to no piece), between the object's opening bracket and
      // the text's last one. They are the object's own when that reads as one object, whole and
      // without an error; otherwise the piece is read again longer.
      const TSNode before = ts_node_prev_named_sibling(*cut);
      if (ts_node_is_null(before) || !closing) {
        reach *= 4;
        continue;
      }
      const Stretches members_within =
          stretches(opening, begin, begin_point, ts_node_end_byte(before), ts_node_end_point(before), closing);
      tree.reset();
      Parse members{source, begin, source.size(), deadline, &reread};
      tree = parse_stretch(grammar, members, Counting::On, &members_within, refused);
      if (refused || members.timed_out) return std::nullopt;
      spend(members);
      if (!tree) break;
      if (ts_node_has_error(ts_tree_root_node(tree.get()))) {
        reach *= 4;
        continue;
      }
    }
    append(lists, languages::extract_symbols_for_language(language, tree.get(), source), begin, next.cut);
    seam = next;
    has_seam = true;
    begin = next.cut;
    begin_point = cut_point;
    cut_before = std::numeric_limits<std::uint64_t>::max();
    reach = length;
  }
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

namespace {

// The allowance with its fixed parts divided by 2^`fixed_shift`.
ParseWork allowance_with(std::uint64_t parsed, std::uint64_t read, unsigned fixed_shift) noexcept {
  // Offsets are below 2^32 (the parser's limit), so none of these products overflows.
  ParseWork allowance;
  allowance.characters = ((std::uint64_t{32} << 20) >> fixed_shift) + 256 * parsed + read;
  allowance.steps = (std::uint64_t{1024} >> fixed_shift) + parsed / 4;
  allowance.allocated = ((std::uint64_t{16} << 20) >> fixed_shift) + 8192 * parsed;
  allowance.held = std::min(((std::uint64_t{64} << 20) >> fixed_shift) + 512 * parsed, kHeldCeiling);
  allowance.scans = ((std::uint64_t{64} << 20) >> fixed_shift) + 2048 * parsed;
  return allowance;
}

}  // namespace

ParseWork work_allowance(std::uint64_t parsed, std::uint64_t read) noexcept { return allowance_with(parsed, read, 0); }

ParseWork piece_allowance(std::uint64_t parsed, std::uint64_t read) noexcept { return allowance_with(parsed, read, 4); }

ParseWork reread_allowance(std::uint64_t parsed, std::uint64_t read) noexcept {
  ParseWork allowance = allowance_with(parsed, read, 0);
  allowance.characters *= 2;
  allowance.steps *= 2;
  allowance.allocated *= 2;
  allowance.scans *= 2;
  return allowance;
}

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

  std::uint64_t whole_parsed = 0;
  if (!lengths.as_if_stopped || counting == Counting::Off) {
    Parse whole{source, 0, source.size(), deadline};
    whole.track_peak = account != nullptr;
    bool refused = false;
    TreeHandle tree = parse_stretch(grammar, whole, counting, nullptr, refused);
    if (account != nullptr)
      *account = ParseAccount{whole.work, whole.parsed, whole.read, whole.peak_use, whole.stopped};
    // Past the caller's deadline there is no answer.
    if (refused || whole.timed_out) return std::nullopt;
    whole_parsed = whole.parsed;
    if (!whole.stopped) {
      if (!tree) return std::nullopt;
      languages::Extracted lists = languages::extract_symbols_for_language(language, tree.get(), source);
      return ExtractionResult{std::move(lists.symbols), std::move(lists.imports), language};
    }
  }
  return read_in_pieces(grammar, source, language, deadline, account, lengths,
                        std::max<std::uint64_t>(whole_parsed, std::uint64_t{4} * lengths.longest));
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
