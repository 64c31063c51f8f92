// Text analysis: the stemmer, topic groups, the two splitters, content kinds and keywords.
#include "kiv/memgine/text.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::memgine {
namespace text_test {

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// A suffix goes only if at least 3 bytes remain: "ABCS" becomes "abc", but "thing" stays because
// "th" would be left. A double s is no plural ("class", "boss"). One suffix is taken per call, so
// "relational" stops at "relation", and the stem is not repaired afterwards, hence "runn" and
// "queri".
TEST(TextAnalysis, StripsWordSuffixes) {
  // Literals are split after some hex escapes because an escape takes in every hex digit that
  // follows; unsplit, the F of "FUNGS" would become part of the byte before it.
  const std::pair<std::string, std::string> cases[] = {
      {"Configuration", "configur"},
      {"tests", "test"},
      {"class", "class"},
      {"does", "doe"},  // "es" would leave 2 bytes; the plural rule applies
      {"running", "runn"},
      {"queries", "queri"},
      {"thing", "thing"},
      {"abc", "abc"},
      {"ABCS", "abc"},
      {"ness", "ness"},
      {"boss", "boss"},
      {"happiness", "happi"},
      {"relational", "relation"},
      {"", ""},
      {"PR\xC3\x9C" "FUNGS", "pr\xC3\xBC" "fung"},  // full lower-casing first
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(strip_word_suffix(word), stem) << word;
}

// A match returns the whole group, the word itself included. "Tokens" and "formats" are found
// through their singular, but "running" finds nothing, since its stem is "runn" and not "run".
TEST(TextAnalysis, FindsTopicSynonyms) {
  const std::vector<std::string> auth = {"auth", "authenticate", "authorization", "credential",
                                         "login", "jwt", "token", "verify"};
  const std::vector<std::string> exec = {"exec", "execute", "run", "invoke", "call", "dispatch"};
  const std::vector<std::string> format = {"serial", "serialize", "encode", "marshal", "format"};
  const std::vector<std::string> error = {"err", "error", "exception", "panic", "fail", "failure"};
  const std::vector<std::string> none;
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Tokens", auth}, {"Authentication", auth}, {"run", exec},     {"running", none},
      {"settings", none}, {"format", format},     {"formats", format}, {"errors", error},
      {"", none},
  };
  for (const auto& [word, words] : cases) {
    // Order is left open, but the sets must be equal: an extra or repeated synonym fails as well.
    EXPECT_THAT(topic_synonyms(word), UnorderedElementsAreArray(words)) << word;
  }
}

TEST(TextAnalysis, SplitsProseTermsAndWordTokens) {
  // Terms are lower-cased and parted at hyphens, underscores, slashes, colons and commas as well
  // as white space; the exclamation mark is no separator and stays on "done!".
  EXPECT_THAT(prose_terms("Parse-JSON input_file: a/b, done!"),
              UnorderedElementsAre("parse", "json", "input", "file", "a", "b", "done!"));
  // Separators alone give no terms, not a list of empty ones.
  EXPECT_TRUE(prose_terms(", -/").empty());
  EXPECT_THAT(prose_terms("x\xE3\x80\x80y"), UnorderedElementsAre("x", "y"));  // ideographic space
  // Unlike prose terms, word tokens keep their case and lose the punctuation at their ends.
  EXPECT_THAT(word_tokens("done! Was it (really)?"), UnorderedElementsAre("done", "Was", "it", "really"));
  EXPECT_THAT(word_tokens("a\xE2\x80\x94" "b"), UnorderedElementsAre("a\xE2\x80\x94" "b"));  // an em dash stays
  // Ill-formed bytes are read as replacement characters, never dropped or thrown on.
  EXPECT_THAT(prose_terms("AB\xFF" "cd"), UnorderedElementsAre("ab\xEF\xBF\xBD" "cd"));
  // The cut-off sequence turns into one replacement character and does not swallow the space after
  // it, so "cd" is still a token of its own.
  EXPECT_THAT(word_tokens("ab\xC3 cd"), UnorderedElementsAre("ab\xEF\xBF\xBD", "cd"));
}

TEST(TextAnalysis, DetectsContentKinds) {
  // Brackets are judged by the first and last character after trimming, without parsing or
  // pairing, so "[1, 2}" counts as structured. Key lines need more than half of the lines and more
  // than a single line, which is why "a = 1" is prose; an overlong key does not count. Language
  // rows need enough typical words: the import and export row has too few and falls back to prose.
  const std::pair<std::string, ContentKind> cases[] = {
      {R"({"a": 1})", ContentKind::StructuredData},
      {"[1, 2]", ContentKind::StructuredData},
      {"  [1, 2}\n", ContentKind::StructuredData},
      {"---\ntitle: x", ContentKind::StructuredData},
      {"host = example\nport = 8080", ContentKind::StructuredData},
      {"host = example\r\nport = 8080", ContentKind::StructuredData},
      {"a: 1\nb: 2\nplain words here", ContentKind::StructuredData},  // 2 of 3 lines
      {"a: 1\nplain words here", ContentKind::Prose},                  // 1 of 2 is not enough
      {"the long key name that is too far = 1\nanother far too long key name = 2", ContentKind::Prose},
      {"a = 1", ContentKind::Prose},
      {"fn main() {}", ContentKind::Rust},
      {"SELECT * FROM t JOIN u", ContentKind::Sql},
      {"def f():\n    import os", ContentKind::Python},
      {"const a = 1; let b = 2", ContentKind::JavaScript},
      {"const a: string = x; let b: number = 2", ContentKind::TypeScript},  // a tie: the later language wins
      {"import Widget from x;\nexport default App;", ContentKind::Prose},
      {"struct A; enum B;", ContentKind::OtherCode},
      {"The cat sat on the mat.", ContentKind::Prose},
      {"", ContentKind::Prose},
      {"\xFF{ \xFE", ContentKind::Prose},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(detect_content_kind(text), kind) << text;
}

TEST(TextAnalysis, ExtractsKeywordsByKind) {
  // For code, the language's own words ("self" here, SELECT, FROM and WHERE for SQL) and single
  // characters such as "x" are dropped, and names are parted at underscores and dots.
  EXPECT_THAT(extract_keywords("self.cache_size = compute(x)", ContentKind::Python),
              UnorderedElementsAre("cache", "size", "compute"));
  EXPECT_THAT(extract_keywords("parser parsejson(input)", ContentKind::JavaScript),
              UnorderedElementsAre("parser", "parsejson", "input"));
  EXPECT_THAT(extract_keywords("SELECT name FROM users WHERE id = 1", ContentKind::Sql),
              UnorderedElementsAre("name", "users", "id"));
  // Prose keeps single letters, in contrast to code.
  EXPECT_THAT(extract_keywords("a/b test", ContentKind::Prose), UnorderedElementsAre("a", "b", "test"));
  // Structured data is split like prose, so quotes and braces stay attached to the keywords.
  EXPECT_THAT(extract_keywords("{\"Key\": 1}", ContentKind::StructuredData), UnorderedElementsAre("{\"key\"", "1}"));
  // Letters and digits of any script; everything else separates, ill-formed bytes included.
  EXPECT_THAT(extract_keywords("\xC3\x9C" "berpr\xC3\xBC" "fung_Stra\xC3\x9F" "e x2 \xD9\xA3\xD9\xA4", ContentKind::OtherCode),
              UnorderedElementsAre("\xC3\xBC" "berpr\xC3\xBC" "fung", "stra\xC3\x9F" "e", "x2", "\xD9\xA3\xD9\xA4"));
  // The bad byte separates here, whereas prose_terms keeps it inside the term as a replacement
  // character.
  EXPECT_THAT(extract_keywords("ab\xFF" "cd", ContentKind::Rust), UnorderedElementsAre("ab", "cd"));
  EXPECT_TRUE(extract_keywords("", ContentKind::Go).empty());
}

}  // namespace
}  // namespace kiv::memgine
