// Deep nesting, one row per language whose extractor follows the nesting of the text: ordinary
// nesting is followed to the end, and a text nested far past the limit is cut off (the
// containers below the limit are listed without their members), on a thread with a small stack.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ast/symbols.hpp"
#include "nesting_depth.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace nesting_test {

using testing::nesting_of;
using testing::on_small_stack;

struct NestingCase {
  std::string_view label;
  SourceLanguage language;
  // Container i opens with open_prefix + i + open_suffix; `innermost` sits in the deepest one;
  // each closes with `close`.
  std::string_view open_prefix;
  std::string_view open_suffix;
  std::string_view close;
  std::string_view innermost;
  std::string_view first_name;  // of the outermost container
  std::size_t shallow_levels;
  std::size_t shallow_nesting;                // levels of first children of the shallow text
  std::optional<std::size_t> deep_nesting;    // exact, where the extractor keeps the limit's row
};

std::string nested(const NestingCase& c, std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) {
    text += c.open_prefix;
    text += std::to_string(i);
    text += c.open_suffix;
  }
  text += c.innermost;
  for (std::size_t i = 0; i < levels; ++i) text += c.close;
  return text;
}

const std::vector<NestingCase> kCases = {
    {"C++ namespaces", SourceLanguage::Cpp, "namespace n", " {\n", "}", "", "n0", 40, 40, std::nullopt},
    // C# containers past 256 levels are listed without their members: 256 entered, one more listed.
    {"C# namespaces", SourceLanguage::CSharp, "namespace N", " {\n", "}", "class Deepest { }\n", "N0", 40, 41, 257},
    {"C# classes", SourceLanguage::CSharp, "class N", " {\n", "}", "class Deepest { }\n", "N0", 40, 41, 257},
    {"Elixir modules", SourceLanguage::Elixir, "defmodule M", " do\n", "end\n", "", "M0", 30, 30, std::nullopt},
    {"Kotlin classes", SourceLanguage::Kotlin, "class C", " {\n", "}\n", "", "C0", 40, 40, std::nullopt},
    {"Ruby modules", SourceLanguage::Ruby, "module M", "\n", "end\n", "", "M0", 40, 40, std::nullopt},
    {"Scala objects", SourceLanguage::Scala, "object O", " {\n", "}", "", "O0", 40, 40, std::nullopt},
    {"Swift classes", SourceLanguage::Swift, "class C", " {\n", "}", "", "C0", 40, 40, std::nullopt},
};

TEST(Nesting, DeepNestingIsCutOffAndTakesLittleStack) {
  constexpr std::size_t kDeep = 10000;
  for (const NestingCase& c : kCases) on_small_stack([&] {
    const auto shallow = extract_symbols(nested(c, c.shallow_levels), c.language);
    ASSERT_TRUE(shallow) << c.label;
    EXPECT_EQ(nesting_of(shallow->symbols), c.shallow_nesting) << c.label;

    const auto deep = extract_symbols(nested(c, kDeep), c.language);
    ASSERT_TRUE(deep) << c.label;
    ASSERT_EQ(deep->symbols.size(), 1u) << c.label;
    EXPECT_EQ(deep->symbols[0].name, c.first_name) << c.label;
    if (c.deep_nesting) EXPECT_EQ(nesting_of(deep->symbols), *c.deep_nesting) << c.label;
    else EXPECT_LT(nesting_of(deep->symbols), kDeep) << c.label;
  });
}

}  // namespace nesting_test
}  // namespace kiv::ast
