// The OpenAI Responses protocol, its input mapper (also used for the maker's hosted models) and
// the two builders of the hosted endpoint's body.
//
// Reasoning items of a reply come back as provider output items; handed back as a
// ProviderOutputItemsMessage of protocol "openai-responses" they go into the next input
// unchanged.
//
// Pure functions; the handler is a static object shared by all threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/protocol/handler.hpp"

namespace kiv::inference {

// The handler of ApiProtocol::open_ai_responses ("openai-responses").
const ProtocolHandler& openai_responses_handler() noexcept;

// The input items and the instructions (the system argument, then the content of each system
// message on a line of its own). `backend` names the handler in the error for a video or audio
// block.
ProtocolResult<BuiltMessages> build_responses_input(std::span<const Message> conversation, std::string_view prompt,
                                                    const std::optional<std::string>& system,
                                                    std::span<const ContentBlock> attachments,
                                                    const ProtocolHandler& backend = openai_responses_handler());

json::Value openai_responses_build_body(const ProviderRequest& request);

// A Responses reply: "parse response: {}" or "OpenAI Responses incomplete: {}" as
// "inference failed: {}".
ProtocolResult<ProviderResponse> parse_openai_responses_response(std::string_view body);

// The hosted endpoint's input: a system item when the system text is not blank, then each
// message value as Responses items (chat messages converted, items copied). Never fails.
std::vector<json::Value> build_hosted_responses_input(const std::optional<std::string>& system,
                                                      std::span<const json::Value> messages);

// The hosted endpoint's body. "model" is sent only for ids under "zembrix/openrouter/".
json::Value build_hosted_responses_body(std::string_view user_id, std::vector<json::Value> input,
                                        std::uint64_t max_output_tokens,
                                        const std::optional<std::vector<json::Value>>& tools,
                                        const std::optional<std::string>& model_id);

}  // namespace kiv::inference
