// LocalEmbeddingModel: a Qwen3 decoder without output head (a directory with "model.gguf" and
// "tokenizer.json") that turns one text into one unit-length vector of hidden_size floats: the
// hidden state of the last token after the final norm, L2-normalised. An empty encoding gives
// hidden_size zeros. Runs on the CPU with the weights in their stored types; rotary angles are
// computed in 32-bit floats.
//
// Load failures are InferenceError: the device errors of Metal and CUDA (before any file is
// touched), "open embedding model: {}", "read gguf: {}", "load embedding weights: {}" and
// "load tokenizer: {}". Embedding failures: the tokenizer's message (tokenization error) or
// "forward: {}".
//
// `embed_forward` and `format_embedding_query` empty and fill the key/value cache, so a model
// serves one call at a time (its holder keeps it exclusively); tokenizing does not change it.
// They block the calling thread: from a coroutine, run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/backend/local_model.hpp"

namespace kiv::inference {

class LocalEmbeddingModel {
 public:
  ~LocalEmbeddingModel();
  std::size_t hidden_size() const noexcept;
  std::size_t max_positions() const noexcept;
  const Tokenizer& tokenizer() const noexcept;
  void set_threads(int threads);

  // The hidden state of the last position after the final norm (not normalised) for `batch`
  // sequences of ids.size() / batch tokens at positions offset...; only a batch of 1 is
  // supported, anything else is refused with "forward: EmbeddingModelWeights only supports
  // batch_size=1, got {}".
  std::vector<float> forward(std::span<const std::uint32_t> ids, std::size_t batch, std::size_t offset);

  struct Impl;
  explicit LocalEmbeddingModel(std::unique_ptr<Impl> impl);

 private:
  friend std::vector<float> embed_forward(LocalEmbeddingModel& model, std::string_view text);
  std::unique_ptr<Impl> impl_;
};

// An absent device means the CPU.
std::unique_ptr<LocalEmbeddingModel> load_embedding_model(const std::filesystem::path& dir,
                                                          std::optional<LocalDevice> device = std::nullopt);
std::vector<std::uint32_t> tokenize_embedding_input(const LocalEmbeddingModel& model, std::string_view text);
std::vector<float> embed_forward(LocalEmbeddingModel& model, std::string_view text);
// embed_forward of "Instruct: {instruction}\nQuery: {text}".
std::vector<float> format_embedding_query(LocalEmbeddingModel& model, std::string_view text,
                                          std::string_view instruction);

inline constexpr std::string_view kDefaultEmbeddingInstruction = "Retrieve relevant memory facts";

}  // namespace kiv::inference
