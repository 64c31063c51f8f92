// A build without the tensor library (its sources could not be fetched at set-up) keeps the
// local model entry points: every load is refused with a device error.
#if !defined(KIV_HAVE_GGML)

#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/backend/local_model.hpp"
#include "kiv/inference/inference_error.hpp"

namespace kiv::inference {
namespace {

// One text for every refusal that is not about the device, so loading, encoding, decoding and
// forward passes report the same reason.
constexpr const char* kNotBuilt = "local GGUF models are not part of this build (the tensor library was not fetched)";

}  // namespace

// Returns normally only for cpu. The loaders call it first, so asking for metal or cuda gives the
// message about that device rather than kNotBuilt.
void check_local_device(LocalDevice device) {
  switch (device) {
    case LocalDevice::metal: throw InferenceError::device("metal feature not enabled");
    case LocalDevice::cuda:
      throw InferenceError::device("CUDA is only available on Linux/Windows (macOS uses Metal/MLX)");
    case LocalDevice::cpu: break;
  }
}

// Empty, but it must be a complete type here: the defaulted destructor below destroys a unique_ptr
// to it, which does not compile for an incomplete type.
struct LocalModel::Impl {};
LocalModel::LocalModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalModel::~LocalModel() = default;
LocalModel::Kind LocalModel::kind() const noexcept { return Kind::dense; }
// There is no tokenizer to refer to, and a noexcept function cannot report that by throwing. The
// call ends the process; load_gguf_model never returns a model to make it on.
const Tokenizer& LocalModel::tokenizer() const noexcept { std::terminate(); }
bool LocalModel::tied_output() const noexcept { return false; }
void LocalModel::set_threads(int) {}
std::vector<std::uint32_t> LocalModel::encode_text(std::string_view) const { throw InferenceError::device(kNotBuilt); }
std::vector<std::uint32_t> LocalModel::encode_prompt(const ChatPrompt&) { throw InferenceError::device(kNotBuilt); }
std::string LocalModel::decode_tokens(std::span<const std::uint32_t>) { throw InferenceError::device(kNotBuilt); }
// Lookups answer "no such token" instead of throwing, unlike encoding and decoding.
std::optional<std::uint32_t> LocalModel::lookup_token_id(std::string_view) const { return std::nullopt; }
std::optional<std::uint32_t> LocalModel::eos_token_id() const { return std::nullopt; }
void LocalModel::clear_kv_cache() {}
std::vector<float> LocalModel::forward(std::span<const std::uint32_t>, std::size_t) {
  throw InferenceError::device(kNotBuilt);
}
std::size_t LocalModel::max_positions() const { return 0; }

// Throws on every path: from check_local_device for metal and cuda, from the line after it for
// cpu.
std::unique_ptr<LocalModel> load_gguf_model(const std::filesystem::path&, LocalDevice device) {
  check_local_device(device);
  throw InferenceError::device(kNotBuilt);
}

// Complete for the same reason as LocalModel::Impl.
struct LocalEmbeddingModel::Impl {};
LocalEmbeddingModel::LocalEmbeddingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalEmbeddingModel::~LocalEmbeddingModel() = default;
std::size_t LocalEmbeddingModel::hidden_size() const noexcept { return 0; }
std::size_t LocalEmbeddingModel::max_positions() const noexcept { return 0; }
const Tokenizer& LocalEmbeddingModel::tokenizer() const noexcept { std::terminate(); }
void LocalEmbeddingModel::set_threads(int) {}
std::vector<float> LocalEmbeddingModel::forward(std::span<const std::uint32_t>, std::size_t, std::size_t) {
  throw InferenceError::device(kNotBuilt);
}

std::unique_ptr<LocalEmbeddingModel> load_embedding_model(const std::filesystem::path&,
                                                          std::optional<LocalDevice> device) {
  // No device given counts as cpu, which passes the check, so the caller then gets kNotBuilt.
  check_local_device(device.value_or(LocalDevice::cpu));
  throw InferenceError::device(kNotBuilt);
}
std::vector<std::uint32_t> tokenize_embedding_input(const LocalEmbeddingModel&, std::string_view) {
  throw InferenceError::device(kNotBuilt);
}
// Refuses by itself without touching the model, as do the two free functions above.
std::vector<float> embed_forward(LocalEmbeddingModel&, std::string_view) { throw InferenceError::device(kNotBuilt); }
std::vector<float> format_embedding_query(LocalEmbeddingModel&, std::string_view, std::string_view) {
  throw InferenceError::device(kNotBuilt);
}

}  // namespace kiv::inference

#endif
