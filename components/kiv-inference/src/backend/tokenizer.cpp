/*
 * Implements the byte-level BPE tokenizer that a tokenizer.json describes. from_json builds the
 * lookup tables and refuses settings the encoder does not implement. Encoding cuts the input at
 * added tokens, normalises the text between them, splits it into words by the Qwen pattern and
 * merges each word's bytes into token ids. Decoding maps token characters back to bytes and joins
 * them. The encoding and decoding methods are const and work on tables filled at load time.
 */
#include "kiv/inference/backend/tokenizer.hpp"

#include "backend/tokenizer_detail.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <fstream>
#include <queue>
#include <sstream>

#include <fmt/format.h>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {
namespace {

using kiv::base::Outcome;
using kiv::json::Value;

// The pre-tokenizer pattern of the Qwen2 and Qwen3 tokenizers, scanned by hand below.
constexpr std::string_view kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// GPT-2's byte-to-character table: printable bytes stand for themselves, the others for
// U+0100 onwards in byte order.
struct ByteTable {
  char32_t to_char[256];
  std::unordered_map<char32_t, std::uint8_t> to_byte;
  // A gap character is the next free one from U+0100 on: bytes 0 to 32 are all gaps, so byte 0
  // becomes U+0100 and the space, byte 32, becomes U+0120. No two bytes share a character, which
  // lets to_byte reverse the table.
  ByteTable() {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      to_char[b] = printable ? static_cast<char32_t>(b) : next++;
      to_byte.emplace(to_char[b], static_cast<std::uint8_t>(b));
    }
  }
};
const ByteTable& byte_table() {
  // Built on first use and shared by all tokenizers.
  static const base::NoDestroy<ByteTable> table;
  return *table;
}

// Line breaks have a class of their own because the pattern treats \r and \n apart from other
// white space; is_space joins the two again.
enum class CharClass : std::uint8_t { letter, number, space, newline, other };

CharClass classify(char32_t c) {
  // Must come before the ASCII range test below, whose 0x09 to 0x0D would take both line breaks as
  // plain space.
  if (c == U'\r' || c == U'\n') return CharClass::newline;
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::letter;
    if (c >= '0' && c <= '9') return CharClass::number;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return CharClass::space;
    return CharClass::other;
  }
  // Beyond ASCII, the Unicode properties decide: the no-break space U+00A0 counts as space, and
  // any category of letter or number counts as such.
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) return CharClass::space;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  if (mask & U_GC_L_MASK) return CharClass::letter;
  if (mask & U_GC_N_MASK) return CharClass::number;
  return CharClass::other;
}

bool is_space(CharClass c) { return c == CharClass::space || c == CharClass::newline; }

// The offset is the character's byte position, so pieces found by character index can be cut as
// views from the original text.
struct Char {
  char32_t cp;
  CharClass cls;
  std::size_t offset;
};

// Splits text (valid UTF-8) into the pieces the Qwen pattern matches, in order; together they
// cover the text. Each alternative is tried in the pattern's order with its greedy,
// backtracking meaning.
template <class Emit>
void pre_tokenize(std::string_view text, Emit&& emit) {
  std::vector<Char> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::utf8::decode(text, i);
    chars.push_back({d.code_point, classify(d.code_point), i});
    i += d.length;
  }
  const std::size_t n = chars.size();
  // The index one past the last character maps to the text's size, which closes the final piece.
  auto offset = [&](std::size_t k) { return k < n ? chars[k].offset : text.size(); };
  // Setting bit 0x20 lowers ASCII letters. It alters some other characters too, but none of them
  // turns into a letter compared below.
  auto lower = [](char32_t c) { return c < 0x80 ? static_cast<char32_t>(c | 0x20) : c; };
  std::size_t i = 0;
  while (i < n) {
    // Zero means that nothing has matched yet; a match ends after i, so it cannot be zero.
    std::size_t end = 0;
    // 1. English contractions, any case ('s also as 'ſ, its case-folded twin).
    if (chars[i].cp == U'\'' && i + 1 < n) {
      // The contraction matches whatever follows it: "'sun" is split into "'s" and "un".
      const char32_t a = lower(chars[i + 1].cp);
      const char32_t b = i + 2 < n ? lower(chars[i + 2].cp) : 0;
      if (a == U's' || a == U'ſ' || a == U't' || a == U'm' || a == U'd') end = i + 2;
      else if ((a == U'r' && b == U'e') || (a == U'v' && b == U'e') || (a == U'l' && b == U'l')) end = i + 3;
    }
    // 2. [^\r\n\p{L}\p{N}]?\p{L}+
    if (!end) {
      std::size_t j = i;
      const CharClass c = chars[i].cls;
      // One leading character that is no letter, number or line break joins the word, so " world"
      // and "(abc" are single pieces. Without a letter right behind it, j stays and the later
      // alternatives are tried.
      if (c != CharClass::newline && c != CharClass::letter && c != CharClass::number && i + 1 < n &&
          chars[i + 1].cls == CharClass::letter)
        j = i + 1;
      if (chars[j].cls == CharClass::letter) {
        while (j < n && chars[j].cls == CharClass::letter) ++j;
        end = j;
      }
    }
    // 3. \p{N}
    if (!end && chars[i].cls == CharClass::number) end = i + 1;
    // 4.  ?[^\s\p{L}\p{N}]+[\r\n]*
    if (!end) {
      std::size_t j = i;
      // The space is taken along when a symbol follows, and line breaks after the symbols belong
      // to the piece too, so " ?!" with a line break behind it is one piece.
      if (chars[j].cp == U' ' && j + 1 < n && chars[j + 1].cls == CharClass::other) ++j;
      if (chars[j].cls == CharClass::other) {
        while (j < n && chars[j].cls == CharClass::other) ++j;
        while (j < n && chars[j].cls == CharClass::newline) ++j;
        end = j;
      }
    }
    if (!end && is_space(chars[i].cls)) {
      std::size_t run = i;
      while (run < n && is_space(chars[run].cls)) ++run;
      // 5. \s*[\r\n]+ : up to the last line break of the run.
      for (std::size_t k = run; k > i; --k) {
        if (chars[k - 1].cls == CharClass::newline) {
          end = k;
          break;
        }
      }
      // 6. \s+(?!\S) : the whole run at the end of the text, else all but its last character.
      if (!end) {
        // Leaving the last space behind lets it lead the next word: "a", three spaces and "b"
        // become "a", two spaces, and " b".
        if (run == n) end = run;
        else if (run - i > 1) end = run - 1;
        else end = run;  // 7. \s+
      }
    }
    if (!end) end = i + 1;  // not reached: every character belongs to some alternative
    emit(text.substr(offset(i), offset(end) - offset(i)));
    i = end;
  }
}

std::string nfc(std::string_view text) {
  // ASCII text is in NFC form already, so the library call is skipped.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // If the normaliser is unavailable or fails, the text is used unchanged and encoding goes on.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Null, a non-object and a missing type all give an empty string, so callers can pass the result
// of a find straight in.
std::string type_of(const Value* v) {
  if (!v || !v->is_object()) return "";
  const Value* t = v->find("type");
  return t && t->is_string() ? t->as_string() : "";
}

// A name from the file in its debug form, as a bounded excerpt: "\"BPE\"".
std::string shown(std::string_view text) {
  return fmt::format("{:?}{}", base::utf8::message_excerpt(text), base::utf8::excerpt_note(text));
}

}  // namespace

// The pieces are views into text, which must outlive them. "Hello, world 42" gives "Hello", ",", "
// world", " ", "4" and "2", as each digit is a piece of its own.
std::vector<std::string_view> detail::pre_tokenize_qwen(std::string_view text) {
  std::vector<std::string_view> out;
  pre_tokenize(text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

Outcome<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return Outcome<Tokenizer>::failure(fmt::format("{}: {}", path.string(), ec.message()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Outcome<Tokenizer>::failure(fmt::format("{}: read failed", path.string()));
  return from_json(text.str());
}

// Settings that would need other behaviour are refused, because accepting them would quietly
// produce token ids that do not fit the model.
Outcome<Tokenizer> Tokenizer::from_json(std::string_view text) {
  using R = Outcome<Tokenizer>;
  Value root;
  try {
    root = kiv::json::parse(text);
  } catch (const std::exception& e) {
    return R::failure(fmt::format("invalid tokenizer.json: {}", e.what()));
  }
  if (!root.is_object()) return R::failure("invalid tokenizer.json: not an object");
  Tokenizer t;
  const Value* model = root.find("model");
  if (type_of(model) != "BPE") return R::failure("unsupported tokenizer model " + shown(type_of(model)));
  const Value* vocab = model->find("vocab");
  if (!vocab || !vocab->is_object()) return R::failure("invalid tokenizer.json: model.vocab is not an object");

  std::uint64_t max_id = 0;
  for (const auto& [token, id] : vocab->as_object()) {
    auto v = id.get_u64();
    if (!v || *v > 0xFFFFFFFFu) return R::failure("invalid tokenizer.json: bad id for " + shown(token));
    t.vocab_.emplace(token, static_cast<std::uint32_t>(*v));
    // max_id is one past the highest id, so it serves as a table size: a highest id of 9 gives 10.
    // The sum is made in 64 bits and does not wrap for the largest 32-bit id.
    max_id = std::max(max_id, *v + 1);
  }
  std::vector<Added> added;
  if (const Value* list = root.find("added_tokens"); list && list->is_array()) {
    for (const Value& a : list->as_array()) {
      const Value* content = a.find("content");
      const Value* id = a.find("id");
      const Value* special = a.find("special");
      if (!content || !content->is_string() || !id || !id->get_u64() || *id->get_u64() > 0xFFFFFFFFu ||
          content->as_string().empty())
        return R::failure("invalid tokenizer.json: bad added token");
      added.push_back({content->as_string(), static_cast<std::uint32_t>(*id->get_u64()),
                       special && special->is_bool() && special->as_bool()});
      max_id = std::max(max_id, *id->get_u64() + 1);
    }
  }
  // The table below is sized by the highest id and not by the number of tokens, so a single huge
  // id could claim a lot of memory. The limit is 16,777,216 entries.
  if (max_id > (1u << 24)) return R::failure("invalid tokenizer.json: token ids too large");
  t.id_to_token_.resize(max_id);
  for (const auto& [token, id] : t.vocab_) t.id_to_token_[id] = {token, false, false, true};
  // Written after the vocabulary, so an added token with the same id replaces the vocabulary's
  // entry.
  for (const Added& a : added) t.id_to_token_[a.id] = {a.content, true, a.special, true};
  // With the longest content first, the first hit in encode_pieces is the longest match; tokens of
  // equal length keep their order in the file.
  std::stable_sort(added.begin(), added.end(),
                   [](const Added& a, const Added& b) { return a.content.size() > b.content.size(); });
  t.added_ = std::move(added);
  // Lets the encoder pass over bytes that start no added token. Reading content[0] relies on empty
  // contents having been refused above.
  for (const Added& a : t.added_) t.added_first_byte_[static_cast<unsigned char>(a.content[0])] = true;

  for (int b = 0; b < 256; ++b) {
    std::string s;
    base::utf8::append(s, byte_table().to_char[b]);
    auto it = t.vocab_.find(s);
    // The value -1 marks a byte without a token, which encode_chunk reports before bpe would use
    // it as an id.
    t.byte_ids_[b] = it == t.vocab_.end() ? -1 : static_cast<std::int64_t>(it->second);
  }

  if (const Value* merges = model->find("merges"); merges && merges->is_array()) {
    // A merge's position in the list is its rank, and lower ranks are applied first.
    std::uint32_t rank = 0;
    for (const Value& m : merges->as_array()) {
      std::string left, right;
      if (const std::string* s = m.get_string()) {
        // The search begins at index 1, so the left part has at least one character; "a b" gives
        // "a" and "b".
        const auto space = s->find(' ', 1);
        if (space == std::string::npos) return R::failure("invalid tokenizer.json: bad merge");
        left = s->substr(0, space);
        right = s->substr(space + 1);
      } else if (const auto* pair = m.get_array(); pair && pair->size() == 2 && (*pair)[0].is_string() &&
                                                   (*pair)[1].is_string()) {
        left = (*pair)[0].as_string();
        right = (*pair)[1].as_string();
      } else {
        return R::failure("invalid tokenizer.json: bad merge");
      }
      auto l = t.vocab_.find(left), r = t.vocab_.find(right), joined = t.vocab_.find(left + right);
      // Merging works on ids alone, so both parts and their joined text need an id at load time.
      if (l == t.vocab_.end() || r == t.vocab_.end() || joined == t.vocab_.end())
        return R::failure(fmt::format("invalid tokenizer.json: merge {} {} is not in the vocabulary",
                                      shown(left), shown(right)));
      // The left id fills the upper 32 bits and the right id the lower, so the pairs (5, 7) and
      // (7, 5) have different keys. bpe builds its keys the same way.
      const std::uint64_t key = (static_cast<std::uint64_t>(l->second) << 32) | r->second;
      // A repeated pair keeps its first entry, though the rank still advances.
      t.merges_.try_emplace(key, Merge{rank++, joined->second});
    }
  }

  // Normaliser: none or NFC.
  if (const Value* norm = root.find("normalizer"); norm && !norm->is_null()) {
    // A sequence is unpacked into its steps and a single normaliser is a list of one; an empty
    // sequence is accepted and leaves the text as it is.
    std::vector<const Value*> steps{norm};
    if (type_of(norm) == "Sequence") {
      steps.clear();
      if (const Value* list = norm->find("normalizers"); list && list->is_array())
        for (const Value& s : list->as_array()) steps.push_back(&s);
    }
    for (const Value* s : steps) {
      if (type_of(s) != "NFC") return R::failure("unsupported normalizer " + shown(type_of(s)));
      t.nfc_ = true;
    }
  }
  // Pre-tokenizer: the Qwen pattern split, then byte-level without its own pattern.
  {
    const Value* pre = root.find("pre_tokenizer");
    bool pattern = false, byte_level_step = false;
    std::vector<const Value*> steps;
    if (type_of(pre) == "Sequence") {
      if (const Value* list = pre->find("pretokenizers"); list && list->is_array())
        for (const Value& s : list->as_array()) steps.push_back(&s);
    } else if (pre && !pre->is_null()) {
      steps.push_back(pre);
    }
    for (const Value* s : steps) {
      const std::string kind = type_of(s);
      if (kind == "Split") {
        const Value* p = s->find("pattern");
        const Value* regex = p ? p->find("Regex") : nullptr;
        const Value* behavior = s->find("behavior");
        if (!regex || !regex->is_string() || regex->as_string() != kQwenPattern || !behavior ||
            !behavior->is_string() || behavior->as_string() != "Isolated")
          return R::failure("unsupported pre-tokenizer pattern");
        pattern = true;
      } else if (kind == "ByteLevel") {
        const Value* use_regex = s->find("use_regex");
        const Value* prefix = s->find("add_prefix_space");
        if ((use_regex && use_regex->is_bool() && use_regex->as_bool()) ||
            (prefix && prefix->is_bool() && prefix->as_bool()))
          return R::failure("unsupported byte-level pre-tokenizer options");
        byte_level_step = true;
      } else {
        return R::failure("unsupported pre-tokenizer " + shown(kind));
      }
    }
    // Both steps must be present, since encoding applies the pattern split and the byte mapping
    // without asking.
    if (!pattern || !byte_level_step) return R::failure("unsupported pre-tokenizer: byte-level with the Qwen pattern expected");
  }
  // Post-processor: byte-level (adds nothing) or a template around the single sequence.
  if (const Value* post = root.find("post_processor"); post && !post->is_null()) {
    std::vector<const Value*> steps{post};
    if (type_of(post) == "Sequence") {
      steps.clear();
      if (const Value* list = post->find("processors"); list && list->is_array())
        for (const Value& s : list->as_array()) steps.push_back(&s);
    }
    for (const Value* s : steps) {
      const std::string kind = type_of(s);
      // This step contributes no ids of its own.
      if (kind == "ByteLevel") continue;
      if (kind != "TemplateProcessing") return R::failure("unsupported post-processor " + shown(kind));
      const Value* single = s->find("single");
      const Value* specials = s->find("special_tokens");
      if (!single || !single->is_array()) return R::failure("invalid tokenizer.json: template without \"single\"");
      // Ids listed before the "Sequence" item go to prefix_ and those after it to suffix_, so a
      // template of A, Sequence, B puts A's ids in front of the text and B's behind.
      bool after = false;
      for (const Value& item : single->as_array()) {
        if (item.find("Sequence")) {
          after = true;
          continue;
        }
        const Value* special = item.find("SpecialToken");
        const Value* name = special ? special->find("id") : nullptr;
        const Value* entry = name && name->is_string() && specials ? specials->find(name->as_string()) : nullptr;
        const Value* ids = entry ? entry->find("ids") : nullptr;
        if (!ids || !ids->is_array()) return R::failure("invalid tokenizer.json: bad template special token");
        for (const Value& id : ids->as_array()) {
          auto v = id.get_u64();
          // The bound keeps the template's ids within id_to_token_.
          if (!v || *v >= max_id) return R::failure("invalid tokenizer.json: bad template special token");
          (after ? t.suffix_ : t.prefix_).push_back(static_cast<std::uint32_t>(*v));
        }
      }
    }
  }
  return R::success(std::move(t));
}

// Applies the best-ranked merge until none fits. The symbols sit in a vector linked by indexes, so
// a merge moves nothing. With "ab" at rank 0 and "abab" at rank 1, the word "abab" merges at 0,
// then at 2; the second merge queues the pair "ab", "ab", which leaves one id. Each byte of word
// must have a token, which encode_chunk has checked.
void Tokenizer::bpe(std::string_view word, std::vector<std::uint32_t>& out) const {
  struct Symbol {
    std::uint32_t id;
    int prev, next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i)
    symbols.push_back({static_cast<std::uint32_t>(byte_ids_[static_cast<unsigned char>(word[i])]),
                       static_cast<int>(i) - 1, i + 1 < word.size() ? static_cast<int>(i) + 1 : -1, true});
  struct Candidate {
    std::uint32_t rank;
    int left;
    std::uint32_t left_id, right_id;
    // Together with std::greater this puts the lowest rank on top, and the leftmost pair among
    // equal ranks.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto push = [&](int left) {
    if (left < 0) return;
    const int right = symbols[left].next;
    if (right < 0) return;
    const std::uint64_t key = (static_cast<std::uint64_t>(symbols[left].id) << 32) | symbols[right].id;
    if (auto it = merges_.find(key); it != merges_.end())
      queue.push({it->second.rank, left, symbols[left].id, symbols[right].id});
  };
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) push(i);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& left = symbols[c.left];
    // Queued pairs are not removed when a neighbour merges, so an outdated one is recognised here:
    // its left symbol is gone, has another id or has no right neighbour.
    if (!left.alive || left.id != c.left_id || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    // The right neighbour may have merged since the pair was queued, which shows in its id.
    if (right.id != c.right_id) continue;
    const std::uint64_t key = (static_cast<std::uint64_t>(left.id) << 32) | right.id;
    // The left symbol takes the joined id and the right one drops out of the chain. The backward
    // link must be mended as well, because push(left.prev) depends on it in later rounds.
    left.id = merges_.at(key).result;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = c.left;
    // The new symbol can form pairs on both sides; push ignores a missing neighbour.
    push(left.prev);
    push(c.left);
  }
  for (const Symbol& s : symbols)
    if (s.alive) out.push_back(s.id);
}

// Runs on text without added tokens, so normalisation does not touch their contents. The byte
// check covers the whole chunk before the first id is appended, which means a failure leaves out
// as it was.
Outcome<bool> Tokenizer::encode_chunk(std::string_view chunk, std::vector<std::uint32_t>& out) const {
  if (chunk.empty()) return Outcome<bool>::success(true);
  const std::string normalized = nfc_ ? nfc(chunk) : std::string(chunk);
  for (unsigned char b : normalized)
    if (byte_ids_[b] < 0) return Outcome<bool>::failure(fmt::format("no token for byte {:#04x}", b));
  pre_tokenize(normalized, [&](std::string_view word) { bpe(word, out); });
  return Outcome<bool>::success(true);
}

Outcome<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Markup is on, so special tokens written in the text are recognised as such.
  const Piece piece{text, true};
  return encode_pieces(std::span<const Piece>(&piece, 1), add_special_tokens);
}

Outcome<std::vector<std::uint32_t>> Tokenizer::encode_pieces(std::span<const Piece> pieces,
                                                             bool add_special_tokens) const {
  using R = Outcome<std::vector<std::uint32_t>>;
  std::vector<std::uint32_t> ids;
  if (add_special_tokens) ids = prefix_;
  // It is not flushed between pieces, so "wor" and "ld" in neighbouring pieces are tokenized as
  // "world". An added token, however, must lie within one piece.
  std::string pending;  // text between added tokens, tokenized as one
  auto flush = [&]() -> Outcome<bool> {
    auto r = encode_chunk(pending, ids);
    pending.clear();
    return r;
  };
  for (const Piece& piece : pieces) {
    // The splitter and the normaliser expect valid UTF-8, so this is settled before any byte of
    // the piece is used.
    if (!base::utf8::is_valid(piece.text)) return R::failure("input is not valid UTF-8");
    std::string_view rest = piece.text;
    std::size_t i = 0;
    while (i < rest.size()) {
      if (!added_first_byte_[static_cast<unsigned char>(rest[i])]) {
        // No added token starts here: take the run up to the next byte that may start one.
        std::size_t j = i + 1;
        while (j < rest.size() && !added_first_byte_[static_cast<unsigned char>(rest[j])]) ++j;
        pending.append(rest, i, j - i);
        i = j;
        continue;
      }
      const Added* hit = nullptr;
      for (const Added& a : added_) {
        // Without markup, special tokens are passed over and stay plain text, while other added
        // tokens still match.
        if (!piece.markup && a.special) continue;
        // Near the end of the text compare sees a shorter substring, which does not equal the
        // token, so nothing is read past the end.
        if (rest.compare(i, a.content.size(), a.content) == 0) {
          hit = &a;  // longest first
          break;
        }
      }
      if (!hit) {
        // The byte could have started an added token but did not. Taking one byte may cut a
        // character in two, yet the rest follows into pending before it is tokenized.
        pending.push_back(rest[i++]);
        continue;
      }
      // The text before the token must be encoded first to keep the ids in order.
      if (auto r = flush(); !r) return R::failure(std::move(r).error());
      ids.push_back(hit->id);
      i += hit->content.size();
    }
  }
  if (auto r = flush(); !r) return R::failure(std::move(r).error());
  if (add_special_tokens) ids.insert(ids.end(), suffix_.begin(), suffix_.end());
  return R::success(std::move(ids));
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::string bytes;
  for (std::uint32_t id : ids) {
    // Ids beyond the table, or without a token, are skipped and do not fail the call.
    if (id >= id_to_token_.size() || !id_to_token_[id].present) continue;
    const TokenText& token = id_to_token_[id];
    if (token.added) {
      // Added tokens hold plain text, so they are copied without the byte mapping used below.
      if (!(skip_special_tokens && token.special)) bytes += token.text;
      continue;
    }
    const std::string& s = token.text;
    for (std::size_t i = 0; i < s.size();) {
      const auto d = base::utf8::decode(s, i);
      const auto& map = byte_table().to_byte;
      // A stored U+0120 followed by "hi" becomes " hi"; a character that stands for no byte is
      // copied as it is.
      if (auto it = map.find(d.code_point); it != map.end()) bytes.push_back(static_cast<char>(it->second));
      else bytes.append(s, i, d.length);
      i += d.length;
    }
  }
  // One character's bytes may be spread over several tokens, so the conversion to text waits until
  // all bytes are joined.
  return base::utf8::lossy(bytes);
}

// Added tokens are searched before the vocabulary, so they win when both hold the same text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const Added& a : added_)
    if (a.content == token) return a.id;
  if (auto it = vocab_.find(std::string(token)); it != vocab_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (id >= id_to_token_.size() || !id_to_token_[id].present) return std::nullopt;
  // This is the stored form, in which a vocabulary token still shows a leading space as U+0120;
  // decode gives the readable text.
  return id_to_token_[id].text;
}

}  // namespace kiv::inference
