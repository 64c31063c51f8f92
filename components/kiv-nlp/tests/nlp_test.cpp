#include <gtest/gtest.h>

#include "kiv/nlp/nlp.hpp"

namespace kiv::nlp {
namespace nlp_test {

// An analyser that answers what the test scripted and counts the questions.
struct ScriptedAnalyzer final : TextAnalyzer {
  std::vector<Utf16Range> words;
  std::optional<std::string> language;
  NameTags names;
  int calls = 0;
  std::vector<Utf16Range> word_ranges(std::string_view) override {
    ++calls;
    return words;
  }
  std::optional<std::string> dominant_language(std::string_view) override {
    ++calls;
    return language;
  }
  NameTags name_tags(std::string_view) override {
    ++calls;
    return names;
  }
};

TEST(Nlp, EmptyTextRulesComeFirstThenThePlatform) {
  ScriptedAnalyzer analyzer;
  EXPECT_TRUE(tokenize_text(&analyzer, "").value().empty());
  EXPECT_TRUE(extract_named_entities(&analyzer, "").value().empty());
  EXPECT_EQ(identify_language(&analyzer, "").error().display(), "nlp: invalid input: empty text");
  EXPECT_EQ(analyzer.calls, 0);

  EXPECT_TRUE(tokenize_text("").value().empty());
  EXPECT_EQ(identify_language("").error().display(), "nlp: invalid input: empty text");
#ifndef __APPLE__
  EXPECT_EQ(tokenize_text(" ").error().display(), "nlp: unsupported on this platform");
  EXPECT_EQ(identify_language("hello").error().display(), "nlp: unsupported on this platform");
  EXPECT_EQ(extract_named_entities("Ada").error().display(), "nlp: unsupported on this platform");
#endif
}

TEST(Nlp, TokensAndLanguage) {
  ScriptedAnalyzer analyzer;
  analyzer.words = {{0, 5}, {7, 5}};
  EXPECT_EQ(tokenize_text(&analyzer, "Hello, world!").value(), (std::vector<std::string>{"Hello", "world"}));
  // "Caf\u00e9 \U0001F600 ok": the emoji is two UTF-16 units, four bytes.
  analyzer.words = {{0, 4}, {5, 2}, {8, 2}, {9, 10}};
  EXPECT_EQ(tokenize_text(&analyzer, "Caf\u00e9 \U0001F600 ok").value(),
            (std::vector<std::string>{"Caf\u00e9", "\U0001F600", "ok", "k"}));
  analyzer.words = {};
  EXPECT_TRUE(tokenize_text(&analyzer, "...").value().empty());

  analyzer.language = "zh-Hans";
  EXPECT_EQ(identify_language(&analyzer, "\u4f60\u597d").value(), "zh-Hans");
  analyzer.language.reset();
  EXPECT_EQ(identify_language(&analyzer, "???").value(), std::nullopt);
}

TEST(Nlp, EntityConversion) {
  struct Case {
    const char* text;
    TextAnalyzer::NameTags names;
    std::vector<NamedEntity> want;
  };
  const Case cases[] = {
      // A repeated name carries the first occurrence's range both times.
      {"Lima and Lima",
       {{"PlaceName", "OtherWord", "PlaceName"}, std::vector<Utf16Range>{{0, 4}, {5, 3}, {9, 4}}},
       {{"Lima", "place_name", 0, 4}, {"Lima", "place_name", 0, 4}}},
      // Byte offsets after multi-byte text, from UTF-16 ranges.
      {"Caf\u00e9 Oslo", {{"PlaceName"}, std::vector<Utf16Range>{{5, 4}}}, {{"Oslo", "place_name", 6, 10}}},
      {"\U0001F600 Ada Lovelace met IBM",
       {{"PersonalName", "Verb", "OrganizationName"}, std::vector<Utf16Range>{{3, 12}, {16, 3}, {20, 3}}},
       {{"Ada Lovelace", "personal_name", 5, 17}, {"IBM", "organization_name", 22, 25}}},
      // Tags outside the table are dropped; the longer list is cut to the shorter.
      {"Paris is big", {{"Noun", "PlaceName", "PlaceName"}, std::vector<Utf16Range>{{0, 5}, {0, 5}}},
       {{"Paris", "place_name", 0, 5}}},
      {"Rome", {{"PlaceName", "PlaceName"}, std::vector<Utf16Range>{{0, 4}}}, {{"Rome", "place_name", 0, 4}}},
      // A text that is not in the input (a cut through a character) is dropped.
      {"\U0001F600Ann", {{"PersonalName", "PersonalName"}, std::vector<Utf16Range>{{1, 4}, {2, 3}}},
       {{"Ann", "personal_name", 4, 7}}},
  };
  for (const Case& c : cases) {
    ScriptedAnalyzer analyzer;
    analyzer.names = c.names;
    NlpResult<std::vector<NamedEntity>> got = extract_named_entities(&analyzer, c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got.value(), c.want) << c.text;
  }

  ScriptedAnalyzer no_ranges;
  no_ranges.names = {{"PlaceName"}, std::nullopt};
  EXPECT_EQ(extract_named_entities(&no_ranges, "Oslo").error().display(), "nlp: framework returned no result");
  ScriptedAnalyzer nothing;
  nothing.names = {{}, std::vector<Utf16Range>{}};
  EXPECT_TRUE(extract_named_entities(&nothing, "Oslo").value().empty());
}

TEST(Nlp, TagTableAndCuts) {
  EXPECT_EQ(entity_kind("PersonalName"), "personal_name");
  EXPECT_EQ(entity_kind("OrganizationName"), "organization_name");
  EXPECT_EQ(entity_kind("PlaceName"), "place_name");
  EXPECT_EQ(entity_kind("placename"), std::nullopt);
  EXPECT_EQ(entity_kind("OtherWord"), std::nullopt);
  EXPECT_EQ(cut_utf16("ab", {5, 2}), "");
  EXPECT_EQ(cut_utf16("\U0001F600", {0, 1}), "\uFFFD");
}

}  // namespace
}  // namespace kiv::nlp
