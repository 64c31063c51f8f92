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

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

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

ScoredNodes Memgine::score_facts_for_query(std::string_view query, std::size_t limit) const {
  const TermSet query_terms = prose_terms(query);
  if (query_terms.empty() || limit == 0) return {};

  // The terms in a fixed order, so that the float sums do not depend on hashing.
  std::vector<Term> terms;
  terms.reserve(query_terms.size());
  for (const std::string& t : query_terms) {
    Term term{t, strip_word_suffix(t), {}, {}};
    for (const std::string& s : topic_synonyms(t)) term.synonyms.push_back(s);
    std::sort(term.synonyms.begin(), term.synonyms.end());
    for (const std::string& s : term.synonyms) term.synonym_stems.push_back(strip_word_suffix(s));
    terms.push_back(std::move(term));
  }
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.text < b.text; });

  // The stems a node's keywords are compared against.
  std::unordered_set<std::string_view> wanted_stems;
  for (const Term& term : terms) {
    wanted_stems.insert(term.stem);
    for (const std::string& s : term.synonym_stems) wanted_stems.insert(s);
  }

  const float n = static_cast<float>(std::max<std::size_t>(graph_.node_count(), 1));

  struct Candidate {
    NodeIndex index;
    std::string text;
    TermSet keywords;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<std::string_view, std::uint32_t> document_frequency;
  for (NodeIndex i = 0; i < graph_.node_bound(); ++i) {
    const MemoryNode* node = graph_.find(i);
    if (node == nullptr || is_inactive(node->kind)) continue;
    std::string text = node_text(*node);
    TermSet keywords = extract_keywords(text, node->content_kind);
    candidates.push_back(Candidate{i, std::move(text), std::move(keywords)});
  }
  for (const Candidate& c : candidates) {
    for (const std::string& k : c.keywords) ++document_frequency[k];
  }
  auto weight_of = [&](const std::string& term) -> float {
    auto it = document_frequency.find(term);
    if (it == document_frequency.end()) return 1.0f;
    return std::max(std::log(n / static_cast<float>(it->second + 1)), kMinWeight);
  };
  std::vector<float> weights;
  weights.reserve(terms.size());
  for (const Term& term : terms) weights.push_back(weight_of(term.text));

  // Stems of keywords, computed once per distinct keyword.
  std::unordered_map<std::string_view, std::string> stem_cache;
  auto stem_of = [&](const std::string& keyword) -> const std::string& {
    auto it = stem_cache.find(keyword);
    if (it == stem_cache.end()) it = stem_cache.emplace(keyword, strip_word_suffix(keyword)).first;
    return it->second;
  };

  std::vector<std::pair<float, NodeIndex>> results;
  std::unordered_set<std::string_view> stems_present;  // the wanted stems among the node's keyword stems
  for (const Candidate& c : candidates) {
    stems_present.clear();
    for (const std::string& k : c.keywords) {
      const std::string& stem = stem_of(k);
      if (wanted_stems.contains(stem)) stems_present.insert(stem);
    }
    float r = 0.0f;
    float d = 0.0f;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const Term& term = terms[t];
      const float w = weights[t];
      d += 3.0f * w;
      float factor = 0.0f;
      if (c.keywords.contains(term.text)) {
        factor = 3.0f;
      } else if (stems_present.contains(term.stem)) {
        factor = 2.0f;
      } else {
        bool synonym = false;
        for (std::size_t s = 0; s < term.synonyms.size() && !synonym; ++s) {
          synonym = c.keywords.contains(term.synonyms[s]) || stems_present.contains(term.synonym_stems[s]);
        }
        if (synonym) {
          factor = 1.5f;
        } else if (contains(c.text, term.text)) {
          factor = 1.0f;
        }
      }
      r += factor * w;
    }
    if (d > 0.0f && r / d > 0.0f) results.emplace_back(r / d, c.index);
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
    bool match = contains(text, q) || stems.contains(strip_word_suffix(q));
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
  if (contains(pattern, "**")) {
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
  if (contains(pattern, "*")) {
    std::string_view rest = pattern;
    while (rest.starts_with('*')) rest.remove_prefix(1);
    return path.ends_with(rest) ? 0.8f : 0.0f;
  }
  if (path == pattern) return 1.0f;
  if (contains(path, pattern) || contains(pattern, path)) return 0.6f;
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
