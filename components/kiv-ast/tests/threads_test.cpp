#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract.hpp"
#include "grammars.hpp"
#include "kiv/ast/symbols.hpp"
#include "kiv/base/cpus.hpp"
#include "language_samples.hpp"
#include "symbol_text.hpp"

namespace kiv::ast {
namespace threads_test {

// Eight threads extract at once, each in its own languages; every result must equal the one a
// lone call gives (run under the sanitizer trees, this also checks that calls share nothing).
TEST(Extraction, EightThreadsAtOnce) {
  const std::string rust = "/// doc\npub fn f(a: u8) -> u8 { a }\nimpl S { fn m(&self) {} }\nuse a::b;\n";
  const std::string python = "import os\nclass C:\n    def m(self):\n        '''doc'''\nMAX = 1\n";
  const std::string rust_expected = testing::extract_text(rust, SourceLanguage::Rust);
  const std::string python_expected = testing::extract_text(python, SourceLanguage::Python);
  std::atomic<int> mismatches{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const bool use_rust = (t + i) % 2 == 0;
        const std::string got = testing::extract_text(use_rust ? rust : python,
                                                      use_rust ? SourceLanguage::Rust : SourceLanguage::Python);
        if (got != (use_rust ? rust_expected : python_expected)) ++mismatches;
        // The other grammars load on any thread as well.
        if (!extract_symbols("x", static_cast<SourceLanguage>((t * 40 + i) % kSourceLanguageCount))) ++mismatches;
      }
    });
  }
  for (std::jthread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_NE(rust_expected.find("Method m"), std::string::npos);
}

// A file of `count` one-line functions in one of the five languages the prompt classifier tries.
struct FunctionFile {
  SourceLanguage language;
  std::string text;
  std::size_t functions;
};

FunctionFile function_file(SourceLanguage language, std::size_t count) {
  FunctionFile file{language, language == SourceLanguage::Go ? "package main\n" : "", count};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (language) {
      case SourceLanguage::Rust: file.text += "pub fn compute" + n + "(a: u32) -> u32 { a * " + n + " }\n"; break;
      case SourceLanguage::Python: file.text += "def compute" + n + "(a):\n    return a * " + n + "\n"; break;
      case SourceLanguage::TypeScript:
        file.text += "export function compute" + n + "(a: number): number { return a * " + n + "; }\n";
        break;
      case SourceLanguage::JavaScript: file.text += "function compute" + n + "(a) { return a * " + n + "; }\n"; break;
      default: file.text += "func compute" + n + "(a int) int { return a * " + n + " }\n"; break;
    }
  }
  return file;
}

// Each language's sample among lines of stray characters, so that the parser recovers from
// errors all the time: 2 KiB.
std::string broken_text(const std::string& sample, std::size_t index) {
  static constexpr std::string_view kStray = "( [ { ) ] } < > = ; , : \" ' ` / * % $ # @ ! ? ^ & | ~ \\";
  std::string text;
  for (std::size_t i = 0; text.size() < 2048; ++i) {
    text += sample;
    text += '\n';
    text += kStray.substr((i + index) % kStray.size());
    text += '\n';
  }
  return text;
}

// While every core is busy, extraction gives the answers it gives on an idle machine, and does the
// same work for them: nothing in it depends on time. (With a time limit on every parse, 49 KB of
// generated Rust gave no symbols in 7 of 20 tries on a loaded machine, and 2 KiB broken texts none
// in most languages.)
TEST(Extraction, EveryCoreBusyChangesNoAnswer) {
  struct Text {
    SourceLanguage language;
    std::string source;
    std::optional<std::size_t> functions;  // for the function files: how many it declares
  };
  std::vector<Text> texts;
  for (const SourceLanguage language : {SourceLanguage::Rust, SourceLanguage::Python, SourceLanguage::TypeScript,
                                        SourceLanguage::JavaScript, SourceLanguage::Go}) {
    FunctionFile file = function_file(language, 1200);  // 40 to 70 KB
    texts.push_back({language, std::move(file.text), file.functions});
  }
  for (std::size_t i = 0; i < testing::kSamples.size(); ++i)
    texts.push_back({testing::kSamples[i].language, broken_text(testing::kSamples[i].source, i), std::nullopt});

  struct Answer {
    std::string rendered;
    ParseWork work;
  };
  const auto answer = [](const Text& text) {
    ParseAccount account;
    const auto result = extract_with_grammar(grammar_of(text.language), text.source, text.language, std::nullopt, &account);
    return Answer{result ? testing::render(*result) : std::string("(absent)"), account.work};
  };
  std::vector<Answer> idle;
  for (const Text& text : texts) idle.push_back(answer(text));

  std::atomic<std::size_t> spinning{0};
  std::vector<std::jthread> spinners;
  for (std::size_t i = 0; i < base::usable_cpu_count(); ++i) {
    spinners.emplace_back([&](std::stop_token stop) {
      ++spinning;
      while (!stop.stop_requested()) {
      }
    });
  }
  while (spinning.load() < spinners.size()) std::this_thread::yield();
  std::vector<Answer> loaded;
  for (const Text& text : texts) loaded.push_back(answer(text));
  spinners.clear();  // each is told to stop, then joined

  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Text& text = texts[i];
    const std::string_view name = source_language_name(text.language);
    EXPECT_NE(idle[i].rendered, "(absent)") << name << " #" << i;
    EXPECT_EQ(loaded[i].rendered, idle[i].rendered) << name << " #" << i;
    EXPECT_EQ(loaded[i].work, idle[i].work) << name << " #" << i;
    if (text.functions) {
      const auto result = extract_symbols(text.source, text.language);
      ASSERT_TRUE(result) << name;
      EXPECT_EQ(result->symbols.size(), *text.functions) << name;
    }
  }
}

}  // namespace
}  // namespace kiv::ast
