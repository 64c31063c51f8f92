// The protocol handler interface: one stateless `ProtocolHandler` per wire protocol of a public
// model API, the provider-neutral request (`ProviderRequest`) and reply (`ProviderResponse`,
// `TokenUsage`) that cross it, the handler table (`protocol_handler_for`) and the media check
// made before a conversation is mapped.
//
// A handler turns the system's chat records into one provider's JSON (messages, tool entries,
// request body), names its headers and endpoint path, and reads the provider's reply and stream
// events back. Bodies are generic JSON values; objects write their members in ascending byte
// order of their names, arrays keep their order.
//
// Every failure is a value: `parse_response` and `build_messages` give a `ProtocolResult`
// holding an `InferenceError` instead of a result; no input makes a handler throw or abort.
//
// Handlers have no state. The eight handlers are static objects that live for the whole
// process; every operation is a pure function and may be called from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/records/chat.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/records/stream_event.hpp"
#include "kiv/inference/registry/model_source.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// Token counts of one reply.
struct TokenUsage {
  std::uint64_t input_tokens = 0;  // prompt tokens not read from the provider's cache
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;    // as the provider reports it, or as its protocol computes it
  std::uint64_t context_window = 0;  // 0 from every parser; the sender fills it in
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

// What `build_body` reads. The caller fills it from `build_messages`, `build_tools` and the
// generation settings.
struct ProviderRequest {
  std::string model;
  std::vector<json::Value> messages;
  std::optional<std::string> system;               // kept outside the messages by some protocols
  std::optional<std::string> system_cache_prefix;  // cacheable leading part of `system` (Anthropic)
  std::optional<std::vector<json::Value>> tools;   // absent: the request has no tools
  std::optional<std::string> tool_choice;          // absent means "auto" wherever tools are sent
  std::optional<ResponseFormat> response_format;   // absent: none
  double temperature = -1.0;                       // sent only when 0 or more
  std::uint64_t max_tokens = kDefaultMaxTokens;
  std::uint64_t thinking_budget = 0;  // 0: none requested
  bool stream = false;
  bool prompt_cache = false;
  bool cache_ttl_one_hour = false;
  std::optional<bool> parallel_tool_calls;  // sent only when set, and only with tools
};

// What `parse_response` gives.
struct ProviderResponse {
  std::optional<TokenUsage> usage;  // absent when the reply carries no usage object
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<json::Value> provider_output_items;  // to be handed back to the same protocol
  std::vector<ThinkingBlock> thinking;
  std::optional<std::string> finish_reason;  // verbatim
  bool operator==(const ProviderResponse&) const = default;
};

// A value of T, or the InferenceError that kept it from being made.
template <class T>
using ProtocolResult = base::Expected<T, InferenceError>;

// The result of `build_messages`: the provider's messages (or input items) and the system text
// that the protocol carries outside them, if any.
struct BuiltMessages {
  std::vector<json::Value> messages;
  std::optional<std::string> system;
  bool operator==(const BuiltMessages&) const = default;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Where one reply's stream stands, for protocols whose events number their pieces per chunk
// (Gemini): one cursor per reply, passed to every `parse_stream_event` of that reply, keeps tool
// call indexes unique across the whole stream.
struct StreamCursor {
  std::uint64_t parts_seen = 0;
};

// The constant answers of a handler.
struct HandlerTraits {
  std::string_view name;
  std::string_view endpoint_path;
  bool streaming = false;
  bool prompt_caching = false;
  bool video = false;
  bool audio = false;
  bool response_format = false;
};

// Where one request goes.
struct RequestTarget {
  std::string_view endpoint;  // the endpoint base
  std::string_view model;     // the model id (for Azure, the deployment)
  std::string_view api_key;   // Gemini carries it in the URL
  std::optional<std::string> api_version;  // Azure's, from the model source
};

// A reply with a failing status that is not retried (any more).
struct FailedReply {
  std::uint16_t status = 0;
  std::string_view body;
  std::string_view model;     // the request's model id
  std::string_view provider;  // the model's provider
  unsigned attempts = 0;      // made, this one included
};

// Whether the sender tries again after a reply with this status (429, 500, 502, 503, 529).
bool is_retried_status(int status) noexcept;

// base without trailing "/" when it already ends with path (leading "/" ignored), else base
// without trailing "/" followed by path unchanged.
std::string join_endpoint_url(std::string_view base, std::string_view path);

class ProtocolHandler {
 public:
  explicit constexpr ProtocolHandler(HandlerTraits traits) noexcept : traits_(traits) {}
  virtual ~ProtocolHandler() = default;
  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;

  // Appended to the endpoint base by `request_url` (Gemini, Vertex AI and Azure build their own URLs).
  std::string_view endpoint_path() const noexcept { return traits_.endpoint_path; }
  // The URL of a request: the endpoint base joined with `endpoint_path`, or the protocol's own form.
  virtual std::string request_url(const RequestTarget& target) const;
  // The error of a failed reply: after the last attempt a retried status is transient ("API
  // returned {status}: {body}"), 401, 402 and 403 reject the account
  // (`account_error_text`), any other status fails the inference with the same text as a retried
  // one. OpenRouter words its own.
  virtual InferenceError reply_failure(const FailedReply& reply) const;
  // The ordered request headers for an API key.
  virtual HeaderPairs build_headers(std::string_view api_key) const = 0;
  // The request body. Cannot fail.
  virtual json::Value build_body(const ProviderRequest& request) const = 0;
  // The reply of a non-streamed call, or "inference failed: {}" with the protocol's message.
  virtual ProtocolResult<ProviderResponse> parse_response(std::string_view body) const = 0;
  // One server-sent event (name empty when the stream has none) as stream events; never fails,
  // unreadable input gives nothing. `cursor` belongs to the reply the event is part of.
  virtual std::vector<ProviderStreamEvent> parse_stream_event(std::string_view event, std::string_view data,
                                                              StreamCursor& cursor) const = 0;
  // The same for an event read on its own (a fresh cursor).
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view event, std::string_view data) const {
    StreamCursor cursor;
    return parse_stream_event(event, data, cursor);
  }
  // The conversation (or, when it is empty, the bare prompt with its attachments) in the
  // provider's form, the system text first. A video or audio block that the protocol cannot send
  // gives the media check's error (`check_media_support`) instead of a result.
  virtual ProtocolResult<BuiltMessages> build_messages(std::span<const Message> conversation,
                                                       std::string_view prompt,
                                                       const std::optional<std::string>& system,
                                                       std::span<const ContentBlock> attachments) const = 0;
  // Tool definitions (bare {name, description, parameters} or wrapped {"type": "function",
  // "function": {...}}) in the protocol's tool form, in order, less the ones it drops.
  virtual std::vector<json::Value> build_tools(std::span<const json::Value> definitions) const = 0;

  bool supports_streaming() const noexcept { return traits_.streaming; }
  bool supports_prompt_caching() const noexcept { return traits_.prompt_caching; }
  bool supports_video() const noexcept { return traits_.video; }
  bool supports_audio() const noexcept { return traits_.audio; }
  bool supports_response_format() const noexcept { return traits_.response_format; }
  // The protocol's name, used as the backend name in errors.
  std::string_view name() const noexcept { return traits_.name; }

 private:
  HandlerTraits traits_;
};

// The static handler of a protocol. Never fails.
const ProtocolHandler& protocol_handler_for(ApiProtocol protocol) noexcept;

// Whether a content block is one of the three video kinds / the three audio kinds.
bool is_video_block(const ContentBlock& block) noexcept;
bool is_audio_block(const ContentBlock& block) noexcept;

// The error for a block the handler cannot send: "mode video-content-block not implemented on
// backend {name}: ..." (or audio-content-block).
InferenceError unsupported_media_error(const ProtocolHandler& handler, bool video);

// Appends the wire form of each block (`part_of` answers none for a block the protocol cannot
// send); the first such block ends it with `unsupported_media_error`.
using BlockMapper = std::optional<json::Value> (*)(const ContentBlock& block);
std::optional<InferenceError> append_block_parts(const ProtocolHandler& handler,
                                                 std::span<const ContentBlock> blocks,
                                                 BlockMapper part_of, json::Array& parts);

// The media check made before `build_messages`: the attachments and the content of every
// multimodal user message are searched; a video block the handler cannot send fails first, then
// an audio block. Nothing when the request can be sent.
std::optional<InferenceError> check_media_support(const ProtocolHandler& handler,
                                                  std::span<const Message> conversation,
                                                  std::span<const ContentBlock> attachments);

}  // namespace kiv::inference
