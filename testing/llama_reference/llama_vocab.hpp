// The llama tokenizer copy of the ggml sources (talk-llama's vocabulary code) over a
// tokenizer.json: a vocabulary-only GGUF file in the llama conventions, and the loaded
// llama_vocab. For the tokenizer's reference test and benchmark. Header-only.
#pragma once

#include <gguf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "llama-arch.h"
#include "llama-model-loader.h"
#include "llama-vocab.h"

namespace kiv::testing {

// A GGUF file holding only the vocabulary of tokenizer.json in the llama conventions.
inline std::string write_vocab_gguf(const std::string& tokenizer_json, const std::filesystem::path& out) {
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

// The llama vocabulary of tokenizer.json (nullptr when the file cannot be written).
inline std::unique_ptr<llama_vocab> load_llama_vocab(const std::string& tokenizer_json) {
  const auto file =
      std::filesystem::temp_directory_path() / ("kiv-vocab-" + std::to_string(::getpid()) + ".gguf");
  const std::string path = write_vocab_gguf(tokenizer_json, file);
  if (path.empty()) return nullptr;
  std::vector<std::string> splits;
  llama_model_loader loader(nullptr, nullptr, nullptr, path, splits, nullptr, false, false, false, false, nullptr,
                            nullptr);
  auto vocab = std::make_unique<llama_vocab>();
  vocab->load(loader, LLM_KV(LLM_ARCH_QWEN3));
  std::filesystem::remove(file);
  return vocab;
}

}  // namespace kiv::testing
