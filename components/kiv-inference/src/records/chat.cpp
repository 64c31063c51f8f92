// Record descriptions of the chat records.
#include "kiv/inference/records/chat.hpp"

#include "kiv/json/record.hpp"

namespace kiv::inference {

namespace {

// Gives the optional frame rate a reader with the signature that with() takes; it is the
// counterpart of write_fps and adds no range check.
void read_fps(kiv::json::Reader& r, std::optional<float>& v) { kiv::json::read_into(r, v); }
// Writes the shortest digits that identify the float, since widening to double first would turn
// 0.1 into 0.10000000149011612. The fields that use this writer also skip an unset value, so null
// is only the answer for a caller without that skip.
void write_fps(kiv::json::Writer& w, const std::optional<float>& v) {
  if (v) w.f32_shortest(*v);
  else w.null_value();
}

// Skip test for the provenance of a tool result. It must name the same value as the default of
// that field, or a skipped value would read back as a different one.
bool is_internal(const ToolResultProvenance& p) { return p == ToolResultProvenance::internal; }

}  // namespace

KIV_JSON_DEFINE(TextBlock, "TextBlock", field("text", &TextBlock::text));
KIV_JSON_DEFINE(ImageBase64Block, "ImageBase64Block",
                field("data", &ImageBase64Block::data),
                field("media_type", &ImageBase64Block::media_type));
// A missing detail reads as "auto" and has no skip rule, so {"url":"u"} is written back with
// "detail":"auto" spelled out.
KIV_JSON_DEFINE(ImageUrlBlock, "ImageUrlBlock",
                field("url", &ImageUrlBlock::url),
                field("detail", &ImageUrlBlock::detail).default_value("auto"));
// Both limits may be absent on reading and are left out again when unset, so an unset limit never
// shows up as null.
KIV_JSON_DEFINE(VideoPathBlock, "VideoPathBlock",
                field("path", &VideoPathBlock::path),
                field("fps", &VideoPathBlock::fps).or_default().skip_if_none().with(&read_fps, &write_fps),
                field("max_frames", &VideoPathBlock::max_frames).or_default().skip_if_none());
KIV_JSON_DEFINE(VideoUrlBlock, "VideoUrlBlock",
                field("url", &VideoUrlBlock::url),
                field("fps", &VideoUrlBlock::fps).or_default().skip_if_none().with(&read_fps, &write_fps),
                field("max_frames", &VideoUrlBlock::max_frames).or_default().skip_if_none());
KIV_JSON_DEFINE(VideoBase64Block, "VideoBase64Block",
                field("data", &VideoBase64Block::data),
                field("media_type", &VideoBase64Block::media_type),
                field("fps", &VideoBase64Block::fps).or_default().skip_if_none().with(&read_fps, &write_fps),
                field("max_frames", &VideoBase64Block::max_frames).or_default().skip_if_none());
// The sample rate is a hint that may be missing; zero is not refused by this description, unlike
// the rate of PcmAudio, which has a checking reader.
KIV_JSON_DEFINE(AudioPathBlock, "AudioPathBlock",
                field("path", &AudioPathBlock::path),
                field("sample_rate", &AudioPathBlock::sample_rate).or_default().skip_if_none());
KIV_JSON_DEFINE(AudioUrlBlock, "AudioUrlBlock",
                field("url", &AudioUrlBlock::url),
                field("sample_rate", &AudioUrlBlock::sample_rate).or_default().skip_if_none());
KIV_JSON_DEFINE(AudioBase64Block, "AudioBase64Block",
                field("data", &AudioBase64Block::data),
                field("media_type", &AudioBase64Block::media_type),
                field("sample_rate", &AudioBase64Block::sample_rate).or_default().skip_if_none());

// The "type" member picks the block, and the first string of each variant is the value it has in
// the JSON. For example {"type":"image_url","url":"u"} reads as an ImageUrlBlock with detail
// "auto". Changing such a string makes JSON written earlier unreadable.
KIV_JSON_DEFINE_TAGGED(ContentBlock, "ContentBlock", "type",
                       variant<TextBlock>("text", "Text"),
                       variant<ImageBase64Block>("image_base64", "ImageBase64"),
                       variant<ImageUrlBlock>("image_url", "ImageUrl"),
                       variant<VideoPathBlock>("video_path", "VideoPath"),
                       variant<VideoUrlBlock>("video_url", "VideoUrl"),
                       variant<VideoBase64Block>("video_base64", "VideoBase64"),
                       variant<AudioPathBlock>("audio_path", "AudioPath"),
                       variant<AudioUrlBlock>("audio_url", "AudioUrl"),
                       variant<AudioBase64Block>("audio_base64", "AudioBase64"));

// An unset id is left out on writing, while name and arguments are written even when they are
// empty.
KIV_JSON_DEFINE(ToolCall, "ToolCall",
                field("id", &ToolCall::id).skip_if_none(),
                field("name", &ToolCall::name),
                field("arguments", &ToolCall::arguments));

// The text may be missing on reading but is always written; signature and redacted_data appear
// only when set. A block that carries just redacted_data is therefore valid input and gains a
// default text when written.
KIV_JSON_DEFINE(ThinkingBlock, "ThinkingBlock",
                field("text", &ThinkingBlock::text).or_default(),
                field("signature", &ThinkingBlock::signature).or_default().skip_if_none(),
                field("redacted_data", &ThinkingBlock::redacted_data).or_default().skip_if_none());

KIV_JSON_DEFINE_ENUM_WITH_INDEX(ToolResultProvenance, "ToolResultProvenance",
                                {ToolResultProvenance::internal, "internal"},
                                {ToolResultProvenance::external, "external"});

KIV_JSON_DEFINE(SystemMessage, "SystemMessage", field("content", &SystemMessage::content));
KIV_JSON_DEFINE(UserMessage, "UserMessage", field("content", &UserMessage::content));
KIV_JSON_DEFINE(UserMultimodalMessage, "UserMultimodalMessage", field("content", &UserMultimodalMessage::content));
// With three defaults, {"role":"assistant"} alone is a valid message. Content and tool_calls are
// written even when empty, and only an empty thinking list is dropped.
KIV_JSON_DEFINE(AssistantMessage, "AssistantMessage",
                field("content", &AssistantMessage::content).or_default(),
                field("tool_calls", &AssistantMessage::tool_calls).or_default(),
                field("thinking", &AssistantMessage::thinking).or_default().skip_if_empty());
// Internal provenance is the default on reading and is skipped on writing, so the two rules cancel
// out: a missing member means internal, and external is always spelled out.
KIV_JSON_DEFINE(ToolResultMessage, "ToolResultMessage",
                field("tool_use_id", &ToolResultMessage::tool_use_id),
                field("content", &ToolResultMessage::content),
                field("provenance", &ToolResultMessage::provenance)
                    .default_value(ToolResultProvenance::internal)
                    .skip_if(&is_internal));
KIV_JSON_DEFINE(ProviderOutputItemsMessage, "ProviderOutputItemsMessage",
                field("protocol", &ProviderOutputItemsMessage::protocol),
                field("items", &ProviderOutputItemsMessage::items));

// The role has to tell the messages apart, because several of them share the member name
// "content": "user" and "user_multimodal" select different records for it.
KIV_JSON_DEFINE_TAGGED(Message, "Message", "role",
                       variant<SystemMessage>("system", "System"),
                       variant<UserMessage>("user", "User"),
                       variant<UserMultimodalMessage>("user_multimodal", "UserMultimodal"),
                       variant<AssistantMessage>("assistant", "Assistant"),
                       variant<ToolResultMessage>("tool_result", "ToolResult"),
                       variant<ProviderOutputItemsMessage>("provider_output_items", "ProviderOutputItems"));

// Uses the ToolCall description above, so the value has the same members as a call inside an
// assistant message.
kiv::json::Value tool_call_to_value(const ToolCall& call) { return kiv::json::to_value(call); }

kiv::json::Value tool_calls_to_value(const std::vector<ToolCall>& calls) { return kiv::json::to_value(calls); }

}  // namespace kiv::inference
