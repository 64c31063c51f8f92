// Tool calls that a model writes into its answer text as <tool_call>{"name", "arguments"}
// </tool_call> blocks, and reasoning written between "<|channel>thought" and "<channel|>" (or
// behind a leading word "thought").
//
// Pure functions that never fail; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/inference/records/chat.hpp"

namespace kiv::inference {

// The answer text without the blocks that parse (trimmed, channel thought stripped) and their
// calls in text order, with ids "call_0", "call_1"... A block that does not parse (no close
// marker, JSON that does not read, a "name" that is not a text) stays in the text. A text
// without "<tool_call>" only has its channel thought stripped and is not trimmed.
std::pair<std::string, std::vector<ToolCall>> parse_tool_call_tags(std::string_view text);

// The text without its "<|channel>thought ... <channel|>" blocks (trimmed after each removal), or
// without a leading word "thought" followed by white space; otherwise unchanged.
std::string strip_channel_thought(std::string_view text);

}  // namespace kiv::inference
