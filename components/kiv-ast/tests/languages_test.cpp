// Every language of the table: the grammar loads, the dispatch reaches the language's own
// extractor, and one small sample gives the symbol it declares.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast {
namespace languages_test {

struct Sample {
  SourceLanguage language;
  std::string source;
  std::string first_symbol;
};

// The languages whose extractors are still to come answer two empty lists; their samples are
// only checked for a present result.
const std::vector<Sample> kSamples = {
    {SourceLanguage::Rust, "fn run() {}", "run"},
    {SourceLanguage::Python, "def run(): pass", "run"},
    {SourceLanguage::TypeScript, "function run(): void {}", "run"},
    {SourceLanguage::JavaScript, "function run() {}", "run"},
    {SourceLanguage::Go, "package main\nfunc run() {}\n", "run"},
    {SourceLanguage::CSharp, "class Run {}", "Run"},
    {SourceLanguage::Java, "class Run {}", "Run"},
    {SourceLanguage::C, "void run(void) {}", "run"},
    {SourceLanguage::Cpp, "void run() {}", "run"},
    {SourceLanguage::Ruby, "def run\nend\n", "run"},
    {SourceLanguage::Php, "<?php function run() {}", "run"},
    {SourceLanguage::Swift, "func run() {}", "run"},
    {SourceLanguage::Kotlin, "fun run() {}", "run"},
    {SourceLanguage::Scala, "def run(): Unit = ()", "run"},
    {SourceLanguage::Dart, "void run() {}", "run"},
    {SourceLanguage::Zig, "fn run() void {}", "run"},
    {SourceLanguage::Lua, "function run() end", "run"},
    {SourceLanguage::Elixir, "defmodule Run do\nend\n", "Run"},
    {SourceLanguage::Haskell, "run :: Int\nrun x = x\n", "run"},
    {SourceLanguage::R, "run <- function() 1", "run"},
    {SourceLanguage::Bash, "run() { :; }", "run"},
    {SourceLanguage::Html, "<main id='run'></main>", "run"},
    {SourceLanguage::Css, ".run {}", ".run"},
    {SourceLanguage::Json, "{\"run\": 1}", "run"},
};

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
