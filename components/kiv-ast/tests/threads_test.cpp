#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ast/symbols.hpp"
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
  std::vector<std::thread> threads;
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
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_NE(rust_expected.find("Method m"), std::string::npos);
}

}  // namespace
}  // namespace kiv::ast
