// Our tokenizer against the llama tokenizer copy shipped with the ggml sources (talk-llama's
// llama-vocab), both reading the real Qwen3 vocabulary, over a text corpus: the same ids for
// every line.
#include <gtest/gtest.h>

#include "kiv/inference/backend/tokenizer.hpp"
#include "llama_vocab.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

// Both tokenizers start from the same JSON file, the reference by way of a temporary GGUF file, so
// a mismatch points to the conversion or the algorithms rather than to different vocabularies.
TEST(TokenizerReference, MatchesTheLlamaCopyOnACorpus) {
  const std::string json = kiv::testing::qwen3_tokenizer_json();
  const auto vocab = kiv::testing::load_llama_vocab(json);
  // Has to stop the test here, because the pointer is dereferenced next.
  ASSERT_TRUE(vocab);
  const llama_vocab& reference = *vocab;
  const auto ours = kiv::inference::Tokenizer::from_file(json).value();

  // The lines aim at places where splitting rules tend to differ: contractions in mixed case, runs
  // of blanks and line ends, digits, joined emoji, chat markers, unusual spaces and empty input.
  const std::vector<std::string> corpus = {
      "The quick brown fox jumps over the lazy dog.",
      "Tokenization isn't trivial: they're, we've, I'd, you'll, it's, DON'T, We'Re.",
      "  leading spaces, trailing spaces   ",
      "tabs\tand\ttabs\n\nnew lines\r\nwindows lines\r\n\r\n",
      "numbers 1234567890 3.14159 -42 1e10 0x1F 1,000,000",
      "Unicode: über größe façade naïve café Ærøskøbing",
      "中文文本测试，包含标点符号。日本語のテキストとカタカナ。한국어 문장입니다.",
      "Ελληνικά κείμενα και русский текст с пунктуацией!",
      "עברית ועربية mixed with English",
      "emoji 🤖🎉👩‍👩‍👧 flags 🇩🇪🇯🇵 and symbols ©®™ ½ ∑ ∞ ≠",
      "code: for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; } // done",
      "def f(x):\n    return {'a': [1, 2, 3], \"b\": None}\n",
      "URLs https://example.com/path?q=1&r=two#frag and emails someone@example.org",
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi!<|im_end|>\n",
      "<think>\nreasoning here\n</think>\n\n<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>",
      "punctuation!!! ??? ... --- *** ((nested)) [[brackets]] {{braces}}",
      "    indented\n        more indented\n\t\tmixed",
      "antidisestablishmentarianism supercalifragilisticexpialidocious aaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "ALL CAPS SENTENCE WITH 'QUOTES' AND \"DOUBLE QUOTES\"",
      "a\u00a0non-breaking\u2009thin\u3000ideographic space",
      "",
      " ",
      "\n",
  };
  for (const auto& line : corpus) {
    // Adds no start or end token, but reads markers such as <|im_start|> as single special tokens
    // instead of plain text.
    const auto want = reference.tokenize(line, false, true);
    const auto got = ours.encode(line, false).value();
    // The copy gives both sides the same vector type. A mismatch doesn't end the loop, so one run
    // reports every differing line.
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.end()), want) << line;
  }
}

}  // namespace
