/*
 * Builds the Azure and OpenRouter protocols on top of the shared Chat Completions handler. Each
 * handler passes a fixed descriptor to that base and overrides the steps where its provider
 * differs: Azure its key header and URL, OpenRouter its headers, failure texts, reasoning fields
 * and stream parser. Neither class adds data members, and callers reach them through two accessors
 * that return one static object each. A failed OpenRouter reply is sorted in a fixed order:
 * retried statuses, then account refusals, then the status and body text.
 */
#include "protocol/openrouter.hpp"

#include <fmt/format.h>

#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "protocol/mapping.hpp"
#include "protocol/openai_chat.hpp"

namespace kiv::inference {

using json::Value;

namespace {

class AzureOpenAiHandler final : public OpenAiChatFamilyHandler {
 public:
  constexpr AzureOpenAiHandler()
      : OpenAiChatFamilyHandler({"azure-openai", "/openai/deployments", true, false, false, false, true}) {}

  HeaderPairs build_headers(std::string_view api_key) const override {
    return {{"api-key", std::string(api_key)}, {"Content-Type", "application/json"}};
  }
  std::string request_url(const RequestTarget& target) const override {
    return azure_chat_url(target.endpoint, target.model, target.api_version);
  }
};

class OpenRouterHandler final : public OpenAiChatFamilyHandler {
 public:
  constexpr OpenRouterHandler()
      : OpenAiChatFamilyHandler({"openrouter", "/v1/chat/completions", true, true, false, false, true}) {}

  HeaderPairs build_headers(std::string_view api_key) const override { return openrouter_headers(api_key); }
  InferenceError reply_failure(const FailedReply& reply) const override {
    // Tested first, so a status that was retried reports the attempt count and stays marked as
    // transient instead of getting a final verdict below.
    if (is_retried_status(reply.status)) {
      return InferenceError::transient_remote(
          fmt::format("OpenRouter upstream failed after {} attempts", reply.attempts), reply.status);
    }
    if (reply.status == 401 || reply.status == 402 || reply.status == 403) {
      return InferenceError::account_rejected(std::string(reply.provider),
                                              std::string(account_error_text(true, reply.status)), reply.status);
    }
    return classify_openrouter_failure(reply.status, reply.body, reply.model);
  }
  Value build_body(const ProviderRequest& request) const override {
    Value body = OpenAiChatFamilyHandler::build_body(request);
    // The base body may carry this field. It goes even when no thinking budget is set, so that
    // "reasoning" is the one place where this protocol asks for thinking.
    body.erase("reasoning_effort");
    if (request.thinking_budget > 0) {
      body.set("reasoning", Value::object({{"max_tokens", request.thinking_budget}, {"exclude", false}}));
    }
    return body;
  }
  ProtocolResult<ProviderResponse> parse_response(std::string_view body) const override {
    auto result = OpenAiChatFamilyHandler::parse_response(body);
    if (!result) return result;
    // The body read again: the Chat Completions reply was read, so it is JSON.
    const Value root = json::parse(body);
    // The reasoning text sits beside the content in the message, where it is read after the base
    // has built the result. A missing, non-text or empty value adds no block.
    if (const auto* reasoning = text_of(pointer(root, "/choices/0/message/reasoning")); reasoning && !reasoning->empty()) {
      result.value().thinking.push_back(ThinkingBlock{*reasoning, std::nullopt, std::nullopt});
    }
    return result;
  }
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view, std::string_view data,
                                                      StreamCursor&) const override {
    return parse_openrouter_stream_event(data);
  }
  using OpenAiChatFamilyHandler::parse_stream_event;
};

}  // namespace

const ProtocolHandler& azure_openai_handler() noexcept {
  // Built on the first call. C++ makes the initialisation of a function-local static thread-safe,
  // so threads that race here get the same object.
  static const base::NoDestroy<AzureOpenAiHandler> handler;
  return *handler;
}
const ProtocolHandler& openrouter_handler() noexcept {
  static const base::NoDestroy<OpenRouterHandler> handler;
  return *handler;
}

std::string azure_chat_url(std::string_view endpoint, std::string_view deployment,
                           const std::optional<std::string>& api_version) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", endpoint, deployment,
                     api_version ? std::string_view(*api_version) : kAzureDefaultApiVersion);
}

HeaderPairs openrouter_headers(std::string_view api_key, std::string_view referer) {
  HeaderPairs headers = bearer_json_headers(api_key);
  headers.emplace_back("HTTP-Referer", std::string(referer));
  headers.emplace_back("X-OpenRouter-Title", "KIV");
  return headers;
}

// The views point at string constants and never dangle. Any status but 402 gets the rejected-key
// text, so callers check for 401, 402 or 403 first.
std::string_view account_error_text(bool is_openrouter, std::uint16_t status) noexcept {
  if (is_openrouter) {
    return status == 402 ? "OpenRouter account is out of credits \xE2\x80\x94 add credits in OpenRouter and retry"
                         : kOpenRouterKeyRejected;
  }
  return status == 402 ? "provider account is out of credits or over quota"
                       : "provider rejected the API key \xE2\x80\x94 check the configured credential";
}

InferenceError classify_openrouter_failure(std::uint16_t status, std::string_view body, std::string_view model_id) {
  const auto gone = [&] {
    return InferenceError::inference_failed(
        fmt::format("OpenRouter model {} is no longer available on OpenRouter",
                    base::utf8::quoted_excerpt(model_id)));
  };
  if (status == 404) return gone();
  // A 400 can mean a missing model or just a bad request, and the error message decides. If the
  // body is not JSON or has no such text, `message` stays empty, no cue matches and the general
  // text is returned.
  if (status == 400) {
    std::string message;
    try {
      const Value root = json::parse(body);
      if (const auto* text = text_of(pointer(root, "/error/message"))) message = fold_for_match(*text);
    } catch (const json::Error&) {
    }
    // Searched in the folded message, so a new cue must be written in its folded form too.
    for (std::string_view cue : {"no endpoints found", "model not found", "invalid model", "does not exist", "deprecated"}) {
      if (message.find(cue) != std::string::npos) return gone();
    }
  }
  return InferenceError::inference_failed(fmt::format("OpenRouter request failed with HTTP {}", status));
}

}  // namespace kiv::inference
