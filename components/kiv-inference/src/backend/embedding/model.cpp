/*
 * Turns a text into one embedding vector with a Qwen3 model read from a directory.
 * load_embedding_model checks the device, reads model.gguf into memory and then loads
 * tokenizer.json. embed_forward tokenizes the text, runs all its ids from position 0 and scales
 * the result with l2_normalize; queries take the same path after an instruction is put in front.
 * The weights carry a cache between calls, so one model must not serve two texts at once.
 */
#include "kiv/inference/backend/embedding/embedding_model.hpp"

#include <fmt/format.h>

#include "backend/dense/qwen3_model.hpp"
#include "backend/local_files.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/ir/embedding.hpp"

namespace kiv::inference {

using detail::GgufError;

struct LocalEmbeddingModel::Impl {
  std::unique_ptr<detail::Qwen3Model> weights;
  Tokenizer tokenizer;
};

LocalEmbeddingModel::LocalEmbeddingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalEmbeddingModel::~LocalEmbeddingModel() = default;

std::size_t LocalEmbeddingModel::hidden_size() const noexcept { return impl_->weights->config().n_embd; }
std::size_t LocalEmbeddingModel::max_positions() const noexcept { return impl_->weights->config().n_ctx; }
const Tokenizer& LocalEmbeddingModel::tokenizer() const noexcept { return impl_->tokenizer; }
void LocalEmbeddingModel::set_threads(int threads) { impl_->weights->set_threads(threads); }

std::vector<float> LocalEmbeddingModel::forward(std::span<const std::uint32_t> ids, std::size_t batch,
                                                std::size_t offset) {
  if (batch != 1)
    throw InferenceError::inference_failed(
        fmt::format("forward: EmbeddingModelWeights only supports batch_size=1, got {}", batch));
  try {
    // Offset 0 starts a new sequence, so positions cached for an earlier one must not be seen; a
    // later offset continues on the cache.
    if (offset == 0) impl_->weights->clear_cache();
    return impl_->weights->forward(ids, offset);
  } catch (const GgufError& e) {
    throw InferenceError::inference_failed(fmt::format("forward: {}", e.what()));
  }
}

std::unique_ptr<LocalEmbeddingModel> load_embedding_model(const std::filesystem::path& dir,
                                                          std::optional<LocalDevice> device) {
  // An absent device counts as the CPU, the one device the check lets through.
  check_local_device(device.value_or(LocalDevice::cpu));
  detail::OpenFile file = detail::open_model_file(dir / "model.gguf", "open embedding model");
  auto gguf = detail::read_gguf(file);
  auto impl = std::make_unique<LocalEmbeddingModel::Impl>();
  try {
    impl->weights = detail::Qwen3Model::load(std::move(gguf), detail::Qwen3Kind::embedding);
  } catch (const GgufError& e) {
    throw InferenceError::inference_failed(fmt::format("load embedding weights: {}", e.what()));
  }
  // The tensors are in memory by now, so the file is closed before the tokenizer is read.
  file.reset();
  impl->tokenizer = detail::load_tokenizer(dir / "tokenizer.json");
  return std::make_unique<LocalEmbeddingModel>(std::move(impl));
}

std::vector<std::uint32_t> tokenize_embedding_input(const LocalEmbeddingModel& model, std::string_view text) {
  auto ids = model.tokenizer().encode(text, true);
  if (!ids) throw InferenceError::tokenization(std::move(ids).error());
  return std::move(ids).value();
}

std::vector<float> embed_forward(LocalEmbeddingModel& model, std::string_view text) {
  model.impl_->weights->clear_cache();
  const auto ids = tokenize_embedding_input(model, text);
  // A text without tokens gives a zero vector of the usual width, so the reply still has one
  // vector per text.
  if (ids.empty()) return std::vector<float>(model.hidden_size(), 0.0f);
  const auto hidden = model.forward(ids, 1, 0);
  return kiv::ir::l2_normalize(hidden);
}

std::vector<float> format_embedding_query(LocalEmbeddingModel& model, std::string_view text,
                                          std::string_view instruction) {
  // Instruction "Find pets" and text "cats" give "Instruct: Find pets", a line break, then "Query:
  // cats".
  return embed_forward(model, fmt::format("Instruct: {}\nQuery: {}", instruction, text));
}

}  // namespace kiv::inference
