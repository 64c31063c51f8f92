// Lexical retrieval: IDF-weighted scoring of the graph's nodes for a query, the relevance share
// of one text and path-pattern matching. All arithmetic is in 32-bit floats.
#include "kiv/memgine/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "kiv/memgine/memgine.hpp"
#include "kiv/memgine/text.hpp"
#include "ranking.hpp"

namespace kiv::memgine {
namespace {

constexpr float kMinWeight = 0.1f;

bool mentions(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string node_text(const MemoryNode& node) {
  std::string text;
  text.reserve(node.key.size() + 1 + node.content.size());
  text += node.key;
  text += ' ';
  text += node.content;
  return base::utf8::to_lower(text);
}

// What the scoring needs of one query term, worked out once per call.
struct Term {
  std::string text;
  std::string stem;
  std::vector<std::string> synonyms;       // spelled as in the topic groups
  std::vector<std::string> synonym_stems;  // same order
};

}  // namespace

namespace {

// The separators of `prose_terms`.
bool is_piece_separator(char32_t c) {
  return c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || base::utf8::is_white_space(c);
}

// The distinct non-empty pieces of the well-formed `text` split at the prose separators, as they
// stand (the text is lower-cased already).
std::vector<std::string_view> prose_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    std::size_t len = 1;
    if (b >= 0x80) {
      const base::utf8::Decoded d = base::utf8::decode(text, i);
      c = d.code_point;
      len = d.length;
    }
    if (is_piece_separator(c)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (i > start) out.push_back(text.substr(start, i - start));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_ascii_punctuation(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  }
  return false;
}

const std::vector<NodeIndex> kNoSlotsWithWord;

}  // namespace

void Memgine::mark_for_index(NodeIndex index) {
  WordIndex& x = word_index_;
  if (x.slots.size() <= index) {
    x.slots.resize(static_cast<std::size_t>(index) + 1);
    x.repeats.resize(x.slots.size(), 0);
  }
  if (x.slots[index].marked) return;
  x.slots[index].marked = true;
  x.marked.push_back(index);
}

void Memgine::update_word_index() const {
  WordIndex& x = word_index_;
  if (x.marked.empty()) return;
  const auto id_of = [&](std::string_view word) {
    auto it = x.ids.find(word);
    if (it != x.ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(x.words.size());
    x.words.emplace_back(word);
    x.postings.emplace_back();
    x.ids.emplace(std::string(word), id);
    return id;
  };
  // The id of the stem of the word `id`, worked out once per word.
  const auto stem_id_of = [&](std::uint32_t id) {
    if (x.stems.size() <= id) x.stems.resize(static_cast<std::size_t>(id) + 1, kNoWord);
    if (x.stems[id] == kNoWord) {
      const std::uint32_t stem = id_of(strip_word_suffix(x.words[id]));
      x.stems[id] = stem;
    }
    return x.stems[id];
  };
  // Slot by slot in ascending order, so that a list gets its new slots in order and most of them
  // after its last one; the others are merged in at the end, after the removals.
  std::sort(x.marked.begin(), x.marked.end());
  std::unordered_map<std::uint64_t, std::vector<NodeIndex>> removed;  // by word id << 3 | role
  std::unordered_map<std::uint64_t, std::vector<NodeIndex>> late;
  std::vector<NodeIndex> added;  // the slots whose words come in, ascending
  std::size_t entries = 0;       // the list entries they make
  for (const NodeIndex s : x.marked) {
    IndexedSlot& slot = x.slots[s];
    slot.marked = false;
    const MemoryNode* node = graph_.find(s);
    const std::uint64_t wanted = node != nullptr && !is_inactive(node->kind) ? slot_generation_[s] : 0;
    if (wanted == slot.generation) continue;
    for (std::uint8_t r = 0; r < kWordRoles; ++r) {
      for (const std::uint32_t id : slot.words(r)) removed[std::uint64_t{id} << 3 | r].push_back(s);
    }
    slot.ids.clear();
    slot.ends = {};
    x.repeats[s] = 0;
    slot.generation = wanted;
    if (wanted == 0) {
      slot.ids.shrink_to_fit();
      continue;
    }
    const std::string text = node_text(*node);
    const TermSet keywords = extract_keywords(text, node->content_kind);
    const auto take = [&](WordRole role, const auto& words) {
      for (const auto& w : words) slot.ids.push_back(id_of(w));
      slot.ends[role] = static_cast<std::uint32_t>(slot.ids.size());
    };
    // The distinct stems of the words of `of`.
    const auto take_stems = [&](WordRole role, WordRole of) {
      const std::uint32_t begin = of == 0 ? 0 : slot.ends[of - 1];
      const std::uint32_t end = slot.ends[of];
      const std::size_t first = slot.ids.size();
      for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t stem = stem_id_of(slot.ids[k]);
        slot.ids.push_back(stem);
      }
      const auto from = slot.ids.begin() + static_cast<std::ptrdiff_t>(first);
      std::sort(from, slot.ids.end());
      slot.ids.erase(std::unique(from, slot.ids.end()), slot.ids.end());
      slot.ends[role] = static_cast<std::uint32_t>(slot.ids.size());
    };
    const auto repeat = [&](WordRole role) {
      x.repeats[s] |= static_cast<std::uint8_t>(1u << role);
      slot.ends[role] = static_cast<std::uint32_t>(slot.ids.size());
    };
    // Prose keywords are the pieces of the lower-cased text, which `text` is already (when
    // lower-casing it again changes nothing); without ASCII punctuation the tokens are the same
    // pieces, and their stems the keywords' stems.
    const bool prose_pieces_are_keywords = !is_code_kind(node->content_kind) && base::utf8::to_lower(text) == text;
    const bool tokens_are_keywords = prose_pieces_are_keywords && !has_ascii_punctuation(text);
    if (tokens_are_keywords) slot.ids.reserve(2 * keywords.size());
    take(kKeyword, keywords);
    take_stems(kStem, kKeyword);
    if (prose_pieces_are_keywords) {
      repeat(kPiece);
    } else {
      take(kPiece, prose_pieces(text));
    }
    if (tokens_are_keywords) {
      repeat(kToken);
      repeat(kTokenStem);
    } else {
      take(kToken, word_tokens(text));
      take_stems(kTokenStem, kToken);
      slot.ids.shrink_to_fit();
    }
    added.push_back(s);
    for (std::uint8_t r = 0; r < kWordRoles; ++r) entries += slot.words(r).size();
  }
  x.marked.clear();

  // A list gets a run of new slots at its end when they all come after its last one, else they
  // wait in `late`.
  const auto append = [&](std::uint32_t key, std::span<const NodeIndex> run) {
    std::vector<NodeIndex>& list = x.postings[key / kWordRoles][key % kWordRoles];
    if (list.empty() || list.back() < run.front()) {
      list.insert(list.end(), run.begin(), run.end());
    } else {
      std::vector<NodeIndex>& wait = late[std::uint64_t{key / kWordRoles} << 3 | key % kWordRoles];
      wait.insert(wait.end(), run.begin(), run.end());
    }
  };
  const std::size_t keys = x.postings.size() * kWordRoles;
  if (entries < keys / 2) {
    for (const NodeIndex s : added) {
      for (std::uint8_t r = 0; r < kWordRoles; ++r) {
        for (const std::uint32_t id : x.slots[s].words(r)) {
          append(static_cast<std::uint32_t>(id * kWordRoles + r), std::span<const NodeIndex>(&s, 1));
        }
      }
    }
  } else {
    // Many slots at once (a store filled in bulk): every list is given its exact room first, then
    // the entries are grouped by list a block of slots at a time, so that each list is reached
    // once per block rather than once per slot.
    std::vector<std::uint32_t> count(keys, 0);
    for (const NodeIndex s : added) {
      for (std::uint8_t r = 0; r < kWordRoles; ++r) {
        for (const std::uint32_t id : x.slots[s].words(r)) ++count[id * kWordRoles + r];
      }
    }
    for (std::size_t key = 0; key < keys; ++key) {
      if (count[key] != 0) {
        std::vector<NodeIndex>& list = x.postings[key / kWordRoles][key % kWordRoles];
        list.reserve(list.size() + count[key]);
        count[key] = 0;
      }
    }
    constexpr std::size_t kBlock = 4096;
    std::vector<std::uint32_t> touched;  // the lists of the block, in the order of their runs
    std::vector<NodeIndex> grouped;
    for (std::size_t from = 0; from < added.size(); from += kBlock) {
      const std::span<const NodeIndex> block =
          std::span<const NodeIndex>(added).subspan(from, std::min(kBlock, added.size() - from));
      touched.clear();
      std::size_t total = 0;
      for (const NodeIndex s : block) {
        for (std::uint8_t r = 0; r < kWordRoles; ++r) {
          for (const std::uint32_t id : x.slots[s].words(r)) {
            if (count[id * kWordRoles + r]++ == 0) touched.push_back(id * kWordRoles + r);
          }
        }
      }
      for (const std::uint32_t key : touched) {  // `count` becomes where each run starts
        const std::uint32_t n = count[key];
        count[key] = static_cast<std::uint32_t>(total);
        total += n;
      }
      grouped.resize(total);
      for (const NodeIndex s : block) {
        for (std::uint8_t r = 0; r < kWordRoles; ++r) {
          for (const std::uint32_t id : x.slots[s].words(r)) grouped[count[id * kWordRoles + r]++] = s;
        }
      }
      std::size_t begin = 0;  // `count` now holds where each run ends
      for (const std::uint32_t key : touched) {
        append(key, std::span<const NodeIndex>(grouped).subspan(begin, count[key] - begin));
        begin = count[key];
        count[key] = 0;
      }
    }
  }

  for (auto& [key, slots] : removed) {
    std::vector<NodeIndex>& list = x.postings[key >> 3][key & 7];
    // `slots` is ascending; a slot whose words came in again in this update is only in `late`
    // (the list held it already), and its old entry leaves the list.
    // (A lambda takes a reference rather than the binding itself: clang before 16 cannot
    // capture a structured binding.)
    const std::vector<NodeIndex>& gone = slots;
    std::size_t k = 0;
    std::erase_if(list, [&](NodeIndex n) {
      while (k < gone.size() && gone[k] < n) ++k;
      if (k < gone.size() && gone[k] == n) {
        ++k;
        return true;
      }
      return false;
    });
  }
  for (auto& [key, slots] : late) {
    std::vector<NodeIndex>& list = x.postings[key >> 3][key & 7];
    const std::size_t old_size = list.size();
    list.insert(list.end(), slots.begin(), slots.end());
    std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(old_size), list.end());
  }
}

const std::vector<NodeIndex>& Memgine::slots_with(std::string_view word, WordRole role) const {
  auto it = word_index_.ids.find(word);
  return it == word_index_.ids.end() ? kNoSlotsWithWord : word_index_.postings[it->second][role];
}

const std::vector<std::uint32_t>& Memgine::words_containing(const std::string& text) const {
  WordIndex& x = word_index_;
  // The texts of a few thousand queries are kept; words only ever join the vocabulary, so an
  // entry is brought up to date by looking at the words added since.
  if (x.containing.size() > 4096 && !x.containing.contains(text)) x.containing.clear();
  auto& [seen, ids] = x.containing[text];
  for (; seen < x.words.size(); ++seen) {
    const std::string& w = x.words[seen];
    if (w.size() >= text.size() && w.find(text) != std::string::npos) ids.push_back(static_cast<std::uint32_t>(seen));
  }
  return ids;
}

ScoredNodes Memgine::score_facts_for_query(std::string_view query, std::size_t limit) const {
  const TermSet query_terms = prose_terms(query);
  if (query_terms.empty() || limit == 0) return {};

  // The terms in a fixed order, so that the float sums do not depend on hashing.
  std::vector<Term> terms;
  terms.reserve(query_terms.size());
  for (const std::string& t : query_terms) {
    Term term;
    term.text = t;
    term.stem = strip_word_suffix(t);
    for (const std::string& s : topic_synonyms(t)) term.synonyms.push_back(s);
    std::sort(term.synonyms.begin(), term.synonyms.end());
    for (const std::string& s : term.synonyms) term.synonym_stems.push_back(strip_word_suffix(s));
    terms.push_back(std::move(term));
  }
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.text < b.text; });

  update_word_index();
  WordIndex& x = word_index_;
  const float n = static_cast<float>(std::max<std::size_t>(graph_.node_count(), 1));
  // A keyword of c active nodes weighs max(ln(N / (c + 1)), 0.1); a term that is no keyword, 1.0.
  std::vector<float> weights;
  weights.reserve(terms.size());
  for (const Term& term : terms) {
    const auto c = static_cast<std::uint32_t>(slots_with(term.text, kKeyword).size());
    weights.push_back(c == 0 ? 1.0f : std::max(std::log(n / static_cast<float>(c + 1)), kMinWeight));
  }

  // Per term, the slots it matches with the best match level (4 keyword, 3 stem, 2 synonym,
  // 1 substring of the text), ascending by slot.
  if (x.levels.size() < graph_.node_bound()) x.levels.resize(graph_.node_bound(), 0);
  std::vector<std::vector<std::pair<NodeIndex, std::uint8_t>>> matches(terms.size());
  std::vector<NodeIndex> touched;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const Term& term = terms[t];
    touched.clear();
    const auto raise = [&](const std::vector<NodeIndex>& slots, std::uint8_t level) {
      for (const NodeIndex s : slots) {
        std::uint8_t& l = x.levels[s];
        if (l == 0) touched.push_back(s);
        l = std::max(l, level);
      }
    };
    const auto raise_repeating = [&](const std::vector<NodeIndex>& slots, WordRole role, std::uint8_t level) {
      for (const NodeIndex s : slots) {
        if (!(x.repeats[s] & (1u << role))) continue;
        std::uint8_t& l = x.levels[s];
        if (l == 0) touched.push_back(s);
        l = std::max(l, level);
      }
    };
    for (const std::uint32_t id : words_containing(term.text)) {
      raise(x.postings[id][kPiece], 1);
      raise_repeating(x.postings[id][kKeyword], kPiece, 1);
    }
    for (std::size_t s = 0; s < term.synonyms.size(); ++s) {
      raise(slots_with(term.synonyms[s], kKeyword), 2);
      raise(slots_with(term.synonym_stems[s], kStem), 2);
    }
    raise(slots_with(term.stem, kStem), 3);
    raise(slots_with(term.text, kKeyword), 4);
    std::sort(touched.begin(), touched.end());
    matches[t].reserve(touched.size());
    for (const NodeIndex s : touched) {
      matches[t].emplace_back(s, x.levels[s]);
      x.levels[s] = 0;
    }
  }
  // Every slot some term matches, ascending: the order of a scan over the slots.
  std::vector<NodeIndex> candidates;
  for (const auto& m : matches) {
    const std::size_t middle = candidates.size();
    for (const auto& [s, level] : m) candidates.push_back(s);
    std::inplace_merge(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(middle), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }

  static constexpr float kFactor[5] = {0.0f, 1.0f, 1.5f, 2.0f, 3.0f};
  std::vector<std::size_t> cursor(terms.size(), 0);
  std::vector<std::pair<float, NodeIndex>> results;
  results.reserve(candidates.size());
  for (const NodeIndex index : candidates) {
    float r = 0.0f;
    float d = 0.0f;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const float w = weights[t];
      d += 3.0f * w;
      std::uint8_t level = 0;
      if (cursor[t] < matches[t].size() && matches[t][cursor[t]].first == index) level = matches[t][cursor[t]++].second;
      r += kFactor[level] * w;
    }
    if (d > 0.0f && r / d > 0.0f) results.emplace_back(r / d, index);
  }

  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return ranks_before(a.first, b.first); });
  ScoredNodes out;
  const std::size_t kept = std::min(limit, results.size());
  out.indices.reserve(kept);
  out.scores.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    out.indices.push_back(results[i].second);
    out.scores.push_back(results[i].first);
  }
  return out;
}

std::size_t Memgine::relevance_matches(std::string_view query, std::vector<std::uint32_t>& out) const {
  out.assign(graph_.node_bound(), 0);
  const TermSet query_words = word_tokens(base::utf8::to_lower(query));
  if (query_words.empty()) return 0;
  update_word_index();
  WordIndex& x = word_index_;
  if (x.levels.size() < graph_.node_bound()) x.levels.resize(graph_.node_bound(), 0);
  std::vector<NodeIndex> touched;
  const auto mark = [&](const std::vector<NodeIndex>& slots) {
    for (const NodeIndex s : slots) {
      if (x.levels[s] == 0) {
        x.levels[s] = 1;
        touched.push_back(s);
      }
    }
  };
  // The slots among `slots` (of the keywords or stems) whose words in `role` repeat those.
  const auto mark_repeating = [&](const std::vector<NodeIndex>& slots, WordRole role) {
    for (const NodeIndex s : slots) {
      if ((x.repeats[s] & (1u << role)) && x.levels[s] == 0) {
        x.levels[s] = 1;
        touched.push_back(s);
      }
    }
  };
  for (const std::string& q : query_words) {
    touched.clear();
    // A word of the query has no white space nor ASCII punctuation, so it is in the text exactly
    // when it is in one of the text's pieces.
    for (const std::uint32_t id : words_containing(q)) {
      mark(x.postings[id][kPiece]);
      mark_repeating(x.postings[id][kKeyword], kPiece);
    }
    const std::string stem = strip_word_suffix(q);
    mark(slots_with(stem, kTokenStem));
    mark_repeating(slots_with(stem, kStem), kTokenStem);
    for (const std::string& s : topic_synonyms(q)) {
      mark(slots_with(s, kToken));
      mark_repeating(slots_with(s, kKeyword), kToken);
      const std::string synonym_stem = strip_word_suffix(s);
      mark(slots_with(synonym_stem, kTokenStem));
      mark_repeating(slots_with(synonym_stem, kStem), kTokenStem);
    }
    for (const NodeIndex s : touched) {
      ++out[s];
      x.levels[s] = 0;
    }
  }
  return query_words.size();
}

float text_relevance_score(std::string_view query, std::string_view a, std::string_view b) {
  const TermSet query_words = word_tokens(base::utf8::to_lower(query));
  if (query_words.empty()) return 0.0f;
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined += a;
  joined += ' ';
  joined += b;
  const std::string text = base::utf8::to_lower(joined);
  const TermSet words = word_tokens(text);
  TermSet stems;
  for (const std::string& w : words) stems.insert(strip_word_suffix(w));
  std::size_t matched = 0;
  for (const std::string& q : query_words) {
    bool match = mentions(text, q) || stems.contains(strip_word_suffix(q));
    if (!match) {
      for (const std::string& s : topic_synonyms(q)) {
        if (words.contains(s) || stems.contains(strip_word_suffix(s))) {
          match = true;
          break;
        }
      }
    }
    matched += match ? 1 : 0;
  }
  return static_cast<float>(matched) / static_cast<float>(query_words.size());
}

namespace {

float pair_score(std::string_view path, std::string_view pattern) {
  if (mentions(pattern, "**")) {
    std::string prefix;
    for (std::size_t i = 0; i < pattern.size();) {
      if (pattern.substr(i, 3) == "/**") {
        prefix += '/';
        i += 3;
      } else {
        prefix += pattern[i];
        ++i;
      }
    }
    std::string stripped;
    for (std::size_t i = 0; i < prefix.size();) {
      if (std::string_view(prefix).substr(i, 2) == "**") {
        i += 2;
      } else {
        stripped += prefix[i];
        ++i;
      }
    }
    return path.starts_with(stripped) ? 1.0f : 0.0f;
  }
  if (mentions(pattern, "*")) {
    std::string_view rest = pattern;
    while (rest.starts_with('*')) rest.remove_prefix(1);
    return path.ends_with(rest) ? 0.8f : 0.0f;
  }
  if (path == pattern) return 1.0f;
  if (mentions(path, pattern) || mentions(pattern, path)) return 0.6f;
  return 0.0f;
}

}  // namespace

float scope_match_score(std::span<const std::string> paths, std::span<const std::string> patterns) {
  float best = 0.0f;
  for (const std::string& p : paths) {
    for (const std::string& x : patterns) best = std::max(best, pair_score(p, x));
  }
  return best;
}

}  // namespace kiv::memgine
