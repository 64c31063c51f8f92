// Every language of the table: the grammar loads, the dispatch reaches the language's own
// extractor, and one small sample gives the symbol it declares.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiv/ast/symbols.hpp"
#include "language_samples.hpp"

namespace kiv::ast {
namespace languages_test {

using testing::kSamples;
using testing::Sample;

TEST(Languages, EverySampleGivesItsSymbol) {
  for (const Sample& sample : kSamples) {
    const std::string_view name = source_language_name(sample.language);
    const auto result = extract_symbols(sample.source, sample.language);
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(result->language, sample.language) << name;
    ASSERT_FALSE(result->symbols.empty()) << name;
    EXPECT_EQ(result->symbols[0].name, sample.first_symbol) << name;
  }
}

TEST(Languages, TheSamplesCoverEveryLanguage) {
  std::set<SourceLanguage> covered;
  for (const Sample& sample : kSamples) covered.insert(sample.language);
  for (std::size_t i = 0; i < kSourceLanguageCount; ++i)
    EXPECT_TRUE(covered.contains(static_cast<SourceLanguage>(i))) << source_language_name(static_cast<SourceLanguage>(i));
}

}  // namespace
}  // namespace kiv::ast
