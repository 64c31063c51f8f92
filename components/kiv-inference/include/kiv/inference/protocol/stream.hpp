// Stream parsers and the stream accumulator.
//
// Per protocol, one server-sent event becomes a short list of `ProviderStreamEvent`s (the
// `parse_stream_event` of each handler calls these); a `StreamAccumulator` folds the events of one
// reply, in arrival order, into a `StreamedResponse`.
//
// The parsers are pure and never fail: input they cannot read gives an empty list, and the
// stream goes on. An accumulator belongs to one reply and one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/records/stream_event.hpp"

namespace kiv::inference {

// One Chat Completions line: nothing unless it begins with exactly "data: "; "data: [DONE]" and
// data that is not JSON give nothing.
std::vector<ProviderStreamEvent> parse_openai_stream_chunk(std::string_view line);
// The same for the data of an event (the line without its "data: ").
std::vector<ProviderStreamEvent> parse_openai_stream_data(std::string_view data);

// OpenRouter: an "error" member in the data gives one Error event with OpenRouter's text;
// anything else goes to the Chat Completions parser.
std::vector<ProviderStreamEvent> parse_openrouter_stream_event(std::string_view data);

// Anthropic Messages: message_start, message_delta, content_block_start, content_block_delta.
std::vector<ProviderStreamEvent> parse_anthropic_stream_event(std::string_view event, std::string_view data);

// Gemini and Vertex AI: one generateContent chunk. Parts are numbered across the reply: the
// cursor counts the parts of the earlier chunks, so tool calls of different chunks keep apart.
std::vector<ProviderStreamEvent> parse_gemini_stream_chunk(std::string_view data, StreamCursor& cursor);

// OpenAI Responses (also the hosted endpoint's stream).
std::vector<ProviderStreamEvent> parse_responses_stream_event(std::string_view event, std::string_view data);

// The text at "/error/{field}", else "/response/error/{field}", trimmed; absent when it is not a
// text or trims to nothing.
std::optional<std::string> responses_error_field(const json::Value& event, std::string_view field);

// A folded reply.
struct StreamedResponse {
  std::optional<TokenUsage> usage;  // present when any Usage event came
  std::string text;                 // after tool-call tag parsing
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::vector<json::Value> provider_output_items;
  bool operator==(const StreamedResponse&) const = default;
};

class StreamAccumulator {
 public:
  // Folds one event in. Error and Completed events change nothing: the caller acts on them.
  void apply(const ProviderStreamEvent& event);
  void apply(ProviderStreamEvent&& event);
  // Parses one server-sent event of this reply with the handler and folds its events in. The
  // accumulator keeps the reply's stream cursor, so per-chunk numbering (Gemini) cannot merge
  // tool calls of different chunks.
  void feed(const ProtocolHandler& handler, std::string_view event, std::string_view data);
  // The reply: calls in index order (argument text that is not a JSON object gives empty
  // arguments; pieces of an index that never started are dropped), the usage maxima, and the
  // text after tool-call tag parsing (tag calls are used only when no call was streamed).
  StreamedResponse finish() &&;
  // Only the text and the calls of `finish`.
  std::pair<std::string, std::vector<ToolCall>> finish_text_and_calls() &&;

 private:
  std::string text_;
  std::vector<json::Value> output_items_;
  std::optional<std::string> finish_reason_;
  std::map<std::uint64_t, std::string> names_;
  std::map<std::uint64_t, std::string> arguments_;
  std::map<std::uint64_t, std::string> ids_;
  UsageEvent usage_;
  bool usage_seen_ = false;
  StreamCursor cursor_;
};

// Free-function forms of the accumulator operations.
inline void apply_stream_event(StreamAccumulator& accumulator, const ProviderStreamEvent& event) {
  accumulator.apply(event);
}
inline StreamedResponse finish_stream(StreamAccumulator&& accumulator) { return std::move(accumulator).finish(); }

}  // namespace kiv::inference
