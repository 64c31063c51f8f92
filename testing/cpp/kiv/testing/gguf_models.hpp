// Tiny GGUF model directories for tests and benchmarks: "model.gguf" with random weights in the
// Qwen3 layout (dense qwen3, qwen3moe, or the embedding model's qwen3 without output head) and,
// unless left out, the small tokenizer.json of small_tokenizer.hpp. Options damage a file on
// purpose (keys left out or of another type, tensors left out). Written through the tensor
// library's GGUF writer; the same seed gives the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/testing/small_tokenizer.hpp"

namespace kiv::testing {

enum class TinyWeightType { f32, f16, q8_0, q4_0 };

struct TinyModelOptions {
  std::string architecture = "qwen3";  // the "general.architecture" string; empty leaves it out
  bool moe = false;                    // "qwen3moe." keys and expert tensors
  std::optional<std::string> key_prefix;  // defaults to "qwen3moe" with moe, else "qwen3"
  std::uint32_t n_vocab = 0;           // 0: the small tokenizer's size
  std::uint32_t n_embd = 64;
  std::uint32_t n_head = 4;
  std::uint32_t n_head_kv = 2;
  std::uint32_t head_dim = 16;
  std::uint32_t n_layer = 2;
  std::uint32_t n_ff = 96;
  std::uint32_t n_ctx = 256;
  std::uint32_t n_expert = 4;
  std::uint32_t n_expert_used = 2;
  std::uint32_t n_ff_exp = 32;
  float rope_base = 10000.0f;
  bool zero_router = false;  // every expert equally likely for every token
  TinyWeightType weights = TinyWeightType::f32;
  bool with_output = true;  // "output.weight"
  std::uint32_t output_rows = 0;  // rows of "output.weight"; 0: the vocabulary
  std::optional<std::uint32_t> general_dtype;
  std::uint32_t seed = 1;
  std::vector<std::string> drop_keys;     // full key names left out
  std::vector<std::string> keys_as_u64;   // full key names written as UINT64
  // Full key names whose u32 value is written as given instead of the one the tensors follow.
  std::vector<std::pair<std::string, std::uint32_t>> key_values;
  std::vector<std::string> drop_tensors;  // tensor names left out
  bool write_tokenizer = true;
  SmallTokenizerOptions tokenizer;
};

// Writes dir/model.gguf (and dir/tokenizer.json); creates dir. Throws std::runtime_error.
void write_tiny_model(const std::filesystem::path& dir, const TinyModelOptions& options = {});

}  // namespace kiv::testing
