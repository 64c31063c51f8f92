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
  // Their word-list hashes.
  std::uint32_t text_hash = 0;
  std::uint32_t stem_hash = 0;
  std::vector<std::uint32_t> synonym_hashes;
  std::vector<std::uint32_t> synonym_stem_hashes;
};

}  // namespace

void Memgine::WordList::assign(const std::vector<std::string_view>& unique) {
  std::vector<std::pair<std::uint32_t, std::string_view>> ordered;
  ordered.reserve(unique.size());
  for (std::string_view w : unique) ordered.emplace_back(hash_of(w), w);
  std::sort(ordered.begin(), ordered.end());
  bytes.clear();
  hashes.clear();
  words.clear();
  hashes.reserve(ordered.size());
  words.reserve(ordered.size());
  for (const auto& [hash, w] : ordered) {
    hashes.push_back(hash);
    words.emplace_back(static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(w.size()));
    bytes += w;
  }
}

bool Memgine::WordList::contains(std::string_view word, std::uint32_t hash) const {
  for (auto it = std::lower_bound(hashes.begin(), hashes.end(), hash); it != hashes.end() && *it == hash; ++it) {
    if (at(static_cast<std::size_t>(it - hashes.begin())) == word) return true;
  }
  return false;
}

const Memgine::ScoringEntry& Memgine::scoring_entry(NodeIndex index) const {
  ScoringEntry& entry = scoring_cache_[index];
  if (entry.generation == slot_generation_[index]) return entry;
  const MemoryNode& node = graph_.node(index);
  entry.text = node_text(node);
  const TermSet keywords = extract_keywords(entry.text, node.content_kind);
  TermSet stems;
  for (const std::string& k : keywords) stems.insert(strip_word_suffix(k));
  entry.keywords.assign(std::vector<std::string_view>(keywords.begin(), keywords.end()));
  entry.stems.assign(std::vector<std::string_view>(stems.begin(), stems.end()));
  entry.generation = slot_generation_[index];
  return entry;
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
    term.text_hash = WordList::hash_of(term.text);
    term.stem_hash = WordList::hash_of(term.stem);
    for (const std::string& s : topic_synonyms(t)) term.synonyms.push_back(s);
    std::sort(term.synonyms.begin(), term.synonyms.end());
    for (const std::string& s : term.synonyms) {
      term.synonym_stems.push_back(strip_word_suffix(s));
      term.synonym_hashes.push_back(WordList::hash_of(s));
      term.synonym_stem_hashes.push_back(WordList::hash_of(term.synonym_stems.back()));
    }
    terms.push_back(std::move(term));
  }
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.text < b.text; });

  const float n = static_cast<float>(std::max<std::size_t>(graph_.node_count(), 1));
  if (scoring_cache_.size() < graph_.node_bound()) scoring_cache_.resize(graph_.node_bound());

  // The eligible nodes with their keywords. Only the query terms' document frequencies are ever
  // read, so only theirs are counted.
  std::vector<std::pair<NodeIndex, const ScoringEntry*>> candidates;
  std::vector<std::uint32_t> frequency(terms.size(), 0);
  for (NodeIndex i = 0; i < graph_.node_bound(); ++i) {
    const MemoryNode* node = graph_.find(i);
    if (node == nullptr || is_inactive(node->kind)) continue;
    const ScoringEntry& entry = scoring_entry(i);
    for (std::size_t t = 0; t < terms.size(); ++t) frequency[t] += entry.keywords.contains(terms[t].text, terms[t].text_hash) ? 1 : 0;
    candidates.emplace_back(i, &entry);
  }
  // A keyword of c documents weighs max(ln(N / (c + 1)), 0.1); a term that is no keyword, 1.0.
  std::vector<float> weights;
  weights.reserve(terms.size());
  for (const std::uint32_t c : frequency) {
    weights.push_back(c == 0 ? 1.0f : std::max(std::log(n / static_cast<float>(c + 1)), kMinWeight));
  }

  std::vector<std::pair<float, NodeIndex>> results;
  for (const auto& [index, entry] : candidates) {
    float r = 0.0f;
    float d = 0.0f;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const Term& term = terms[t];
      const float w = weights[t];
      d += 3.0f * w;
      float factor = 0.0f;
      if (entry->keywords.contains(term.text, term.text_hash)) {
        factor = 3.0f;
      } else if (entry->stems.contains(term.stem, term.stem_hash)) {
        factor = 2.0f;
      } else {
        bool synonym = false;
        for (std::size_t s = 0; s < term.synonyms.size() && !synonym; ++s) {
          synonym = entry->keywords.contains(term.synonyms[s], term.synonym_hashes[s]) ||
                    entry->stems.contains(term.synonym_stems[s], term.synonym_stem_hashes[s]);
        }
        if (synonym) {
          factor = 1.5f;
        } else if (mentions(entry->text, term.text)) {
          factor = 1.0f;
        }
      }
      r += factor * w;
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
