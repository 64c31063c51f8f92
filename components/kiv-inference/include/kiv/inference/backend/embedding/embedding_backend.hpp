// EmbeddingBackend: the inference service's embedding model slot and the "embed" request.
//
// The slot starts empty; the first request loads the model (directory from `Source::locate`,
// which downloads what is missing) and keeps it for the life of the backend. A failed load
// purges corrupt cached files through `Source::purge`; when it removed any, the warning
// "embedding backend load failed; purged corrupt cache files and re-pulling once" (target
// "kiv_inference", fields model and error) is emitted and the directory is located and loaded
// once more, else the first error ends the request. A failed load leaves the slot empty.
//
// Concurrency: the slot is an async readers-writer lock; the check takes the read side, loading
// and embedding the write side (so concurrent first requests load once and requests embed one
// after another). Loading and embedding run on the blocking pool, off the runtime's workers;
// `embed` must be awaited on a worker of an AsyncRuntime. Errors are thrown (InferenceError,
// or the locate step's own error).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/sync.hpp"
#include "kiv/inference/backend/embedding/embedding_model.hpp"
#include "kiv/inference/records/embed_request.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

class EmbeddingBackend {
 public:
  struct Source {
    std::string name;  // the embedding model's name, for diagnostics
    std::function<boost::asio::awaitable<std::filesystem::path>()> locate;
    std::function<std::size_t(const std::filesystem::path&)> purge;  // files removed
    std::optional<LocalDevice> device;
  };

  explicit EmbeddingBackend(Source source);
  ~EmbeddingBackend();

  // {"embeddings": [[...], ...]}, one vector per text in order (queries with the request's
  // instruction or "Retrieve relevant memory facts").
  boost::asio::awaitable<kiv::json::Value> embed(EmbedRequest request);
  bool loaded() const;

 private:
  boost::asio::awaitable<void> ensure_loaded();
  boost::asio::awaitable<std::unique_ptr<LocalEmbeddingModel>> load_from(std::filesystem::path dir);

  Source source_;
  base::AsyncRwLock lock_;
  std::shared_ptr<LocalEmbeddingModel> model_;  // written under the write side of lock_
};

// The vectors of the request's texts on a loaded model (blocking).
std::vector<std::vector<float>> embed_texts(LocalEmbeddingModel& model, const EmbedRequest& request);
// {"embeddings": [...]}: each float written as the 64-bit float of the same value.
kiv::json::Value embeddings_reply(const std::vector<std::vector<float>>& vectors);

}  // namespace kiv::inference
