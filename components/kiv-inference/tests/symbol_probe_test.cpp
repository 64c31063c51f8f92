// The router's symbol probe over the real extractor, attached by the inference service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/manual_clock.hpp"
#include "kiv/inference/routing/adaptive_router.hpp"
#include "kiv/inference/routing/symbol_probe.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/testing/env.hpp"

namespace kiv::inference {
namespace symbol_probe_test {

using namespace std::chrono_literals;

// Forwards to the real probe and records the languages tried.
class RecordingProbe final : public SymbolProbe {
 public:
  // Takes shared ownership of the real probe, so one probe can serve several recorders in turn.
  explicit RecordingProbe(std::shared_ptr<const SymbolProbe> real) : real_(std::move(real)) {}
  // The language is recorded before the call is forwarded, so the list includes languages that
  // yield nothing, and ends with the one that yielded a symbol if there was one.
  bool yields_symbol(std::string_view text, SourceLanguage language) const override {
    tried.push_back(language);
    return real_->yields_symbol(text, language);
  }
  // Mutable because the interface makes yields_symbol const. Entries stand in call order, so
  // comparing the whole vector checks the order as well as the set.
  mutable std::vector<SourceLanguage> tried;

 private:
  std::shared_ptr<const SymbolProbe> real_;
};

// One line of prose goes before the block, and an empty tag gives a bare fence. Joining two
// results gives a prompt with two separate blocks.
std::string fenced(std::string_view tag, std::string_view body) {
  return "Here is what I have so far:\n```" + std::string(tag) + "\n" + std::string(body) + "\n```\n";
}

// 200 short Python functions, about 7 KB.
std::string long_python_block() {
  std::string body;
  // Each round ends in a line feed, and so does the whole body. The limits test takes that one
  // byte off when it works out the size that is tried.
  for (int i = 0; i < 200; ++i) body += "def f" + std::to_string(i) + "(a):\n    return a\n";
  return body;
}

class SymbolProbeTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so a build without the extractor reports
  // these tests as skipped and not as failed.
  void SetUp() override {
    if (!symbol_probe_available()) GTEST_SKIP() << "built without the source-symbol extractor";
  }

  // Builds a whole service for each call, so the probe at work is the one the service attaches to
  // its router from the configured limits. The default limits, 1 MiB and one hour, are far beyond
  // what these prompts need, so a limit matters only where a test passes its own.
  TaskComplexity classify_with_service(const std::string& prompt, SymbolProbeLimits limits = {1 << 20, 1h}) {
    ServiceConfig config;
    config.symbol_probe = limits;
    InferenceService service(config, make_remote_backend(http::Client(), AccountServices{}, clock), clock);
    // Checked before routing: a verdict of Simple would say nothing about the probe if none were
    // attached.
    EXPECT_NE(service.router().symbol_probe(), nullptr);
    RouteRequest request;
    request.prompt = prompt;
    return service.router().route_request(request).complexity;
  }

  // A fixture member, so it outlives the service and backend that each classification builds from
  // it.
  base::ManualClock clock;
};

// A fence alone does not make a prompt Code: a block must define something, such as a function,
// class, interface or constant. Imports, shell output and prose leave the prompt Simple. The tag
// is not needed, as the bare Python class shows, and one block with a symbol is enough, even after
// a block without any.
TEST_F(SymbolProbeTest, TheServicesProbeMakesBlocksWithSymbolsCode) {
  const struct {
    const char* name;
    std::string prompt;
    TaskComplexity expected;
  } cases[] = {
      {"Rust function", fenced("rust", "fn main() {\n    println!(\"hi\");\n}"), TaskComplexity::Code},
      {"Python class", fenced("", "class Point:\n    def norm(self):\n        return 0"), TaskComplexity::Code},
      {"Python constant", fenced("py", "MAX_RETRIES = 3"), TaskComplexity::Code},
      {"imports only", fenced("python", "import os\nfrom sys import argv"), TaskComplexity::Simple},
      {"Rust use only", fenced("rust", "use std::io;"), TaskComplexity::Simple},
      {"a shell transcript", fenced("", "$ ls -l\ntotal 0"), TaskComplexity::Simple},
      {"prose in a block", fenced("", "Dear team, the meeting moves to Friday."), TaskComplexity::Simple},
      {"the second block has the symbol", fenced("", "just words") + fenced("", "def f(): pass"), TaskComplexity::Code},
      {"TypeScript interface", fenced("ts", "interface Props {\n  title: string;\n}"), TaskComplexity::Code},
      {"JavaScript arrow function", fenced("js", "const add = (a, b) => a + b;"), TaskComplexity::Code},
      {"Go function", fenced("go", "func main() {\n\tfmt.Println(\"hi\")\n}"), TaskComplexity::Code},
      {"TypeScript imports only", fenced("ts", "import { a } from './a';\nimport type { B } from './b';"),
       TaskComplexity::Simple},
      {"JavaScript imports only", fenced("js", "import React from 'react';"), TaskComplexity::Simple},
      {"Go imports only", fenced("go", "import (\n\t\"fmt\"\n\t\"os\"\n)"), TaskComplexity::Simple},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_with_service(c.prompt), c.expected) << c.name;
}

// The same prompt is sent under four sets of limits, so a change of verdict can come only from the
// limits.
TEST_F(SymbolProbeTest, AttemptsPastTheLimitsCannotHandleTheBlock) {
  const std::string prompt = fenced("python", long_python_block());
  EXPECT_EQ(classify_with_service(prompt), TaskComplexity::Code);
  // Not handled, the prompt falls to its length: Complex.
  // The block as tried: trimmed of its last line feed.
  const std::size_t size = long_python_block().size() - 1;
  // The size limit is inclusive: one byte less than the block refuses it, and the exact size lets
  // it through.
  EXPECT_EQ(classify_with_service(prompt, {size - 1, 1h}), TaskComplexity::Complex);
  EXPECT_EQ(classify_with_service(prompt, {size, 1h}), TaskComplexity::Code);
  // A spent budget stops every attempt at the parser's first check.
  EXPECT_EQ(classify_with_service(prompt, {1 << 20, 0ms}), TaskComplexity::Complex);
}

// Calls the classifier directly, without a service, to see which languages it asks for. The order
// is Rust, Python, TypeScript, JavaScript, Go whatever the tag says: the block tagged go is still
// tried as the four others first.
TEST_F(SymbolProbeTest, TryingStopsAtTheFirstLanguageYieldingASymbol) {
  const std::shared_ptr<const SymbolProbe> real = make_symbol_probe({1 << 20, 1h});
  const struct {
    const char* name;
    std::string prompt;
    std::vector<SourceLanguage> tried;
  } cases[] = {
      {"Rust", fenced("", "struct S;"), {SourceLanguage::Rust}},
      {"Python after Rust", fenced("python", "def one_liner(): return 1"), {SourceLanguage::Rust, SourceLanguage::Python}},
      {"TypeScript after Rust and Python", fenced("", "interface Props { title: string }"),
       {SourceLanguage::Rust, SourceLanguage::Python, SourceLanguage::TypeScript}},
      {"Go last", fenced("go", "func main() {}"),
       {SourceLanguage::Rust, SourceLanguage::Python, SourceLanguage::TypeScript, SourceLanguage::JavaScript,
        SourceLanguage::Go}},
      {"no language yields",
       fenced("", "import os"),
       {SourceLanguage::Rust, SourceLanguage::Python, SourceLanguage::TypeScript, SourceLanguage::JavaScript,
        SourceLanguage::Go}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case starts with an empty list, while the real probe behind it is
    // shared.
    RecordingProbe probe(real);
    classify_prompt_task(c.prompt, &probe);
    EXPECT_EQ(probe.tried, c.tried) << c.name;
  }
}

// A zero, negative, empty or partly numeric setting counts as unset and gives the default. Values
// that are too large differ: the 23-digit byte count falls back to the default, while the budget
// of 99999999999999999 ms is cut to 24 hours, 86,400,000 ms.
TEST(SymbolProbeLimits, Settings) {
  const SymbolProbeLimits defaults;
  const struct {
    std::optional<std::string> bytes, budget_ms;
    std::size_t expected_bytes;
    std::chrono::milliseconds expected_budget;
  } cases[] = {
      {std::nullopt, std::nullopt, defaults.max_bytes, defaults.parse_budget},
      {"4096", "25", 4096, 25ms},
      {"0", "-5", defaults.max_bytes, defaults.parse_budget},
      {"12k", "", defaults.max_bytes, defaults.parse_budget},
      {"99999999999999999999999", "99999999999999999", defaults.max_bytes, std::chrono::milliseconds(24 * 3600 * 1000)},
  };
  for (const auto& c : cases) {
    // Both variables are held for one round only. A null value means unset, so the first case does
    // not depend on the environment the test was started in.
    kiv::testing::ScopedEnv bytes("KIV_SYMBOL_PROBE_MAX_BYTES", c.bytes);
    kiv::testing::ScopedEnv budget("KIV_SYMBOL_PROBE_BUDGET_MS", c.budget_ms);
    const SymbolProbeLimits limits = SymbolProbeLimits::from_environment();
    EXPECT_EQ(limits.max_bytes, c.expected_bytes) << c.bytes.value_or("(unset)");
    EXPECT_EQ(limits.parse_budget, c.expected_budget) << c.budget_ms.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kiv::inference
