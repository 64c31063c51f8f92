// The Anthropic Messages protocol: messages with a separate system text, extended thinking by
// model family, prompt-cache breakpoints (system or its cacheable prefix, last tool, last
// message) and the tool choice.
//
// Pure functions; the handler is a static object shared by all threads.
#pragma once

#include "kiv/inference/protocol/handler.hpp"

namespace kiv::inference {

// The handler of ApiProtocol::anthropic ("anthropic").
const ProtocolHandler& anthropic_handler() noexcept;

// {"type":"ephemeral"}, with "ttl":"1h" when the extended lifetime is wanted.
json::Value anthropic_cache_control(bool extended_ttl);

// The prompt-cache marker: {"type": "ephemeral"}, with "ttl": "1h" for the one-hour lifetime.
json::Value cache_control_marker(bool one_hour);

// Models whose thinking is switched on with a fixed budget ({"type": "enabled"}); every other
// model takes adaptive thinking with an effort.
bool anthropic_classic_thinking(std::string_view model);
// Models that never take a temperature.
bool anthropic_fixed_sampling(std::string_view model);

json::Value anthropic_build_body(const ProviderRequest& request);

}  // namespace kiv::inference
