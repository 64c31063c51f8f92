/*
 * Wraps a Qwen3 text model and its tokenizer behind one interface for encoding, forward passes and
 * decoding. load_gguf_model checks the device, reads model.gguf, picks the dense or
 * mixture-of-experts kind from the metadata, and then loads tokenizer.json. Errors of the weights
 * and the tokenizer are turned into InferenceError on the way out. The weights keep a cache from
 * one forward call to the next, which clear_kv_cache empties.
 */
#include "kiv/inference/backend/local_model.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "backend/dense/qwen3_model.hpp"
#include "backend/local_files.hpp"
#include "kiv/inference/inference_error.hpp"

namespace kiv::inference {

using detail::GgufError;

// Called before any file is touched, so an unsupported device is reported even when the model
// files are missing.
void check_local_device(LocalDevice device) {
  switch (device) {
    case LocalDevice::metal: throw InferenceError::device("metal feature not enabled");
    case LocalDevice::cuda:
      throw InferenceError::device("CUDA is only available on Linux/Windows (macOS uses Metal/MLX)");
    case LocalDevice::cpu: break;
  }
}

struct LocalModel::Impl {
  Kind kind;
  std::unique_ptr<detail::Qwen3Model> weights;
  Tokenizer tokenizer;
};

LocalModel::LocalModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalModel::~LocalModel() = default;

LocalModel::Kind LocalModel::kind() const noexcept { return impl_->kind; }
const Tokenizer& LocalModel::tokenizer() const noexcept { return impl_->tokenizer; }
bool LocalModel::tied_output() const noexcept { return impl_->weights->tied_output(); }
void LocalModel::set_threads(int threads) { impl_->weights->set_threads(threads); }

std::vector<std::uint32_t> LocalModel::encode_text(std::string_view text) const {
  auto ids = impl_->tokenizer.encode(text, true);
  if (!ids) throw InferenceError::tokenization(std::move(ids).error());
  return std::move(ids).value();
}

// The markup flag travels with each piece. Where it is false, a special token's spelling inside
// the text is encoded as ordinary characters and not as the control token.
std::vector<std::uint32_t> LocalModel::encode_prompt(const ChatPrompt& prompt) {
  std::vector<Tokenizer::Piece> pieces;
  pieces.reserve(prompt.pieces.size());
  for (const auto& piece : prompt.pieces) pieces.push_back({piece.text, piece.markup});
  auto ids = impl_->tokenizer.encode_pieces(pieces, true);
  if (!ids) throw InferenceError::tokenization(std::move(ids).error());
  return std::move(ids).value();
}

// Special tokens are left out of the decoded text.
std::string LocalModel::decode_tokens(std::span<const std::uint32_t> ids) { return impl_->tokenizer.decode(ids, true); }

std::optional<std::uint32_t> LocalModel::lookup_token_id(std::string_view token) const {
  return impl_->tokenizer.token_to_id(token);
}

// Tries "<|endoftext|>" first and "</s>" second; the result is empty when the tokenizer knows
// neither.
std::optional<std::uint32_t> LocalModel::eos_token_id() const {
  if (auto id = impl_->tokenizer.token_to_id("<|endoftext|>")) return id;
  return impl_->tokenizer.token_to_id("</s>");
}

void LocalModel::clear_kv_cache() { impl_->weights->clear_cache(); }

std::vector<float> LocalModel::forward(std::span<const std::uint32_t> tokens, std::size_t start_pos) {
  try {
    // The cache is not cleared here, not even for start_pos 0; a caller starting a new sequence
    // has clear_kv_cache for that.
    return impl_->weights->forward(tokens, start_pos);
  } catch (const GgufError& e) {
    throw InferenceError::inference_failed(
        fmt::format("{}: {}", impl_->kind == Kind::moe ? "forward moe" : "forward", e.what()));
  }
}

std::size_t LocalModel::max_positions() const { return impl_->weights->config().n_ctx; }

std::unique_ptr<LocalModel> load_gguf_model(const std::filesystem::path& dir, LocalDevice device) {
  check_local_device(device);
  detail::OpenFile file = detail::open_model_file(dir / "model.gguf", "open model");
  auto gguf = detail::read_gguf(file);
  // Only the exact string "qwen3moe" selects the mixture-of-experts model.
  const auto arch = gguf.string("general.architecture");
  // A missing key, or one that does not hold a string, leaves arch empty and so selects the dense
  // model. This must be settled before gguf is moved into the weights below.
  const LocalModel::Kind kind = arch && *arch == "qwen3moe" ? LocalModel::Kind::moe : LocalModel::Kind::dense;
  auto impl = std::make_unique<LocalModel::Impl>();
  impl->kind = kind;
  try {
    impl->weights = detail::Qwen3Model::load(std::move(gguf), kind == LocalModel::Kind::moe ? detail::Qwen3Kind::moe
                                                                                 : detail::Qwen3Kind::dense);
  } catch (const GgufError& e) {
    throw InferenceError::inference_failed(
        fmt::format("{}: {}", kind == LocalModel::Kind::moe ? "load moe weights" : "load weights", e.what()));
  }
  // All tensor data has been copied to memory, so the file need not stay open while the tokenizer
  // loads.
  file.reset();
  impl->tokenizer = detail::load_tokenizer(dir / "tokenizer.json");
  return std::make_unique<LocalModel>(std::move(impl));
}

}  // namespace kiv::inference
