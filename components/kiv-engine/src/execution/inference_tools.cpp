// The inference built-ins: the request names the inference contract marks built-in
// (`kInferenceRequests`: "infer", "embed", "classify", "synthesize", "transcribe") and
// "infer.grounded" (sent as "infer"), served by the attached inference service. "infer" and
// "infer.grounded" prompts get the memory engine's context for the prompt when one is attached.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "builtin_tools.hpp"
#include "execution/dispatch.hpp"
#include "kiv/engine/attachments.hpp"
#include "kiv/engine/services.hpp"

namespace kiv::engine {
namespace {

using json::Value;

// "infer" with the memory engine's context, under a name of its own.
constexpr std::string_view kGroundedInfer = "infer.grounded";

boost::asio::awaitable<ToolOutcome> infer(Attachments& attachments, std::string_view tool,
                                          const Value& params) {
  Value request = params;
  if (tool == "infer" || tool == kGroundedInfer) {
    std::shared_ptr<SharedMemoryEngine> shared = attachments.memory_engine.get();
    const Value* prompt = params.find("prompt");
    if (shared && prompt != nullptr && prompt->is_string()) {
      std::string context;
      {
        auto guard = co_await shared->lock();
        if (*guard) context = co_await (*guard)->build_full_context(prompt->as_string());
      }
      if (!context.empty() && request.is_object()) request.set("context", Value(std::move(context)));
    }
  }
  const std::string_view kind = tool == kGroundedInfer ? std::string_view("infer") : tool;
  std::shared_ptr<InferenceService> service = attachments.inference_service.get();
  InferenceReply reply = co_await service->serve_request(kind, request);
  co_return std::move(reply).outcome_with_kind();
}

boost::asio::awaitable<std::optional<ToolOutcome>> inference_handler(BuiltinCall call) {
  // Without a service the name is an ordinary tool name.
  if (!call.attachments.inference_service) co_return std::nullopt;
  co_return co_await infer(call.attachments, call.tool, call.parameters);
}

}  // namespace

bool is_inference_tool_name(std::string_view tool) noexcept {
  if (tool == kGroundedInfer) return true;
  for (const InferenceRequestName& request : kInferenceRequests) {
    if (request.builtin && request.name == tool) return true;
  }
  return false;
}

void register_inference_tools(BuiltinTable& table) {
  for (const InferenceRequestName& request : kInferenceRequests) {
    if (request.builtin) table.add({BuiltinStage::before_executor, request.name, &inference_handler});
  }
  table.add({BuiltinStage::before_executor, kGroundedInfer, &inference_handler});
}

}  // namespace kiv::engine
