// Chat records: the messages of a conversation (`Message`, tagged by "role"),
// the blocks of a multimodal user turn (`ContentBlock`, tagged by "type"), the
// tool calls (`ToolCall`) and reasoning blocks (`ThinkingBlock`) of an
// assistant turn.
//
// Reading takes JSON text or a parsed value; the tag may stand anywhere in the
// object, or the record is an array [tag, members in order...]. Members a
// variant does not list are ignored. A `ContentBlock` inside a multimodal
// message also takes its kind's position (0 "text" ... 8 "audio_base64") as
// its tag; `provenance` takes "internal"/"external", {"external": null}, 0 or 1.
//
// Writing gives compact JSON with the tag first and members in order, leaving
// out: an absent `id`, `fps`, `max_frames`, `sample_rate`, `signature`,
// `redacted_data`; an empty `thinking`; an `internal` provenance. An assistant
// turn always writes `content` and `tool_calls`; `fps` is written as the
// shortest text of its 32-bit value. A record read and written again reads
// back equal. Writing never fails.
//
// Plain values; safe to copy and to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// ---- Content blocks --------------------------------------------------------

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBase64Block {
  std::string data;  // base64, not decoded here
  std::string media_type;
  bool operator==(const ImageBase64Block&) const = default;
};
struct ImageUrlBlock {
  std::string url;
  std::string detail = "auto";
  bool operator==(const ImageUrlBlock&) const = default;
};
struct VideoPathBlock {
  std::string path;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
  bool operator==(const VideoPathBlock&) const = default;
};
struct VideoUrlBlock {
  std::string url;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
  bool operator==(const VideoUrlBlock&) const = default;
};
struct VideoBase64Block {
  std::string data;
  std::string media_type;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
  bool operator==(const VideoBase64Block&) const = default;
};
struct AudioPathBlock {
  std::string path;
  std::optional<std::uint32_t> sample_rate;
  bool operator==(const AudioPathBlock&) const = default;
};
struct AudioUrlBlock {
  std::string url;
  std::optional<std::uint32_t> sample_rate;
  bool operator==(const AudioUrlBlock&) const = default;
};
struct AudioBase64Block {
  std::string data;
  std::string media_type;
  std::optional<std::uint32_t> sample_rate;
  bool operator==(const AudioBase64Block&) const = default;
};

using ContentBlock = std::variant<TextBlock, ImageBase64Block, ImageUrlBlock, VideoPathBlock, VideoUrlBlock,
                                  VideoBase64Block, AudioPathBlock, AudioUrlBlock, AudioBase64Block>;

KIV_JSON_DECLARE(TextBlock);
KIV_JSON_DECLARE(ImageBase64Block);
KIV_JSON_DECLARE(ImageUrlBlock);
KIV_JSON_DECLARE(VideoPathBlock);
KIV_JSON_DECLARE(VideoUrlBlock);
KIV_JSON_DECLARE(VideoBase64Block);
KIV_JSON_DECLARE(AudioPathBlock);
KIV_JSON_DECLARE(AudioUrlBlock);
KIV_JSON_DECLARE(AudioBase64Block);
KIV_JSON_DECLARE(ContentBlock);

// ---- Tool calls and thinking ----------------------------------------------

struct ToolCall {
  std::optional<std::string> id;  // absent when the producer gave none
  std::string name;
  std::map<std::string, kiv::json::Value> arguments;  // must be a JSON object
  bool operator==(const ToolCall&) const = default;
};
KIV_JSON_DECLARE(ToolCall);

struct ThinkingBlock {
  std::string text;
  std::optional<std::string> signature;      // handed back unchanged
  std::optional<std::string> redacted_data;  // opaque data in place of text
  bool operator==(const ThinkingBlock&) const = default;
};
KIV_JSON_DECLARE(ThinkingBlock);

// ---- Messages --------------------------------------------------------------

enum class ToolResultProvenance { internal, external };
KIV_JSON_DECLARE(ToolResultProvenance);

struct SystemMessage {
  std::string content;
  bool operator==(const SystemMessage&) const = default;
};
struct UserMessage {
  std::string content;
  bool operator==(const UserMessage&) const = default;
};
struct UserMultimodalMessage {
  std::vector<ContentBlock> content;
  bool operator==(const UserMultimodalMessage&) const = default;
};
struct AssistantMessage {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::vector<ThinkingBlock> thinking;
  bool operator==(const AssistantMessage&) const = default;
};
struct ToolResultMessage {
  std::string tool_use_id;
  std::string content;
  ToolResultProvenance provenance = ToolResultProvenance::internal;
  bool operator==(const ToolResultMessage&) const = default;
};
// Raw output items of one remote protocol, handed back to it unchanged.
struct ProviderOutputItemsMessage {
  std::string protocol;  // e.g. "openai-responses"
  std::vector<kiv::json::Value> items;
  bool operator==(const ProviderOutputItemsMessage&) const = default;
};

using Message = std::variant<SystemMessage, UserMessage, UserMultimodalMessage, AssistantMessage,
                             ToolResultMessage, ProviderOutputItemsMessage>;

KIV_JSON_DECLARE(SystemMessage);
KIV_JSON_DECLARE(UserMessage);
KIV_JSON_DECLARE(UserMultimodalMessage);
KIV_JSON_DECLARE(AssistantMessage);
KIV_JSON_DECLARE(ToolResultMessage);
KIV_JSON_DECLARE(ProviderOutputItemsMessage);
KIV_JSON_DECLARE(Message);

// A tool call as a JSON object value (`id` only when present).
kiv::json::Value tool_call_to_value(const ToolCall& call);
// The tool calls of a generate result as a JSON list.
kiv::json::Value tool_calls_to_value(const std::vector<ToolCall>& calls);

}  // namespace kiv::inference
