// The text judgements of conversation compaction: salient and key terms, the covering fact of a
// turn, decision and connectivity scores, grounding of proposed facts, chunking of turns, the
// extractive summary, key sentences, the two model prompts and reading the model's reply.
//
// Text rules: white space is Unicode White_Space; trimming a token removes every character that
// is not a Unicode letter or number from both ends; lower-casing is the full Unicode mapping;
// sentences are the pieces between ".", "!" and "?", trimmed of white space, empty ones skipped,
// and a kept sentence is written with a full stop. Term sets are ordered by byte value.
// Ill-formed UTF-8 reads as U+FFFD. Pure, deterministic functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::memgine {

// A chunk's summary; also the JSON object the model is asked for ({"summary", "key_facts"}, both
// required, unknown members skipped).
struct CompactionResult {
  std::string summary;
  std::vector<std::string> key_facts;

  bool operator==(const CompactionResult&) const = default;
};
KIV_JSON_DECLARE(CompactionResult);

using SortedTerms = std::set<std::string>;

// One white-space token to its lower-case salient term: a capitalised word that is not a plain
// stop word, or any word with a digit or an inner capital; none otherwise.
std::optional<std::string> salient_token(std::string_view token);
SortedTerms salient_terms(std::string_view text);
// The salient terms plus the negation and decision marker words the text holds.
SortedTerms key_terms(std::string_view text);
// The key terms of `text` that `other` lacks, ascending.
std::vector<std::string> missing_key_terms(std::string_view text, std::string_view other);

struct FactView {
  std::string_view content;
  const std::vector<float>* embedding = nullptr;  // none when null
};

// The first fact whose similarity to the turn is strictly above `threshold` and that keeps every
// key term of the turn.
std::optional<std::size_t> find_covering_fact(std::string_view turn, const std::vector<float>* turn_embedding,
                                              const std::vector<FactView>& facts, float threshold);

float decision_score(std::string_view text);
float connectivity_bonus(std::size_t edge_count);

// Each fact with the salient terms the sources do not have, for the facts that miss some.
std::vector<std::pair<std::string, std::vector<std::string>>> find_ungrounded_facts(
    const std::vector<std::string>& facts, const std::vector<std::string>& sources);

struct ChunkItem {
  std::uint32_t index = 0;
  std::optional<std::vector<float>> embedding;
};

// Fixed-size runs when no item has an embedding (max_size counts as 1 when 0), else greedy
// clusters by similarity to running-mean centroids.
std::vector<std::vector<std::uint32_t>> chunk_turns(const std::vector<ChunkItem>& items, std::size_t max_size,
                                                    float threshold);

CompactionResult summarize_turns_extractive(const std::vector<std::string>& turns);
std::vector<std::string> extract_key_sentences(std::string_view text);

std::string build_chunk_prompt(const std::vector<std::string>& turns);
std::string build_summary_merge_prompt(const std::vector<std::string>& summaries);

// The reply's JSON block when it reads as a CompactionResult, else the trimmed reply as summary.
CompactionResult parse_compaction_result(std::string_view reply);

}  // namespace kiv::memgine
