/*
 * Tests the language operations without any platform analysis, by scripting what the analyser or
 * the helper answers. ScriptedAnalyzer replaces the whole TextAnalyzer, which isolates the
 * empty-text rules, the cutting by ranges and the entity conversion. The HelperAnalyzer tests go
 * one layer lower: they give a HelperTextAnalyzer a lambda as its runner and check the commands
 * sent, the JSON read back and the error texts. Only the calls without an analyser argument reach
 * the platform's own, and those with a non-empty text are left out on Apple systems.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "kiv/nlp/helper_analyzer.hpp"
#include "kiv/nlp/nlp.hpp"

namespace kiv::nlp {
namespace nlp_test {

// An analyser that answers what the test scripted and counts the questions.
struct ScriptedAnalyzer final : TextAnalyzer {
  std::vector<Utf16Range> words;
  std::optional<std::string> language;
  NameTags names;
  // Lets a test prove that a question was never put, which the result alone would not show.
  int calls = 0;
  NlpResult<std::vector<Utf16Range>> word_ranges(std::string_view) override {
    ++calls;
    return words;
  }
  NlpResult<std::optional<std::string>> dominant_language(std::string_view) override {
    ++calls;
    return language;
  }
  NlpResult<NameTags> name_tags(std::string_view) override {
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

  // The overloads without an analyser must follow the same rules on every platform, including one
  // that has no analyser.
  EXPECT_TRUE(tokenize_text("").value().empty());
  EXPECT_EQ(identify_language("").error().display(), "nlp: invalid input: empty text");
#ifndef __APPLE__
  // A single space is not the empty text, so it gets past the first rule and meets the missing
  // analyser.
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
  // In UTF-16 units the é counts once, the emoji fills units 5 and 6, and "ok" starts at 8. The
  // text has 10 units, so the last range, 10 units from 9, is cut down to "k".
  EXPECT_EQ(tokenize_text(&analyzer, "Caf\u00e9 \U0001F600 ok").value(),
            (std::vector<std::string>{"Caf\u00e9", "\U0001F600", "ok", "k"}));
  analyzer.words = {};
  // Text without words is a success with no tokens, not an error.
  EXPECT_TRUE(tokenize_text(&analyzer, "...").value().empty());

  analyzer.language = "zh-Hans";
  EXPECT_EQ(identify_language(&analyzer, "\u4f60\u597d").value(), "zh-Hans");
  analyzer.language.reset();
  // An unrecognised language is likewise a success, holding no value.
  EXPECT_EQ(identify_language(&analyzer, "???").value(), std::nullopt);
}

TEST(Nlp, EntityConversion) {
  struct Case {
    const char* text;
    TextAnalyzer::NameTags names;
    std::vector<NamedEntity> want;
  };
  // Offsets expected here are bytes while the ranges are UTF-16 units. In the emoji case "Ada" is
  // at unit 3 but byte 5, as the emoji takes two units and four bytes; twelve letters and spaces
  // later the name ends at 17. In the last case {1, 4} begins on the second half of the emoji, so
  // the cut starts with U+FFFD and matches nothing, while {2, 3} gives "Ann" at bytes 4 to 7.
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
    // Stops here on a failure, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got.value(), c.want) << c.text;
  }

  ScriptedAnalyzer no_ranges;
  // Absent ranges are an error, whereas the present but empty list further down means that no
  // names were found.
  no_ranges.names = {{"PlaceName"}, std::nullopt};
  EXPECT_EQ(extract_named_entities(&no_ranges, "Oslo").error().display(), "nlp: framework returned no result");
  ScriptedAnalyzer nothing;
  nothing.names = {{}, std::vector<Utf16Range>{}};
  EXPECT_TRUE(extract_named_entities(&nothing, "Oslo").value().empty());
}

// The helper's answers, through the operations: what the runner is asked, what it answers.
TEST(HelperAnalyzer, AsksOneCommandPerQuestionWithTheText) {
  // Declared before the analyser together with the answers, since the runner holds references to
  // both and must not outlive them.
  std::vector<std::pair<std::string, std::string>> asked;
  std::map<std::string, std::string> answers = {
      {"tokenize", R"({"ranges":[[0,5],[7,5]]})"},
      {"language", R"({"language":"zh-Hans","confidence":1})"},  // further members are ignored
      {"entities", R"({"tags":[null,"PlaceName","OtherWord"],"ranges":[[0,4],[5,4],[5,4]]})"},
  };
  HelperTextAnalyzer analyzer([&](std::string_view command, std::string_view text) -> NlpResult<std::string> {
    asked.emplace_back(command, text);
    return answers.at(std::string(command));
  });
  EXPECT_EQ(tokenize_text(&analyzer, "Hello, world!").value(), (std::vector<std::string>{"Hello", "world"}));
  EXPECT_EQ(identify_language(&analyzer, "\u4f60\u597d").value(), "zh-Hans");
  // The null tag on the first range and the "OtherWord" on the third are both passed over, leaving
  // one entity from three pairs.
  EXPECT_EQ(extract_named_entities(&analyzer, "Caf\u00e9 Oslo").value(),
            (std::vector<NamedEntity>{{"Oslo", "place_name", 6, 10}}));
  // Compares the whole log, so an extra run, another order or an altered text would show up.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"tokenize", "Hello, world!"}, {"language", "\u4f60\u597d"}, {"entities", "Caf\u00e9 Oslo"}}));
  // The empty text is answered without the helper.
  EXPECT_TRUE(tokenize_text(&analyzer, "").value().empty());
  EXPECT_EQ(asked.size(), 3u);

  // The runner looks its answers up by reference at each call, so these replacements take effect
  // without a new analyser.
  answers["language"] = R"({"language":null})";
  answers["entities"] = R"({"tags":["PlaceName"],"ranges":null})";
  EXPECT_EQ(identify_language(&analyzer, "???").value(), std::nullopt);
  EXPECT_EQ(extract_named_entities(&analyzer, "Oslo").error().display(), "nlp: framework returned no result");
}

TEST(HelperAnalyzer, FailedRunsAndUnreadableAnswersAreBackendErrors) {
  // The runner's error must come through all three operations unchanged, with the "nlp: " prefix
  // added just once, by display().
  HelperTextAnalyzer failing([](std::string_view, std::string_view) -> NlpResult<std::string> {
    return NlpError::backend("naturallanguage swift failed: no tagger");
  });
  EXPECT_EQ(tokenize_text(&failing, "a").error().display(), "nlp: naturallanguage swift failed: no tagger");
  EXPECT_EQ(identify_language(&failing, "a").error().display(), "nlp: naturallanguage swift failed: no tagger");
  EXPECT_EQ(extract_named_entities(&failing, "a").error().display(), "nlp: naturallanguage swift failed: no tagger");

  struct Case {
    const char* answer;
    // A plain function pointer is enough because the lambdas below capture nothing and convert to
    // it.
    std::string (*read)(std::string_view);
  };
  const auto tokens = [](std::string_view a) { return read_token_answer(a).error().display(); };
  const auto language = [](std::string_view a) { return read_language_answer(a).error().display(); };
  const auto entities = [](std::string_view a) { return read_entities_answer(a).error().display(); };
  // Besides text that is not JSON, the cases cover pairs of the wrong size, a negative length,
  // missing members, wrong types and text after the object. An object lacking "ranges" fails for
  // tokens, and one lacking "tags" fails for entities even though its ranges are fine.
  const Case cases[] = {
      {"", tokens},
      {R"({"ranges":[[0]]})", tokens},
      {R"({"ranges":[[0,-1]]})", tokens},
      {R"({"ranges":[[0,1,2]]})", tokens},
      {R"({})", tokens},
      {R"({"language":7})", language},
      {R"({"ranges":[]})", entities},
      {R"({"tags":[1],"ranges":[]})", entities},
      {R"({"ranges":[[0,1]]} trailing)", tokens},
  };
  for (const Case& c : cases) {
    const std::string shown = c.read(c.answer);
    EXPECT_TRUE(shown.starts_with("nlp: naturallanguage answer: ")) << c.answer << ": " << shown;
    // Something must follow the prefix, so that the reader's own message is not lost.
    EXPECT_GT(shown.size(), std::string_view("nlp: naturallanguage answer: ").size()) << c.answer;
  }
  // Columns count from 1: the object takes 18 characters, the space is the 19th and the stray x
  // the 20th.
  EXPECT_EQ(read_token_answer("{\"ranges\":[[0,1]]} x").error().display(),
            "nlp: naturallanguage answer: trailing characters at line 1 column 20");
}

TEST(Nlp, TagTableAndCuts) {
  EXPECT_EQ(entity_kind("PersonalName"), "personal_name");
  EXPECT_EQ(entity_kind("OrganizationName"), "organization_name");
  EXPECT_EQ(entity_kind("PlaceName"), "place_name");
  // Tags differing only in case are unknown, not normalised.
  EXPECT_EQ(entity_kind("placename"), std::nullopt);
  EXPECT_EQ(entity_kind("OtherWord"), std::nullopt);
  // A start beyond the end gives an empty string instead of failing.
  EXPECT_EQ(cut_utf16("ab", {5, 2}), "");
  // One unit of a two-unit emoji is a lone surrogate, which has no UTF-8 form and is replaced.
  EXPECT_EQ(cut_utf16("\U0001F600", {0, 1}), "\uFFFD");
}

}  // namespace
}  // namespace kiv::nlp
