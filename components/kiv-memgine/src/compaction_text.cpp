/*
 * Holds the text rules that conversation compaction relies on, as free functions that keep no
 * state between calls. Text is cut into white space tokens, and the telling ones (capitalised,
 * with digits, or marker words) form sorted term sets. Comparing two such sets decides whether a
 * fact covers a turn and whether an extracted fact is supported by its sources. Other functions
 * score a turn's importance, group turns into chunks, and build a summary either by picking
 * sentences or through a prompt whose JSON reply is parsed here. Malformed replies degrade to
 * plain text rather than raising a JSON error.
 */
#include "kiv/memgine/compaction_text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/ir/embedding.hpp"
#include "kiv/ir/json_extract.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/memgine/text.hpp"

namespace kiv::memgine {

namespace utf8 = kiv::base::utf8;

using namespace kiv::json::dsl;
// The two keys must stay the same as those in the JSON shown in both prompts below, or replies no
// longer parse.
KIV_JSON_DEFINE(CompactionResult, "CompactionResult",
                field("summary", &CompactionResult::summary),
                field("key_facts", &CompactionResult::key_facts));

namespace {

// Consulted only for tokens with a capital first letter and no other mark, so that "The" at the
// start of a sentence is not taken for a name.
constexpr std::array<std::string_view, 51> kStopWords = {
    "the", "a", "an", "we", "i", "it", "this", "that", "these", "those", "there", "they", "he",
    "she", "you", "our", "my", "its", "their", "in", "on", "at", "to", "for", "of", "and", "or",
    "is", "was", "were", "are", "be", "been", "has", "have", "had", "will", "would", "can", "could",
    "should", "if", "when", "while", "as", "so", "then", "also", "with", "by", "from"};

// Words that turn or qualify a statement. key_terms adds them, so a fact without "not" cannot
// cover a turn that says "not".
constexpr std::array<std::string_view, 28> kMarkerWords = {
    "not", "no", "never", "except", "instead", "rather", "but", "however", "unless", "without",
    "chose", "chosen", "choosing", "decided", "rejected", "declined", "because", "since", "over", "vs",
    "versus", "although", "though", "despite", "avoid", "avoided", "stopped", "reverted"};

// Looked up as substrings of lower-cased text, so "plan" also matches "planning" and "reject" also
// matches "rejected". Multi-word entries work for the same reason.
constexpr std::array<std::string_view, 17> kDecisionKeywords = {
    "decided", "agreed", "will", "should", "must", "need to", "budget", "deadline", "plan",
    "commit", "approve", "reject", "choose", "selected", "confirmed", "assigned", "action item"};

// Each entry is in the decision list or contains one of its entries ("approved" holds "approve"),
// so testing it after a decision match loses nothing.
constexpr std::array<std::string_view, 6> kKeyFactKeywords = {"decided", "agreed", "confirmed",
                                                              "approved", "selected", "assigned"};

// The short verbs make this a loose filter: as a substring, "is" also matches inside "this".
constexpr std::array<std::string_view, 11> kKeySentenceKeywords = {
    "decided", "agreed", "confirmed", "is", "are", "was", "were", "must", "will", "should", "need"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Expects text already lower-cased, since the word lists are lower case and the search is exact.
template <std::size_t N>
bool contains_any(const std::array<std::string_view, N>& words, std::string_view lower) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != lower.npos; });
}

// A decoded character with its place in bytes, so text can be examined by character and still be
// cut by byte offset.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t length;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    out.push_back({d.code_point, i, d.length});
    i += d.length;
  }
  return out;
}

// The tokens are views into `text`, which must outlive them. Runs of white space give no empty
// tokens, and text without a token gives an empty list.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means that no token is open at the moment.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    if (utf8::is_white_space(d.code_point)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  // A token that runs to the end has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// The token without its leading and trailing characters that are neither letters nor numbers.
std::string trim_token(std::string_view token) {
  // Works on characters, not bytes, so a multi-byte letter at either end is kept whole. Inner
  // punctuation stays: "(v2.1)," becomes "v2.1".
  std::vector<Char> cs = chars_of(token);
  std::size_t b = 0;
  std::size_t e = cs.size();
  while (b < e && !is_letter_or_digit(cs[b].cp)) ++b;
  while (e > b && !is_letter_or_digit(cs[e - 1].cp)) --e;
  if (b == e) return {};
  // The end is the offset of the last kept character plus its length in bytes.
  return std::string(token.substr(cs[b].offset, cs[e - 1].offset + cs[e - 1].length - cs[b].offset));
}

bool is_upper(char32_t c) { return (c >= U'A' && c <= U'Z') || utf8::is_uppercase(c); }

// Splits at each '.', '!' and '?', also inside a number: "v2.1 agreed" gives "v2" and "1 agreed".
// The mark itself is left out, and callers add a full stop back.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last byte so that text without a closing mark still yields its last
  // sentence. Comparing bytes is sound because these marks do not occur inside a multi-byte UTF-8
  // character.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?') {
      std::string_view piece = utf8::trim_white_space(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The terms of `a` that `b` lacks, in sorted order. Both inputs must be sorted, as
// std::set_difference requires.
std::vector<std::string> difference(const SortedTerms& a, const SortedTerms& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// Picks out tokens that look like names, numbers or codes and returns them in lower case. "Paris"
// gives "paris", "v2" gives "v2" and "camelCase" gives "camelcase", while "house" and a leading
// "The" give nothing.
std::optional<std::string> salient_token(std::string_view token) {
  std::string trimmed = trim_token(token);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = utf8::to_lower(trimmed);
  std::vector<Char> cs = chars_of(trimmed);
  // Marked means a digit anywhere or a capital after the first character. The trimmed token is not
  // empty here, so begin() + 1 is valid.
  bool marked = std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::any_of(cs.begin() + 1, cs.end(), [](const Char& c) { return is_upper(c.cp); });
  if (is_upper(cs.front().cp)) {
    // A marked token passes even if it is a stop word in lower case: "THE" is kept, "The" is not.
    if (!marked && is_one_of(kStopWords, lower)) return std::nullopt;
    return lower;
  }
  if (marked) return lower;
  return std::nullopt;
}

SortedTerms salient_terms(std::string_view text) {
  SortedTerms out;
  for (std::string_view token : white_space_tokens(text)) {
    if (auto term = salient_token(token)) out.insert(std::move(*term));
  }
  return out;
}

// "We decided not to use X1" gives "decided", "not" and "x1": the first two as marker words, the
// last by its digit, while "We" falls to the stop words.
SortedTerms key_terms(std::string_view text) {
  SortedTerms out = salient_terms(text);
  for (std::string_view token : white_space_tokens(text)) {
    std::string lower = utf8::to_lower(trim_token(token));
    if (is_one_of(kMarkerWords, lower)) out.insert(std::move(lower));
  }
  return out;
}

// The direction matters: this lists what `text` says and `other` leaves out. Extra terms in
// `other` do not count.
std::vector<std::string> missing_key_terms(std::string_view text, std::string_view other) {
  return difference(key_terms(text), key_terms(other));
}

// Returns the first fact that qualifies, not the most similar one. A turn without a vector is
// never covered, and facts without one are passed over.
std::optional<std::size_t> find_covering_fact(std::string_view turn, const std::vector<float>* turn_embedding,
                                              const std::vector<FactView>& facts, float threshold) {
  if (turn_embedding == nullptr || turn_embedding->empty()) return std::nullopt;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const FactView& fact = facts[i];
    if (fact.embedding == nullptr || fact.embedding->empty()) continue;
    float s = ir::dot_similarity(*turn_embedding, *fact.embedding);
    // Similar vectors can still differ in a number, a name or a "not", so the term check must
    // agree as well. It comes second and runs only for facts that are close enough.
    if (s > threshold && missing_key_terms(turn, fact.content).empty()) return i;
  }
  return std::nullopt;
}

float decision_score(std::string_view text) {
  std::string lower = utf8::to_lower(text);
  int n = 0;
  // Counts distinct keywords, not occurrences, so saying "budget" three times scores once.
  for (std::string_view k : kDecisionKeywords) n += lower.find(k) != lower.npos ? 1 : 0;
  // Four or more keywords reach the cap: 4 * 0.15 = 0.6 becomes 0.5.
  float score = std::min(0.15f * static_cast<float>(n), 0.5f);
  if (text.find('?') != text.npos) score += 0.1f;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) score += 0.1f;
  if (white_space_tokens(text).size() > 20) score += 0.1f;
  return std::min(score, 1.0f);
}

// Three edges give 0.2, four give 0.4, and five or more give 0.5. The early return also keeps
// edge_count - 2 from wrapping.
float connectivity_bonus(std::size_t edge_count) {
  if (edge_count <= 2) return 0.0f;
  return std::min(static_cast<float>(edge_count - 2) * 0.2f, 0.5f);
}

// From the source "Ship v2 on Friday", the fact "Ship v3 on Friday" is returned with "v3" missing.
// A fact with no salient term has nothing to miss and passes.
std::vector<std::pair<std::string, std::vector<std::string>>> find_ungrounded_facts(
    const std::vector<std::string>& facts, const std::vector<std::string>& sources) {
  // The sources are pooled, so a fact may draw its terms from several turns. The space between
  // them keeps the last word of one from fusing with the first of the next.
  const SortedTerms vocabulary = salient_terms(join(sources, " "));
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const std::string& fact : facts) {
    std::vector<std::string> missing = difference(salient_terms(fact), vocabulary);
    if (!missing.empty()) out.emplace_back(fact, std::move(missing));
  }
  return out;
}

// Puts each item in exactly one chunk. If no item has a vector, chunks are plain runs in input
// order: five items with a limit of 2 give 2, 2 and 1. Otherwise items join greedily by
// similarity, so the result depends on their order.
std::vector<std::vector<std::uint32_t>> chunk_turns(const std::vector<ChunkItem>& items, std::size_t max_size,
                                                    float threshold) {
  std::vector<std::vector<std::uint32_t>> out;
  const bool any_embedding = std::any_of(items.begin(), items.end(), [](const ChunkItem& i) { return i.embedding; });
  if (!any_embedding) {
    // A limit of 0 would make the modulo below divide by zero.
    const std::size_t size = std::max<std::size_t>(max_size, 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i % size == 0) out.emplace_back();
      out.back().push_back(items[i].index);
    }
    return out;
  }
  struct Cluster {
    // Empty when an item without a vector started the cluster; such a cluster cannot be found by
    // similarity.
    std::vector<float> centroid;
    std::vector<std::uint32_t> members;
  };
  std::vector<Cluster> clusters;
  for (const ChunkItem& item : items) {
    if (item.embedding && !item.embedding->empty()) {
      const std::vector<float>& e = *item.embedding;
      Cluster* best = nullptr;
      float best_similarity = 0.0f;
      for (Cluster& c : clusters) {
        // Full clusters are passed over, so a similar item may open a second cluster on the same
        // subject.
        if (c.members.size() >= max_size || c.centroid.empty()) continue;
        float s = ir::dot_similarity(e, c.centroid);
        // The null test lets the first match in whatever its value, so best_similarity need not
        // start below the threshold.
        if (s > threshold && (best == nullptr || s > best_similarity)) {
          best = &c;
          best_similarity = s;
        }
      }
      if (best != nullptr) {
        const float m = static_cast<float>(best->members.size());
        const std::size_t n = std::min(e.size(), best->centroid.size());
        // Running mean, weighted by the members so far: with m = 2, a centroid value of 0.5 and a
        // new value of 0.8, (0.8 + 1.0) / 3 gives 0.6. It must run before the member is added, as
        // m counts the old ones.
        for (std::size_t i = 0; i < n; ++i) best->centroid[i] = (e[i] + best->centroid[i] * m) / (m + 1.0f);
        best->members.push_back(item.index);
      } else {
        clusters.push_back({e, {item.index}});
      }
    } else if (!clusters.empty() && clusters.back().members.size() < max_size) {
      // Without a vector there is nothing to compare, so the item goes to the most recently opened
      // cluster if that has room.
      clusters.back().members.push_back(item.index);
    } else {
      clusters.push_back({{}, {item.index}});
    }
  }
  out.reserve(clusters.size());
  // Chunks come out in the order their first items appeared, with members in input order.
  for (Cluster& c : clusters) out.push_back(std::move(c.members));
  return out;
}

// Keeps the first and last turns word for word and reduces those between to their decision
// sentences. One or two turns are simply joined and yield no key facts.
CompactionResult summarize_turns_extractive(const std::vector<std::string>& turns) {
  CompactionResult result;
  if (turns.empty()) return result;
  if (turns.size() <= 2) {
    result.summary = join(turns, " ");
    return result;
  }
  std::vector<std::string> decisions;
  // Skips the first and last turns, which appear whole in the summary; t + 1 < size avoids
  // subtracting from an unsigned size.
  for (std::size_t t = 1; t + 1 < turns.size(); ++t) {
    for (const std::string& sentence : sentences_of(turns[t])) {
      std::string lower = utf8::to_lower(sentence);
      if (!contains_any(kDecisionKeywords, lower)) continue;
      decisions.push_back(sentence + ".");
      // Narrower than the test above: a sentence with "should" enters the summary, but only one
      // with a word such as "agreed" also becomes a key fact.
      if (contains_any(kKeyFactKeywords, lower)) result.key_facts.push_back(sentence + ".");
    }
  }
  // With five turns this is 3, the number shown in the bracket.
  const std::size_t skipped = turns.size() - 2;
  if (decisions.empty()) {
    result.summary = fmt::format("{} [...{} turns summarized...] {}", turns.front(), skipped, turns.back());
  } else {
    result.summary =
        fmt::format("{} [...{} turns summarized: {}...] {}", turns.front(), skipped, join(decisions, " "), turns.back());
  }
  return result;
}

// Fallback for turning summaries into facts when no model reply is available.
std::vector<std::string> extract_key_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& sentence : sentences_of(text)) {
    // The length is in bytes without the closing mark, so "It is ok" with 8 is too short to stand
    // as a fact.
    if (sentence.size() <= 9) continue;
    if (contains_any(kKeySentenceKeywords, utf8::to_lower(sentence))) out.push_back(sentence + ".");
  }
  return out;
}

// Turns go in as they are, one after another on new lines. The reply is meant for
// parse_compaction_result, so the JSON shape shown must stay in step with CompactionResult.
std::string build_chunk_prompt(const std::vector<std::string>& turns) {
  return "Summarize the following conversation turns into a concise paragraph that preserves:\n"
         "1. Key decisions made\n"
         "2. Important facts stated\n"
         "3. Action items or commitments\n"
         "4. Questions that remain open\n"
         "\n"
         "## Conversation\n" +
         join(turns, "\n") +
         "\n"
         "\n"
         "Respond with ONLY a JSON object:\n"
         "```json\n"
         "{\n"
         "  \"summary\": \"Concise paragraph summary preserving key information\",\n"
         "  \"key_facts\": [\"fact1\", \"fact2\"]\n"
         "}\n"
         "```";
}

// Summaries are parted by "---" lines because one summary may itself span several lines.
std::string build_summary_merge_prompt(const std::vector<std::string>& summaries) {
  return "Extract only the essential, atomic facts from these conversation summaries.\n"
         "Each fact should be a single, self-contained statement.\n"
         "\n"
         "## Summaries\n" +
         join(summaries, "\n---\n") +
         "\n"
         "\n"
         "Respond with ONLY a JSON object:\n"
         "```json\n"
         "{\n"
         "  \"summary\": \"One-sentence combined summary\",\n"
         "  \"key_facts\": [\"atomic fact 1\", \"atomic fact 2\"]\n"
         "}\n"
         "```";
}

// Tries the JSON block first. With no block, or one that does not read as a CompactionResult, the
// trimmed reply becomes the summary and there are no key facts.
CompactionResult parse_compaction_result(std::string_view reply) {
  if (std::optional<std::string> block = ir::extract_json_block(reply)) {
    try {
      return kiv::json::read<CompactionResult>(*block);
    } catch (const kiv::json::Error&) {
      // falls back to the reply itself
    }
  }
  return CompactionResult{std::string(utf8::trim_white_space(reply)), {}};
}

}  // namespace kiv::memgine
