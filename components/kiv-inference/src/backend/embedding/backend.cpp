/*
 * Embeds texts with a local model that is loaded on the first request and then kept. embed awaits
 * ensure_loaded, which finds and loads the files under the write lock, then takes that lock again
 * to run the texts through the model. Loading, purging and embedding go through
 * base::run_blocking. The vectors come back as a JSON object holding one array per text, in
 * request order.
 */
#include "kiv/inference/backend/embedding/embedding_backend.hpp"

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/inference/inference_error.hpp"

#include <exception>

namespace kiv::inference {

EmbeddingBackend::EmbeddingBackend(Source source) : source_(std::move(source)) {}
EmbeddingBackend::~EmbeddingBackend() = default;

bool EmbeddingBackend::loaded() const { return model_ != nullptr; }

std::vector<std::vector<float>> embed_texts(LocalEmbeddingModel& model, const EmbedRequest& request) {
  const std::string_view instruction = request.instruction ? std::string_view(*request.instruction)
                                                           : kDefaultEmbeddingInstruction;
  std::vector<std::vector<float>> out;
  out.reserve(request.texts.size());
  // The instruction matters for queries alone; other texts go to the model as they stand.
  for (const auto& text : request.texts)
    out.push_back(request.is_query ? format_embedding_query(model, text, instruction) : embed_forward(model, text));
  return out;
}

kiv::json::Value embeddings_reply(const std::vector<std::vector<float>>& vectors) {
  kiv::json::Array list;
  list.reserve(vectors.size());
  for (const auto& v : vectors) {
    kiv::json::Array numbers;
    numbers.reserve(v.size());
    for (float x : v) numbers.emplace_back(static_cast<double>(x));
    list.emplace_back(std::move(numbers));
  }
  return kiv::json::Value::object({{"embeddings", kiv::json::Value(std::move(list))}});
}

boost::asio::awaitable<std::unique_ptr<LocalEmbeddingModel>> EmbeddingBackend::load_from(std::filesystem::path dir) {
  const std::optional<LocalDevice> device = source_.device;
  auto job = [dir, device] { return load_embedding_model(dir, device); };
  co_return co_await base::run_blocking(std::move(job));
}

boost::asio::awaitable<void> EmbeddingBackend::ensure_loaded() {
  {
    auto read = co_await lock_.read();
    if (model_) co_return;
  }
  // The read guard ended with its block, since waiting here for the write lock while still holding
  // it would be waiting on itself.
  auto write = co_await lock_.write();
  if (model_) co_return;  // another request loaded it meanwhile
  std::filesystem::path dir = co_await source_.locate();
  std::unique_ptr<LocalEmbeddingModel> model;
  std::exception_ptr first_error;
  std::string first_text;
  try {
    model = co_await load_from(dir);
  } catch (const InferenceError& e) {
    first_error = std::current_exception();
    first_text = e.display();
  }
  // The retry sits outside the handler because co_await is not allowed inside a catch block, hence
  // the saved exception.
  if (!model) {
    auto purge = source_.purge;
    auto job = [purge, dir] { return purge ? purge(dir) : std::size_t{0}; };
    const std::size_t removed = co_await base::run_blocking(std::move(job));
    // With nothing removed, or no purge function set, a second load would meet the same files, so
    // the first error is passed on.
    if (removed == 0) std::rethrow_exception(first_error);
    // Mended here: the load fails only if the files pulled again fail too.
    base::diag::info("kiv_inference", "embedding backend load failed; purged corrupt cache files and re-pulling once",
                     {{"model", source_.name}, {"error", first_text}});
    dir = co_await source_.locate();
    model = co_await load_from(dir);
  }
  model_ = std::move(model);
}

boost::asio::awaitable<kiv::json::Value> EmbeddingBackend::embed(EmbedRequest request) {
  co_await ensure_loaded();
  // Embedding clears and refills the model's cache, so even requests that share a loaded model
  // must run one after another.
  auto write = co_await lock_.write();
  std::shared_ptr<LocalEmbeddingModel> model = model_;
  auto job = [model, request = std::move(request)] { return embed_texts(*model, request); };
  auto vectors = co_await base::run_blocking(std::move(job));
  co_return embeddings_reply(vectors);
}

}  // namespace kiv::inference
