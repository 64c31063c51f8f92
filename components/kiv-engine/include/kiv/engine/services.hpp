// The services a runtime may have attached, seen through abstract interfaces: the inference
// service and the memory engine. Their implementations live in the components above the engine
// and are handed to the runtime as shared objects.
//
// Thread safety: an `InferenceService` is called from several tasks at once and must be safe for
// that. A `MemoryEngine` is used only under the async mutex of its `SharedMemoryEngine`, one
// operation at a time. Both follow the cancellation and lifetime rules of `ToolExecutor`
// (kiv/engine/tool_executor.hpp): borrowed arguments, abandonment at any await point.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/locked.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

class InferenceService {
 public:
  virtual ~InferenceService() = default;

  // Runs one request of `kind` ("classify", "infer", "embed", "transcribe" or "synthesize"),
  // reading `parameters` as the request of that kind. Yields the JSON result, or the display
  // text of the inference error.
  virtual boost::asio::awaitable<ToolOutcome> dispatch_service_request(
      std::string_view kind, const json::Value& parameters) = 0;
};

class MemoryEngine {
 public:
  virtual ~MemoryEngine() = default;

  // The consolidation pass; yields its maintenance report in JSON form (an object with the keys
  // "expired_pruned", "superseded_gc", "stale_embeddings_removed", "nodes_embedded",
  // "domains_evolved", "candidates_promoted", "candidates_rejected", "total_nodes",
  // "total_edges", ...).
  virtual boost::asio::awaitable<json::Value> run_consolidation() = 0;

  // The layered context text for `query` with the default budget; may be empty.
  virtual boost::asio::awaitable<std::string> build_full_context(std::string_view query) = 0;
};

// A memory engine with the async mutex that serialises its use. Runtimes that share one memory
// engine share this object, lock included.
using SharedMemoryEngine = base::Locked<std::shared_ptr<MemoryEngine>>;

std::shared_ptr<SharedMemoryEngine> share_memory_engine(std::shared_ptr<MemoryEngine> engine);

}  // namespace kiv::engine
