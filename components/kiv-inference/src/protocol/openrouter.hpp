// The Azure OpenAI and OpenRouter protocols, both built from the Chat Completions pieces, and the
// failure texts for refused accounts that every handler's `reply_failure` uses.
//
// Pure functions; the handlers are static objects shared by all threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/inference/protocol/handler.hpp"

namespace kiv::inference {

// The handler of ApiProtocol::azure_open_ai ("azure-openai"): the Chat Completions body, reply,
// stream and mappers, with an "api-key" header.
const ProtocolHandler& azure_openai_handler() noexcept;
// The handler of ApiProtocol::open_router ("openrouter").
const ProtocolHandler& openrouter_handler() noexcept;

// The api-version used when an Azure source names none.
inline constexpr std::string_view kAzureDefaultApiVersion = "2024-10-21";
// "{endpoint}/openai/deployments/{deployment}/chat/completions?api-version={version}", trailing
// "/" of the endpoint removed, the default version when none is given.
std::string azure_chat_url(std::string_view endpoint, std::string_view deployment,
                           const std::optional<std::string>& api_version);

// The product's home page, sent as OpenRouter's HTTP-Referer attribution by default.
inline constexpr std::string_view kOpenRouterAttributionUrl = "https://github.com/kiv-runtime/kiv";
// The Chat Completions headers, then ("HTTP-Referer", referer), ("X-OpenRouter-Title", "KIV").
HeaderPairs openrouter_headers(std::string_view api_key, std::string_view referer = kOpenRouterAttributionUrl);

inline constexpr std::string_view kOpenRouterKeyRejected =
    "OpenRouter key rejected \xE2\x80\x94 re-add it with `kiv keys set openrouter`";
inline constexpr std::string_view kOpenRouterStreamFailed = "OpenRouter generation failed during streaming";

// The text for a provider that refused the account with HTTP 401, 402 or 403.
std::string_view account_error_text(bool is_openrouter, std::uint16_t status) noexcept;

// "inference failed: {}" for a failing OpenRouter status that is not retried: a model that is
// gone (404, or a 400 whose error message names a missing model) or "OpenRouter request failed
// with HTTP {}".
InferenceError classify_openrouter_failure(std::uint16_t status, std::string_view body, std::string_view model_id);

}  // namespace kiv::inference
