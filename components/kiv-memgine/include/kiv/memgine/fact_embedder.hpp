// FactEmbedder: the model service of the memory engine, text generation and batch embedding.
//
// The memory engine contains no implementation; one is attached to a `Memgine` from outside (an
// inference service adapter, or a scripted fake in tests). Both operations are awaited by the
// caller, which keeps the argument alive until the awaitable completes. A failure is thrown as
// `inference::InferenceError`; cancellation as Asio's operation_aborted.
//
// Thread safety: an embedder may be shared by several `Memgine`s and must then be safe for
// concurrent calls; one `Memgine` makes at most one call at a time.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/records/request.hpp"

namespace kiv::memgine {

class FactEmbedder {
 public:
  virtual ~FactEmbedder() = default;

  // The generated text for `request`.
  virtual boost::asio::awaitable<std::string> generate(const inference::GenerateRequest& request) = 0;

  // One vector per text, in the order of `texts`. Nothing checks their lengths.
  virtual boost::asio::awaitable<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::string>& texts) = 0;
};

}  // namespace kiv::memgine
