// ProviderStreamEvent: one provider-neutral piece of a streamed model reply. Streaming
// providers (through the stream parsers), delegated inference runners and the stream
// accumulator all speak it.
//
// Eight kinds, in this order: TextDelta, ToolCallStart, ToolCallArgsDelta, Usage, Finish,
// OutputItem, Error, Completed. The index of the two tool-call kinds groups the start and the
// argument pieces of one call; it is unique within one reply only.
//
// Plain values: they own their texts and JSON, may be copied and sent between threads, and keep
// no reference to the stream they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kiv/json/value.hpp"

namespace kiv::inference {

// A piece of answer text, appended in order.
struct TextDeltaEvent {
  std::string text;
  bool operator==(const TextDeltaEvent&) const = default;
};
// A tool call begins at position `index` of the reply.
struct ToolCallStartEvent {
  std::string name;
  std::optional<std::string> id;
  std::uint64_t index = 0;
  bool operator==(const ToolCallStartEvent&) const = default;
};
// A piece (possibly empty) of the JSON argument text of the call at `index`.
struct ToolCallArgsDeltaEvent {
  std::uint64_t index = 0;
  std::string fragment;
  bool operator==(const ToolCallArgsDeltaEvent&) const = default;
};
// Token counts reported so far; input_tokens excludes cached input.
struct UsageEvent {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  bool operator==(const UsageEvent&) const = default;
};
// The provider's finish or stop reason.
struct FinishEvent {
  std::string reason;
  bool operator==(const FinishEvent&) const = default;
};
// An output item to carry into the next turn (Responses reasoning items).
struct OutputItemEvent {
  json::Value item;
  bool operator==(const OutputItemEvent&) const = default;
};
// The provider reported a failure.
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};
// The provider reported the response complete.
struct CompletedEvent {
  bool operator==(const CompletedEvent&) const = default;
};

using ProviderStreamEvent = std::variant<TextDeltaEvent, ToolCallStartEvent, ToolCallArgsDeltaEvent, UsageEvent,
                                         FinishEvent, OutputItemEvent, ErrorEvent, CompletedEvent>;

}  // namespace kiv::inference
