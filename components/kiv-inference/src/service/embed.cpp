// The "embed" request: the service's embedding slot loads its model on first use (download,
// purge and one re-pull) and embeds the texts one by one on the blocking pool.
#include "kiv/inference/backend/embedding/embedding_backend.hpp"
#include "kiv/inference/service/service.hpp"

namespace kiv::inference {

boost::asio::awaitable<json::Value> run_embedding_request(InferenceService& service, EmbedRequest request) {
  auto embed = service.embedding_backend().embed(std::move(request));
  co_return co_await std::move(embed);
}

}  // namespace kiv::inference
