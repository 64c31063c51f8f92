// LocalModel: a quantized GGUF chat model loaded into the process (a directory with
// "model.gguf" and "tokenizer.json"), run on the CPU. A file whose "general.architecture" is
// exactly "qwen3moe" loads as the mixture-of-experts model, every other file as the dense Qwen3
// model; weights stay in their stored (quantized) types.
//
// `load_gguf_model` refuses Metal and CUDA before touching any file, then reports failures as
// InferenceError: "open model: {}", "read gguf: {}", "load weights: {}" / "load moe weights:
// {}" (inference failed) and "load tokenizer: {}" (tokenization error). A damaged file gives
// one of these errors; it never ends the process.
//
// The model owns its weights, key/value cache and tokenizer. Encoding, decoding and lookups do
// not change it and may run from several threads; `forward` and `clear_kv_cache` change the cache,
// so a model serves one generation at a time (its holder keeps it exclusively). Forward failures
// are "forward: {}" (dense) or "forward moe: {}" and leave the cache as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/backend/local_device.hpp"
#include "kiv/inference/backend/tokenizer.hpp"
#include "kiv/inference/tasks/generate/local_generation.hpp"

namespace kiv::inference {

// Throws the device error of Metal ("metal feature not enabled") and CUDA ("CUDA is only
// available on Linux/Windows (macOS uses Metal/MLX)"); the CPU passes.
void check_local_device(LocalDevice device);

class LocalModel final : public LocalTextModel {
 public:
  enum class Kind { dense, moe };
  ~LocalModel() override;

  Kind kind() const noexcept;
  const Tokenizer& tokenizer() const noexcept;
  // Whether the output head is the token embedding table (the file has no "output.weight").
  bool tied_output() const noexcept;
  // Threads of one forward pass (default: one per 32 MiB of weights, at most the processor
  // count and 8).
  void set_threads(int threads);

  // Token ids of the text, special tokens recognised and the post-processor's tokens added.
  std::vector<std::uint32_t> encode_text(std::string_view text) const;
  std::vector<std::uint32_t> encode_prompt(const ChatPrompt& prompt) override;
  std::string decode_tokens(std::span<const std::uint32_t> ids) override;
  std::optional<std::uint32_t> lookup_token_id(std::string_view token) const override;
  std::optional<std::uint32_t> eos_token_id() const override;
  void clear_kv_cache() override;
  // The logits of the last token (vocabulary-sized); the tokens take positions start_pos...
  std::vector<float> forward(std::span<const std::uint32_t> tokens, std::size_t start_pos) override;
  std::size_t max_positions() const override;

  struct Impl;
  explicit LocalModel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<LocalModel> load_gguf_model(const std::filesystem::path& dir, LocalDevice device);

}  // namespace kiv::inference
