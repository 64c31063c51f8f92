// The OpenAI Chat Completions protocol (OpenAI and every OpenAI-compatible server), and the one
// handler body the Azure OpenAI and OpenRouter handlers are built on.
//
// Pure functions; the handler is a static object shared by all threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/inference/protocol/handler.hpp"

namespace kiv::inference {

// The body shared by every handler that speaks Chat Completions: the body, reply, stream events,
// messages and tools of the protocol. A handler adds its headers and overrides what its provider
// changes.
class OpenAiChatFamilyHandler : public ProtocolHandler {
 public:
  using ProtocolHandler::ProtocolHandler;

  json::Value build_body(const ProviderRequest& request) const override;
  ProtocolResult<ProviderResponse> parse_response(std::string_view body) const override;
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view event, std::string_view data,
                                                      StreamCursor& cursor) const override;
  using ProtocolHandler::parse_stream_event;
  ProtocolResult<BuiltMessages> build_messages(std::span<const Message> conversation, std::string_view prompt,
                                               const std::optional<std::string>& system,
                                               std::span<const ContentBlock> attachments) const override;
  std::vector<json::Value> build_tools(std::span<const json::Value> definitions) const override;
};

// The handler of ApiProtocol::open_ai_compat ("openai").
const ProtocolHandler& openai_chat_handler() noexcept;

// ("Authorization", "Bearer {key}"), ("Content-Type", "application/json").
HeaderPairs bearer_json_headers(std::string_view api_key);

// The Chat Completions body: model traits decide the token-limit member, the temperature and the
// reasoning effort.
json::Value openai_chat_build_body(const ProviderRequest& request);

// The chat messages, system text first; no separate system text. `backend` names the handler in
// the error for a video or audio block.
ProtocolResult<BuiltMessages> openai_chat_build_messages(std::span<const Message> conversation,
                                                         std::string_view prompt,
                                                         const std::optional<std::string>& system,
                                                         std::span<const ContentBlock> attachments,
                                                         const ProtocolHandler& backend);

// A Chat Completions reply: "parse response: {}", "empty response" or "no message in choice" as
// "inference failed: {}".
ProtocolResult<ProviderResponse> parse_openai_chat_response(std::string_view body);

}  // namespace kiv::inference
