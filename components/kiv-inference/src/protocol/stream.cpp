/*
 * Translates the streaming payloads of several providers into one common list of events and folds
 * those events into a single response. Each parser takes the data of one stream event and returns
 * zero or more events; data that is not valid JSON yields none instead of an error. The parsers
 * keep nothing between calls, except that the Gemini one counts parts in the caller's cursor.
 * StreamAccumulator::feed runs a handler's parser with its own cursor and applies the results,
 * which must happen in arrival order because text and argument fragments are appended. Finishing
 * moves the collected state out, so it comes last and once.
 */
#include "kiv/inference/protocol/stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/member.hpp"
#include "protocol/mapping.hpp"
#include "protocol/openrouter.hpp"
#include "protocol/tool_call_tags.hpp"

namespace kiv::inference {

using json::Value;

namespace {

// Turns the parser's exception into an empty result, so one damaged payload is skipped and the
// stream goes on.
std::optional<Value> parse_json(std::string_view data) {
  try {
    return json::parse(data);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// Treats missing, non-text and empty alike, which keeps empty deltas from becoming events. The
// result is a pointer, not a copy, so callers copy the text into an event while the parsed
// document is still alive.
const std::string* non_empty_text(const Value* value) {
  const std::string* s = text_of(value);
  return s != nullptr && !s->empty() ? s : nullptr;
}

// An OpenRouter error code: a non-negative integer, or a text of decimal digits with an optional
// leading "+" that fits 64 bits.
std::optional<std::uint64_t> openrouter_code(const Value* code) {
  if (code == nullptr) return std::nullopt;
  if (code->is_unsigned()) return code->raw_u64();
  const std::string* s = code->get_string();
  if (s == nullptr) return std::nullopt;
  std::string_view digits = *s;
  // One sign at most: "+402" reads as 402, while "+" alone ends as empty and "++1" fails at the
  // second sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a last digit 5 gives a limit of 1844674407370955161 and passes, reaching
    // exactly UINT64_MAX; a digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// ---- Chat Completions ------------------------------------------------------

std::vector<ProviderStreamEvent> parse_openai_stream_chunk(std::string_view line) {
  // The prefix must match exactly, including the space, so blank lines and other stream fields
  // yield no events.
  if (!line.starts_with("data: ")) return {};
  return parse_openai_stream_data(line.substr(6));
}

std::vector<ProviderStreamEvent> parse_openai_stream_data(std::string_view data) {
  std::vector<ProviderStreamEvent> out;
  // The end marker is not JSON; leaving here spares a parse that would throw.
  if (data == "[DONE]") return out;
  auto root = parse_json(data);
  if (!root) return out;
  // Only the first choice is read. An empty array is no error, since the usage below may arrive in
  // a chunk without choices.
  if (const Value* choices = root->find("choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
    const Value& choice = choices->as_array().front();
    if (const auto* reason = non_empty_text(choice.find("finish_reason"))) out.push_back(FinishEvent{*reason});
    const Value* delta = choice.find("delta");
    if (delta != nullptr) {
      if (const auto* content = non_empty_text(delta->find("content"))) out.push_back(TextDeltaEvent{*content});
      if (const Value* calls = delta->find("tool_calls"); calls != nullptr && calls->is_array()) {
        for (const Value& element : calls->as_array()) {
          // The index ties the pieces of one call together: the name comes in one fragment, and
          // later ones that carry just arguments are matched to it by this number.
          const std::uint64_t index = read_count(element.find("index"));
          const Value* function = element.find("function");
          if (function == nullptr || !function->is_object()) continue;
          // The start goes out before the arguments of the same fragment, so a consumer knows the
          // call before its first piece of input.
          if (const auto* name = text_of(function->find("name"))) {
            out.push_back(ToolCallStartEvent{*name, json::optional_string(element.find("id")), index});
          }
          if (const auto* arguments = non_empty_text(function->find("arguments"))) {
            out.push_back(ToolCallArgsDeltaEvent{index, *arguments});
          }
        }
      }
    }
  }
  if (const Value* usage = root->find("usage")) {
    const std::uint64_t prompt = read_count(usage->find("prompt_tokens"));
    const std::uint64_t completion = read_count(usage->find("completion_tokens"));
    // The prompt count includes the cached tokens, while UsageEvent keeps the two apart. The cap
    // stops the subtraction below from wrapping: prompt 100 with 30 cached gives 70 and 30, and a
    // reported 120 cached is cut to 100, giving 0 and 100.
    const std::uint64_t cached =
        std::min(prompt, read_count(pointer(*usage, "/prompt_tokens_details/cached_tokens")));
    if (prompt != 0 || completion != 0) out.push_back(UsageEvent{prompt - cached, completion, cached, 0});
  }
  return out;
}

std::vector<ProviderStreamEvent> parse_openrouter_stream_event(std::string_view data) {
  if (auto root = parse_json(data)) {
    // Checked before the normal parse, because a failure can arrive inside a stream that began
    // with a successful status. The error then is the only event returned, even if the payload
    // also has choices.
    if (const Value* error = root->find("error")) {
      std::string_view text = kOpenRouterStreamFailed;
      if (error->is_object()) {
        // Numbers and digit texts both work, so 402 and "402" choose the same text. A missing or
        // unreadable code becomes 0 and keeps the general message.
        switch (openrouter_code(error->find("code")).value_or(0)) {
          case 401:
          case 403:
            text = kOpenRouterKeyRejected;
            break;
          case 402:
            text = "OpenRouter account is out of credits";
            break;
          case 404:
            text = "OpenRouter model is no longer available on OpenRouter";
            break;
          default:
            break;
        }
      }
      return {ErrorEvent{std::string(text)}};
    }
  }
  // Also reached by "[DONE]" and by broken JSON, both of which give no events there.
  return parse_openai_stream_data(data);
}

// ---- Anthropic -------------------------------------------------------------

std::vector<ProviderStreamEvent> parse_anthropic_stream_event(std::string_view event, std::string_view data) {
  std::vector<ProviderStreamEvent> out;
  // Filtering by name first means that other events, such as pings, are not parsed at all.
  if (event != "message_start" && event != "message_delta" && event != "content_block_start" &&
      event != "content_block_delta") {
    return out;
  }
  auto root = parse_json(data);
  if (!root) return out;
  if (event == "message_start") {
    const Value* usage = pointer(*root, "/message/usage");
    UsageEvent u;
    if (usage != nullptr) {
      u.input_tokens = read_count(usage->find("input_tokens"));
      u.output_tokens = read_count(usage->find("output_tokens"));
      u.cache_read_input_tokens = read_count(usage->find("cache_read_input_tokens"));
      u.cache_creation_input_tokens = read_count(usage->find("cache_creation_input_tokens"));
    }
    if (u != UsageEvent{}) out.push_back(u);
  } else if (event == "message_delta") {
    // The stop reason and the later token counts come with this event. Its cache counts are sent
    // as 0, which is harmless because the accumulator keeps the largest value: a start with input
    // 10 and output 1, then a delta with output 50, ends as 10 and 50.
    if (const auto* reason = non_empty_text(pointer(*root, "/delta/stop_reason"))) out.push_back(FinishEvent{*reason});
    if (const Value* usage = root->find("usage")) {
      const std::uint64_t input = read_count(usage->find("input_tokens"));
      const std::uint64_t output = read_count(usage->find("output_tokens"));
      if (input != 0 || output != 0) out.push_back(UsageEvent{input, output, 0, 0});
    }
  } else if (event == "content_block_start") {
    const Value* block = root->find("content_block");
    if (block == nullptr) return out;
    const auto* type = text_of(block->find("type"));
    const auto* name = text_of(block->find("name"));
    // Only tool blocks need a start event; a text block is carried by its deltas alone. The index
    // is on the root, not in the block, and the argument deltas repeat it.
    if (type != nullptr && *type == "tool_use" && name != nullptr) {
      out.push_back(ToolCallStartEvent{*name, json::optional_string(block->find("id")), read_count(root->find("index"))});
    }
  } else {
    const Value* delta = root->find("delta");
    if (delta == nullptr) return out;
    const auto* type = text_of(delta->find("type"));
    if (type == nullptr) return out;
    // Other delta types yield no event.
    if (*type == "input_json_delta") {
      if (const auto* fragment = text_of(delta->find("partial_json"))) {
        out.push_back(ToolCallArgsDeltaEvent{read_count(root->find("index")), *fragment});
      }
    } else if (*type == "text_delta") {
      if (const auto* text = text_of(delta->find("text"))) out.push_back(TextDeltaEvent{*text});
    }
  }
  return out;
}

// ---- Gemini ----------------------------------------------------------------

std::vector<ProviderStreamEvent> parse_gemini_stream_chunk(std::string_view data, StreamCursor& cursor) {
  std::vector<ProviderStreamEvent> out;
  auto root = parse_json(data);
  if (!root) return out;
  if (const Value* parts = pointer(*root, "/candidates/0/content/parts"); parts != nullptr && parts->is_array()) {
    // Gemini parts carry no index, so one is made by counting parts across the whole stream. If
    // the first chunk has two parts they get 0 and 1, and the next chunk starts at 2. Starting
    // again at 0 would let a later call overwrite an earlier one in the accumulator.
    const std::uint64_t first = cursor.parts_seen;
    std::uint64_t p = 0;
    for (const Value& part : parts->as_array()) {
      // Counted before any part is skipped, so text parts use up numbers too and the indices of
      // calls can have gaps.
      const std::uint64_t index = first + p++;
      if (const auto* text = non_empty_text(part.find("text"))) out.push_back(TextDeltaEvent{*text});
      const Value* call = part.find("functionCall");
      if (call == nullptr) continue;
      if (const auto* name = non_empty_text(call->find("name"))) {
        out.push_back(ToolCallStartEvent{*name, std::nullopt, index});
        const Value* args = call->find("args");
        // A function call arrives whole, so its arguments are sent as a single fragment. Missing
        // arguments become an empty object, which keeps the text valid JSON.
        out.push_back(ToolCallArgsDeltaEvent{index, args ? json::to_string(*args) : std::string("{}")});
      }
    }
    cursor.parts_seen = first + p;
  }
  if (const Value* usage = root->find("usageMetadata")) {
    out.push_back(UsageEvent{read_count(usage->find("promptTokenCount")),
                             read_count(usage->find("candidatesTokenCount")), 0, 0});
  }
  if (const auto* reason = text_of(pointer(*root, "/candidates/0/finishReason"))) out.push_back(FinishEvent{*reason});
  return out;
}

// ---- Responses -------------------------------------------------------------

std::optional<std::string> responses_error_field(const Value& event, std::string_view field) {
  const Value* value = pointer(event, fmt::format("/error/{}", field));
  // The error may be at the top level or inside the response object. The second place is tried
  // only when the first has no such field; a blank or non-text value in the first gives an empty
  // result.
  if (value == nullptr) value = pointer(event, fmt::format("/response/error/{}", field));
  const auto* text = text_of(value);
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<ProviderStreamEvent> parse_responses_stream_event(std::string_view event, std::string_view data) {
  std::vector<ProviderStreamEvent> out;
  auto parsed = parse_json(data);
  if (!parsed) return out;
  const Value& root = *parsed;
  if (event == "error" || event == "response.failed") {
    std::string message = responses_error_field(root, "message").value_or("managed inference failed");
    std::vector<std::string> details;
    // Adds whichever details are present, in this order. Without a message, type "server_error"
    // and code "busy" give "managed inference failed (type=server_error, code=busy)".
    for (std::string_view field : {"type", "code"}) {
      if (auto value = responses_error_field(root, field)) details.push_back(fmt::format("{}={}", field, *value));
    }
    if (!details.empty()) message += fmt::format(" ({})", fmt::join(details, ", "));
    out.push_back(ErrorEvent{std::move(message)});
  } else if (event == "response.completed" || event == "response.incomplete") {
    const Value* response = root.find("response");
    if (response == nullptr || !response->is_object()) return out;
    if (const Value* usage = response->find("usage")) {
      const std::uint64_t input = read_count(usage->find("input_tokens"));
      // The same cap as for Chat Completions: cached tokens are part of the input count and must
      // not exceed it before they are subtracted.
      const std::uint64_t cached = std::min(input, read_count(pointer(*usage, "/input_tokens_details/cached_tokens")));
      out.push_back(UsageEvent{input - cached, read_count(usage->find("output_tokens")), cached, 0});
    }
    if (event == "response.completed") {
      out.push_back(CompletedEvent{});
    } else {
      const auto* reason = text_of(pointer(*response, "/incomplete_details/reason"));
      const std::string r = reason ? *reason : std::string("incomplete");
      // A cut-off reply yields both events: the finish event records the reason in the
      // accumulator, while the error event tells a reader of the events that the reply did not
      // complete.
      out.push_back(FinishEvent{r});
      out.push_back(ErrorEvent{fmt::format("managed inference incomplete: {}", r)});
    }
  } else if (event == "response.output_item.done") {
    const Value* item = root.find("item");
    const auto* type = item ? text_of(item->find("type")) : nullptr;
    // Text and function calls already arrive through their own events, so taking finished items of
    // those types here would count them twice. Reasoning items are kept whole so that they can be
    // handed back in the next input.
    if (type != nullptr && *type == "reasoning") out.push_back(OutputItemEvent{*item});
  } else if (event == "response.output_text.delta") {
    if (const auto* delta = non_empty_text(root.find("delta"))) out.push_back(TextDeltaEvent{*delta});
  } else if (event == "response.output_item.added") {
    const Value* item = root.find("item");
    const auto* type = item ? text_of(item->find("type")) : nullptr;
    if (type == nullptr || *type != "function_call") return out;
    const auto* name = text_of(item->find("name"));
    // The call_id is preferred because a function's output refers to its call by that id in the
    // Responses protocol; the item's own id is just a fallback.
    std::optional<std::string> id = json::optional_string(item->find("call_id"));
    if (!id) id = json::optional_string(item->find("id"));
    if (name != nullptr && !name->empty()) {
      out.push_back(ToolCallStartEvent{*name, std::move(id), read_count(root.find("output_index"))});
    }
  } else if (event == "response.function_call_arguments.delta") {
    if (const auto* delta = text_of(root.find("delta"))) {
      out.push_back(ToolCallArgsDeltaEvent{read_count(root.find("output_index")), *delta});
    }
  }
  return out;
}

// ---- Accumulator -----------------------------------------------------------

void StreamAccumulator::apply(const ProviderStreamEvent& event) { apply(ProviderStreamEvent(event)); }

// Takes the event's strings by move. Error and completed events match no branch and change nothing
// here, so a caller that must react to them has to look at the events itself.
void StreamAccumulator::apply(ProviderStreamEvent&& event) {
  if (auto* e = std::get_if<TextDeltaEvent>(&event)) {
    text_ += e->text;
  } else if (auto* e = std::get_if<ToolCallStartEvent>(&event)) {
    names_[e->index] = std::move(e->name);
    // Creates an empty entry for a call without arguments, yet keeps fragments that arrived before
    // the start. Assigning an empty text here would lose them.
    arguments_.try_emplace(e->index);
    if (e->id) ids_[e->index] = std::move(*e->id);
  } else if (auto* e = std::get_if<ToolCallArgsDeltaEvent>(&event)) {
    arguments_[e->index] += e->fragment;
  } else if (auto* e = std::get_if<UsageEvent>(&event)) {
    usage_seen_ = true;
    // Providers report running totals, so the largest value is kept and nothing is added up:
    // outputs 1, 25 and 50 end as 50, not 76. A later event that reports 0 for a field cannot
    // erase an earlier count either.
    usage_.input_tokens = std::max(usage_.input_tokens, e->input_tokens);
    usage_.output_tokens = std::max(usage_.output_tokens, e->output_tokens);
    usage_.cache_read_input_tokens = std::max(usage_.cache_read_input_tokens, e->cache_read_input_tokens);
    usage_.cache_creation_input_tokens =
        std::max(usage_.cache_creation_input_tokens, e->cache_creation_input_tokens);
  } else if (auto* e = std::get_if<FinishEvent>(&event)) {
    finish_reason_ = std::move(e->reason);
  } else if (auto* e = std::get_if<OutputItemEvent>(&event)) {
    output_items_.push_back(std::move(e->item));
  }
}

void StreamAccumulator::feed(const ProtocolHandler& handler, std::string_view event, std::string_view data) {
  // The cursor lives as long as the accumulator, so one accumulator must serve exactly one stream;
  // sharing it would mix up texts and part numbers.
  for (auto& e : handler.parse_stream_event(event, data, cursor_)) apply(std::move(e));
}

StreamedResponse StreamAccumulator::finish() && {
  StreamedResponse out;
  std::vector<ToolCall> streamed;
  // Driven by the names, so argument fragments whose call never started are dropped. The id stays
  // unset when no start event brought one.
  for (auto& [index, name] : names_) {
    ToolCall call;
    call.name = std::move(name);
    if (auto it = ids_.find(index); it != ids_.end()) call.id = std::move(it->second);
    if (auto it = arguments_.find(index); it != arguments_.end()) call.arguments = arguments_from_text(it->second);
    streamed.push_back(std::move(call));
  }
  if (usage_seen_) {
    TokenUsage u;
    u.input_tokens = usage_.input_tokens;
    u.output_tokens = usage_.output_tokens;
    u.cache_read_input_tokens = usage_.cache_read_input_tokens;
    u.cache_creation_input_tokens = usage_.cache_creation_input_tokens;
    // Tests for overflow without causing it and stops at the maximum: input UINT64_MAX - 1 with
    // output 5 exceeds UINT64_MAX - 5, so the total is UINT64_MAX and not a small wrapped number.
    u.total_tokens = usage_.input_tokens > UINT64_MAX - usage_.output_tokens ? UINT64_MAX
                                                                           : usage_.input_tokens + usage_.output_tokens;
    out.usage = u;
  }
  // Some models write their calls as tags in the text. The tags can be parsed only now, as one may
  // be split over several deltas. Calls streamed as events win, and the tagged ones are used only
  // if there were none; the text comes from the tag parser in both cases.
  auto [text, tagged] = parse_tool_call_tags(text_);
  out.text = std::move(text);
  out.tool_calls = streamed.empty() ? std::move(tagged) : std::move(streamed);
  out.finish_reason = std::move(finish_reason_);
  out.provider_output_items = std::move(output_items_);
  return out;
}

// For callers that need no more than these two: usage, finish reason and output items are
// discarded, and the accumulator is used up as with finish.
std::pair<std::string, std::vector<ToolCall>> StreamAccumulator::finish_text_and_calls() && {
  StreamedResponse r = std::move(*this).finish();
  return {std::move(r.text), std::move(r.tool_calls)};
}

}  // namespace kiv::inference
