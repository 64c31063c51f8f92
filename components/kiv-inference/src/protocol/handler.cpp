/*
 * Chooses the handler object for a protocol and holds what handlers have in common whatever the
 * provider: joining endpoint URLs, turning a failed reply into an error, and refusing video or
 * audio. Media is refused at two points. check_media_support compares a whole request with the
 * handler's support flags, and append_block_parts stops at a block its mapper has no form for.
 * Both build their error through unsupported_media_error. Nothing here keeps state between calls.
 */
#include "kiv/inference/protocol/handler.hpp"

#include <array>

#include <fmt/format.h>

#include "protocol/anthropic.hpp"
#include "protocol/bedrock.hpp"
#include "protocol/gemini.hpp"
#include "protocol/mapping.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/openai_responses.hpp"
#include "protocol/openrouter.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::inference {

const ProtocolHandler& protocol_handler_for(ApiProtocol protocol) noexcept {
  switch (protocol) {
    case ApiProtocol::open_ai_compat:
      return openai_chat_handler();
    case ApiProtocol::open_router:
      return openrouter_handler();
    case ApiProtocol::open_ai_responses:
      return openai_responses_handler();
    case ApiProtocol::anthropic:
      return anthropic_handler();
    case ApiProtocol::google:
      return gemini_handler();
    case ApiProtocol::azure_open_ai:
      return azure_openai_handler();
    case ApiProtocol::vertex_ai:
      return vertex_ai_handler();
    case ApiProtocol::bedrock:
      return bedrock_handler();
  }
  // A value that matches no case lands here, so any input gives a usable handler. With no default
  // label in the switch, compilers can still warn when an enumerator has no case.
  return openai_chat_handler();
}

// A status outside this set, 504 for example, is reported by reply_failure as a plain inference
// failure instead of a transient one.
bool is_retried_status(int status) noexcept {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

std::string join_endpoint_url(std::string_view base, std::string_view path) {
  // The slashes are trimmed only to test whether the base already holds the path.
  // "host/v1/chat/completions/" with "/v1/chat/completions" gives "host/v1/chat/completions",
  // without a second copy.
  std::string_view b = base;
  while (b.ends_with('/')) b.remove_suffix(1);
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  // A path that is empty or made only of slashes also matches here, and the trimmed base comes
  // back alone.
  if (b.ends_with(p)) return std::string(b);
  // The untrimmed path is appended, so its own leading slash is the separator: "host//" and
  // "/v1/responses" give "host/v1/responses". A path without a leading slash would run straight
  // into the base.
  return std::string(b) + std::string(path);
}

std::string ProtocolHandler::request_url(const RequestTarget& target) const {
  return join_endpoint_url(target.endpoint, endpoint_path());
}

InferenceError ProtocolHandler::reply_failure(const FailedReply& reply) const {
  // Account statuses are tested first and get a fixed text, so the reply body does not appear in
  // that error. The errors below quote an excerpt of it.
  if (reply.status == 401 || reply.status == 402 || reply.status == 403) {
    return InferenceError::account_rejected(std::string(reply.provider),
                                            std::string(account_error_text(false, reply.status)), reply.status);
  }
  std::string message = fmt::format("API returned {}: {}", reply.status, base::utf8::excerpt(reply.body));
  if (is_retried_status(reply.status)) return InferenceError::transient_remote(std::move(message), reply.status);
  return InferenceError::inference_failed(std::move(message), reply.status);
}

bool is_video_block(const ContentBlock& block) noexcept {
  return std::holds_alternative<VideoPathBlock>(block) || std::holds_alternative<VideoUrlBlock>(block) ||
         std::holds_alternative<VideoBase64Block>(block);
}

bool is_audio_block(const ContentBlock& block) noexcept {
  return std::holds_alternative<AudioPathBlock>(block) || std::holds_alternative<AudioUrlBlock>(block) ||
         std::holds_alternative<AudioBase64Block>(block);
}

InferenceError unsupported_media_error(const ProtocolHandler& handler, bool video) {
  if (video) {
    return InferenceError::mode_not_implemented(
        "video-content-block", handler.name(),
        "this remote protocol has no native video input path; route to a provider that implements "
        "ProtocolHandler::supports_video() (Gemini)");
  }
  return InferenceError::mode_not_implemented(
      "audio-content-block", handler.name(),
      "this remote protocol has no native audio input path; route to a provider that implements "
      "ProtocolHandler::supports_audio() (Gemini)");
}

std::optional<InferenceError> append_block_parts(const ProtocolHandler& handler,
                                                 std::span<const ContentBlock> blocks,
                                                 BlockMapper part_of, json::Array& parts) {
  for (const ContentBlock& block : blocks) {
    std::optional<json::Value> part = part_of(block);
    // An empty result from the mapper is read as video or else audio, so a mapper may return
    // nothing only for those kinds. Parts appended before the failing block stay in `parts`, and
    // the caller has to drop the array on error.
    if (!part) return unsupported_media_error(handler, is_video_block(block));
    parts.push_back(std::move(*part));
  }
  return std::nullopt;
}

std::optional<InferenceError> check_media_support(const ProtocolHandler& handler,
                                                  std::span<const Message> conversation,
                                                  std::span<const ContentBlock> attachments) {
  bool video = false;
  bool audio = false;
  auto scan = [&](std::span<const ContentBlock> blocks) {
    for (const ContentBlock& block : blocks) {
      video = video || is_video_block(block);
      audio = audio || is_audio_block(block);
    }
  };
  scan(attachments);
  // The lambda returns void, so the walk cannot end early and its result needs no check. Only
  // multimodal user messages are scanned, as no other kind has an overload here.
  walk_conversation(conversation, [&](const UserMultimodalMessage& m) { scan(m.content); });
  // When both kinds are present and neither is supported, the video error is the one reported.
  if (video && !handler.supports_video()) return unsupported_media_error(handler, true);
  if (audio && !handler.supports_audio()) return unsupported_media_error(handler, false);
  return std::nullopt;
}

}  // namespace kiv::inference
