// Our tokenizer against the llama tokenizer copy shipped with the ggml sources (talk-llama's
// llama-vocab), both reading the real Qwen3 vocabulary, over a text corpus: the same ids for
// every line.
#include <gguf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/inference/backend/tokenizer.hpp"
#include "kiv/json/value.hpp"
#include "llama-arch.h"
#include "llama-model-loader.h"
#include "llama-vocab.h"

// Split-file naming of the llama library: never used for a single-file vocabulary.
int llama_split_path(char*, size_t, const char*, int, int) { return 0; }
int llama_split_prefix(char*, size_t, const char*, int, int) { return 0; }

namespace {

// A GGUF file holding only the vocabulary of tokenizer.json in the llama conventions.
std::string write_vocab_gguf(const std::string& tokenizer_json, const std::filesystem::path& out) {
  std::ifstream in(tokenizer_json);
  std::stringstream text;
  text << in.rdbuf();
  const auto root = kiv::json::parse(text.str());
  const auto& model = *root.find("model");
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  for (const auto& [token, id] : model.find("vocab")->as_object()) {
    const auto i = static_cast<std::size_t>(*id.get_u64());
    if (tokens.size() <= i) tokens.resize(i + 1), types.resize(i + 1, 1);
    tokens[i] = token;
  }
  for (const auto& added : root.find("added_tokens")->as_array()) {
    const auto i = static_cast<std::size_t>(*added.find("id")->get_u64());
    if (tokens.size() <= i) tokens.resize(i + 1), types.resize(i + 1, 1);
    tokens[i] = added.find("content")->as_string();
    types[i] = added.find("special")->as_bool() ? 3 : 4;  // control or user-defined
  }
  std::vector<std::string> merges;
  for (const auto& m : model.find("merges")->as_array())
    merges.push_back(m.as_array()[0].as_string() + " " + m.as_array()[1].as_string());
  std::vector<const char*> token_ptrs, merge_ptrs;
  for (const auto& t : tokens) token_ptrs.push_back(t.c_str());
  for (const auto& m : merges) merge_ptrs.push_back(m.c_str());

  gguf_context* gguf = gguf_init_empty();
  gguf_set_val_str(gguf, "general.architecture", "qwen3");
  gguf_set_val_str(gguf, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(gguf, "tokenizer.ggml.pre", "qwen2");
  gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_arr_str(gguf, "tokenizer.ggml.merges", merge_ptrs.data(), merge_ptrs.size());
  gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 151645);
  gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 151643);
  gguf_set_val_u32(gguf, "tokenizer.ggml.padding_token_id", 151643);
  gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", false);
  const bool ok = gguf_write_to_file(gguf, out.c_str(), false);
  gguf_free(gguf);
  return ok ? out.string() : std::string();
}

TEST(TokenizerReference, MatchesTheLlamaCopyOnACorpus) {
  const std::string json = KIV_QWEN3_TOKENIZER_JSON;
  const auto file = std::filesystem::temp_directory_path() / ("kiv-vocab-" + std::to_string(::getpid()) + ".gguf");
  const std::string path = write_vocab_gguf(json, file);
  ASSERT_FALSE(path.empty());
  std::vector<std::string> splits;
  llama_model_loader loader(nullptr, nullptr, nullptr, path, splits, nullptr, false, false, false, false, nullptr,
                            nullptr);
  llama_vocab reference;
  reference.load(loader, LLM_KV(LLM_ARCH_QWEN3));
  std::filesystem::remove(file);
  const auto ours = kiv::inference::Tokenizer::from_file(json).value();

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
    const auto want = reference.tokenize(line, false, true);
    const auto got = ours.encode(line, false).value();
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.end()), want) << line;
  }
}

}  // namespace
