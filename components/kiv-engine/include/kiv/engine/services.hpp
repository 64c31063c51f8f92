// The services a runtime may have attached, seen through abstract interfaces: the inference
// service and the memory engine. Their implementations live in the components above the engine
// and are handed to the runtime as shared objects.
//
// Thread safety: an `InferenceService` is called from several tasks at once and must be safe for
// that. A `MemoryEngine` is used only under the async mutex of its `SharedMemoryEngine`, one
// operation at a time. Both follow the cancellation and lifetime rules of `ToolExecutor`
// (kiv/engine/tool_executor.hpp): borrowed arguments, abandonment at any await point.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/locked.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

// The one list of the requests an inference service serves, in order: X(name, builtin), the name
// of a request is its identifier, and `builtin` says whether the engine offers the name as a
// built-in tool. The engine's inference built-ins are the rows marked built-in (plus
// "infer.grounded", sent as "infer"); the service's dispatcher binds one handler to each row,
// `serve_<name>`, so that a request without a handler does not compile. Adding a request: one row
// here and its handler.
#define KIV_INFERENCE_REQUESTS(X) \
  X(infer, true)                  \
  X(embed, true)                  \
  X(classify, true)               \
  X(search, false)                \
  X(web_fetch, false)             \
  X(synthesize, true)             \
  X(transcribe, true)             \
  X(generate_image, false)        \
  X(generate_video, false)

struct InferenceRequestName {
  std::string_view name;
  bool builtin = false;
};
#define KIV_INFERENCE_REQUEST_NAME(name, builtin) InferenceRequestName{#name, builtin},
inline constexpr auto kInferenceRequests =
    std::to_array<InferenceRequestName>({KIV_INFERENCE_REQUESTS(KIV_INFERENCE_REQUEST_NAME)});
#undef KIV_INFERENCE_REQUEST_NAME

// How an inference request failed, as the service classified the error where it was made.
enum class InferenceFailureKind : std::uint8_t {
  model_not_found,
  download_failed,
  inference_failed,
  transient_remote,
  mode_not_implemented,
  account_rejected,
  tokenization,
  device,
  io,
};
struct InferenceFailure {
  InferenceFailureKind kind = InferenceFailureKind::inference_failed;
  // The provider's HTTP status, when the failure has one.
  std::optional<std::uint16_t> status;
  bool operator==(const InferenceFailure&) const = default;
};
// One request's outcome and, for a failure the service classified, how it failed.
struct InferenceReply {
  ToolOutcome outcome;
  std::optional<InferenceFailure> failure;

  // The outcome as a tool's: a classified failure keeps its text and names its code
  // (`ErrorCode::transient` for a transient remote failure, `ErrorCode::none` otherwise), so
  // that nothing reads it by its text; an unclassified one is passed on as it is.
  ToolOutcome outcome_with_kind() && {
    if (outcome.ok() || !failure) return std::move(outcome);
    const ErrorCode code =
        failure->kind == InferenceFailureKind::transient_remote ? ErrorCode::transient : ErrorCode::none;
    return ToolOutcome::failure(std::move(outcome).error(), code);
  }
};

class InferenceService {
 public:
  virtual ~InferenceService() = default;

  // Runs one request of `kind` (a name of `kInferenceRequests`), reading `parameters` as the
  // request of that kind. Yields the JSON result, or the display text of the inference error.
  virtual boost::asio::awaitable<ToolOutcome> dispatch_service_request(
      std::string_view kind, const json::Value& parameters) = 0;

  // The same request, with the kind of its failure. A service that classifies its failures
  // overrides this; the default knows only the text.
  virtual boost::asio::awaitable<InferenceReply> serve_request(std::string_view kind,
                                                               const json::Value& parameters) {
    ToolOutcome outcome = co_await dispatch_service_request(kind, parameters);
    co_return InferenceReply{std::move(outcome), std::nullopt};
  }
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
