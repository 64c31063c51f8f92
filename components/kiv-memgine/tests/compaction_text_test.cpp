// The text judgements of conversation compaction.
#include "kiv/memgine/compaction_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::memgine {
namespace compaction_text_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Punctuation is stripped from both ends, then a token counts if it holds a capital or a digit,
// and it is returned in lower case. Common words are dropped by their spelling as written, so
// "The" is nothing while "THE" stands as emphasis. Case is judged for non-ASCII letters too:
// "Ärger" counts, "élan" does not.
TEST(CompactionText, SalientTokens) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Postgres,", "postgres"}, {"The", std::nullopt}, {"If", std::nullopt}, {"THE", "the"},
      {"x86", "x86"},           {"(1.2.3)", "1.2.3"},  {"---", std::nullopt}, {"budget", std::nullopt},
      {"iPhone", "iphone"},     {"42%", "42"},         {"b2b", "b2b"},        {"Ärger", "ärger"},
      {"élan", std::nullopt},   {"ΣΟΦΙΑ", "σοφια"},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(salient_token(token), want) << token;
}

TEST(CompactionText, KeyTermsKeepMarkersAndNames) {
  // "not" is a key term in any case, because losing it reverses the meaning. "We" is capitalised
  // but still ignored.
  EXPECT_THAT(key_terms("We will NOT use Redis."), ElementsAre("not", "redis"));
  EXPECT_THAT(missing_key_terms("We will not use Redis", "We will use Redis"), ElementsAre("not"));
  // The comparison ignores order and repetition: it asks only whether each term of the first text
  // occurs in the second.
  EXPECT_THAT(missing_key_terms("use Redis 7 since", "redis 7 since Redis"), IsEmpty());
}

TEST(CompactionText, CoveringFactNeedsEmbeddingsSimilarityAboveThresholdAndEveryKeyTerm) {
  const std::vector<float> turn = {1.0f, 0.0f};
  const std::vector<float> near = {0.9f, 0.1f};
  // Similarity is the plain dot product, without normalising: 1.0 * 0.85 equals the threshold and
  // is refused, whereas a cosine would give 1. The near vector gives 0.9 and passes.
  const std::vector<float> exact = {0.85f, 0.0f};
  const std::vector<float> empty;
  const std::vector<FactView> facts = {
      {"We will use Redis", &near},          // loses "not"
      {"We will not use Redis", nullptr},    // no embedding
      {"We will not use Redis", &empty},     // empty embedding
      {"We will not use Redis", &exact},     // similarity equal to the threshold
      {"We will not use Redis", &near},      // covers
  };
  // The result is a position in the list. Facts 0 to 3 each fail on one condition, so the search
  // must go on past them to 4.
  EXPECT_EQ(find_covering_fact("We will not use Redis", &turn, facts, 0.85f), 4u);
  EXPECT_EQ(find_covering_fact("We will not use Redis", nullptr, facts, 0.85f), std::nullopt);
  EXPECT_EQ(find_covering_fact("We will not use Redis", &empty, facts, 0.85f), std::nullopt);
  // Vectors of different lengths are not compared, so a turn embedded with another dimension is
  // covered by nothing.
  const std::vector<float> longer = {1.0f, 0.0f, 0.0f};
  EXPECT_EQ(find_covering_fact("We will not use Redis", &longer, facts, 0.85f), std::nullopt);
}

TEST(CompactionText, DecisionAndConnectivityScores) {
  EXPECT_FLOAT_EQ(decision_score("ok"), 0.0f);
  // Eight decision words together reach just 0.5.
  EXPECT_FLOAT_EQ(decision_score("decided agreed will should must budget deadline plan"), 0.5f);
  std::string question = "we decided the budget plan must hold and item 7";
  for (int i = 0; i < 15; ++i) question += " word";
  question += "?";
  // This text has fewer decision words than the list above but scores higher, so its other traits,
  // such as the number, the length of 25 words and the final question mark, add to the score.
  EXPECT_FLOAT_EQ(decision_score(question), 0.8f);
  EXPECT_LE(decision_score(question + " will should agreed deadline commit approve reject 9"), 1.0f);
  // Up to two edges earn nothing, 3 earn 0.2 and 4 earn 0.4, while 10 edges still give just 0.5.
  const std::vector<std::pair<std::size_t, float>> bonus = {{0, 0.0f}, {2, 0.0f}, {3, 0.2f}, {4, 0.4f}, {10, 0.5f}};
  for (const auto& [edges, want] : bonus) EXPECT_FLOAT_EQ(connectivity_bonus(edges), want) << edges;
}

TEST(CompactionText, UngroundedFacts) {
  const std::vector<std::string> fact = {"Finance approved the Q3 budget"};
  // Only salient tokens of the fact need support, here "finance" and "q3". The turn never says
  // "approved", and that does not matter.
  EXPECT_THAT(find_ungrounded_facts(fact, {"FINANCE: the Q3 budget is fine"}), IsEmpty());
  using Entry = std::pair<std::string, std::vector<std::string>>;
  // Support must come from a salient token of the turns: "finance" in lower case is not one, so it
  // is reported missing, while "q3" counts through its digit.
  EXPECT_THAT(find_ungrounded_facts(fact, {"finance said the q3 budget is fine"}),
              ElementsAre(Entry{fact[0], {"finance"}}));
  EXPECT_THAT(find_ungrounded_facts(fact, {"ops approved it"}), ElementsAre(Entry{fact[0], {"finance", "q3"}}));
  // A fact without salient tokens has nothing to support, so it passes even when there are no
  // turns.
  EXPECT_THAT(find_ungrounded_facts({"nothing salient here"}, {}), IsEmpty());
}

TEST(CompactionText, ChunkingBySizeAndBySimilarity) {
  std::vector<ChunkItem> plain;
  for (std::uint32_t i = 0; i < 5; ++i) plain.push_back({i, std::nullopt});
  // Without embeddings the turns are cut in order: five turns at two per chunk give 2, 2 and 1.
  EXPECT_THAT(chunk_turns(plain, 2, 0.65f), ElementsAre(ElementsAre(0u, 1u), ElementsAre(2u, 3u), ElementsAre(4u)));

  // x and y have a dot product of 0, so at a threshold of 0.65 a turn joins only a cluster
  // pointing its own way.
  const std::vector<float> x = {1.0f, 0.0f};
  const std::vector<float> y = {0.0f, 1.0f};
  const std::vector<ChunkItem> items = {
      {10, x}, {11, y}, {12, x}, {13, std::nullopt}, {14, x}, {15, x}, {16, std::vector<float>{}},
  };
  // 12 joins 10; 13 (no embedding) follows the last cluster (11's); 14 joins 10's cluster, which is
  // then full, so 15 opens its own; 16 follows 15.
  EXPECT_THAT(chunk_turns(items, 3, 0.65f),
              ElementsAre(ElementsAre(10u, 12u, 14u), ElementsAre(11u, 13u), ElementsAre(15u, 16u)));
  // Similarity equal to the threshold does not join.
  EXPECT_THAT(chunk_turns({{1, x}, {2, x}}, 3, 1.0f), ElementsAre(ElementsAre(1u), ElementsAre(2u)));
  // The centroid is a running mean: after x and the diagonal it is (0.75, 0.25), so y (0.25)
  // joins above 0.2 but not above 0.3; a centroid kept at x would refuse y at any threshold >= 0.
  const std::vector<float> diagonal = {0.5f, 0.5f};
  // The diagonal has a dot product of 0.5 with x and joins it at both thresholds, so the two calls
  // differ only in what happens to y.
  EXPECT_THAT(chunk_turns({{1, x}, {2, diagonal}, {3, y}}, 5, 0.2f), ElementsAre(ElementsAre(1u, 2u, 3u)));
  EXPECT_THAT(chunk_turns({{1, x}, {2, diagonal}, {3, y}}, 5, 0.3f), ElementsAre(ElementsAre(1u, 2u), ElementsAre(3u)));
}

TEST(CompactionText, ExtractiveSummaryAndKeySentences) {
  EXPECT_EQ(summarize_turns_extractive({}), CompactionResult{});
  // One or two turns are simply joined. From three on, the first and last stay word for word and
  // the middle is reduced to a count and its key sentences.
  EXPECT_EQ(summarize_turns_extractive({"a", "b"}), (CompactionResult{"a b", {}}));
  EXPECT_EQ(summarize_turns_extractive({"Hi.", "We decided to ship Friday. Lunch was good.", "Bye."}),
            (CompactionResult{"Hi. [...1 turns summarized: We decided to ship Friday....] Bye.",
                              {"We decided to ship Friday."}}));
  // When no middle sentence is a key sentence, the marker gives just the count: four turns less
  // the first and last are 2.
  EXPECT_EQ(summarize_turns_extractive({"Hi.", "Lunch was good.", "Nice!", "Bye."}).summary,
            "Hi. [...2 turns summarized...] Bye.");
  EXPECT_THAT(extract_key_sentences("It is. The cache is warm now. Done!"), ElementsAre("The cache is warm now."));
}

TEST(CompactionText, PromptsWordForWord) {
  EXPECT_EQ(build_chunk_prompt({"one", "two"}),
            "Summarize the following conversation turns into a concise paragraph that preserves:\n"
            "1. Key decisions made\n2. Important facts stated\n3. Action items or commitments\n"
            "4. Questions that remain open\n\n## Conversation\none\ntwo\n\nRespond with ONLY a JSON object:\n"
            "```json\n{\n  \"summary\": \"Concise paragraph summary preserving key information\",\n"
            "  \"key_facts\": [\"fact1\", \"fact2\"]\n}\n```");
  // Summaries are separated by a "---" line, whereas the chunk prompt puts only a line break
  // between turns.
  EXPECT_EQ(build_summary_merge_prompt({"s1", "s2"}),
            "Extract only the essential, atomic facts from these conversation summaries.\n"
            "Each fact should be a single, self-contained statement.\n\n## Summaries\ns1\n---\ns2\n\n"
            "Respond with ONLY a JSON object:\n```json\n{\n  \"summary\": \"One-sentence combined summary\",\n"
            "  \"key_facts\": [\"atomic fact 1\", \"atomic fact 2\"]\n}\n```");
}

// Only a fenced object with both fields of the right type is taken apart, and unknown fields are
// ignored. Any other reply becomes the summary itself, trimmed and without facts, so a model that
// ignores the format still yields usable text.
TEST(CompactionText, ReplyParsing) {
  const std::vector<std::pair<std::string, CompactionResult>> cases = {
      {"Here:\n```json\n{\"summary\": \"s\", \"key_facts\": [\"f\"], \"x\": 1}\n```\nthanks", {"s", {"f"}}},
      {"  just text  ", {"just text", {}}},
      {" {\"summary\": \"s\"} ", {"{\"summary\": \"s\"}", {}}},
      {"{\"summary\": 1, \"key_facts\": []}", {"{\"summary\": 1, \"key_facts\": []}", {}}},
      {"{broken", {"{broken", {}}},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(parse_compaction_result(reply), want) << reply;
}

}  // namespace
}  // namespace kiv::memgine
