/*
 * Builds Chat Completions requests and reads whole replies. The handler class only forwards to
 * free functions: messages and tools are mapped first, a ProviderRequest carrying them is then
 * turned into the body, and the reply text comes back as a ProviderResponse. Tool calls go both
 * ways with their arguments as JSON text inside a string. Stream data is handed to the shared
 * stream parser.
 */
#include "protocol/openai_chat.hpp"

#include "kiv/base/no_destroy.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "protocol/mapping.hpp"

namespace kiv::inference {

using json::Value;

namespace {

// A multimodal part, or nothing for a video or audio block.
std::optional<Value> chat_part(const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block)) return Value::object({{"type", "text"}, {"text", t->text}});
  if (const auto* u = std::get_if<ImageUrlBlock>(&block)) {
    return Value::object(
        {{"type", "image_url"}, {"image_url", Value::object({{"url", u->url}, {"detail", u->detail}})}});
  }
  if (const auto* b = std::get_if<ImageBase64Block>(&block)) {
    // A base64 image travels in the same "url" member as a data URL, and no detail is sent for it.
    return Value::object({{"type", "image_url"}, {"image_url", Value::object({{"url", data_url(*b)}})}});
  }
  // The empty result makes append_block_parts stop with the unsupported media error.
  return std::nullopt;
}

// `position` is the index of the call within its assistant message and matters only when the call
// has no id. The arguments are nested as text, the form arguments_from_member reads back from a
// reply.
Value tool_call_entry(const ToolCall& call, std::size_t position) {
  return Value::object({{"id", tool_call_id_or(call, "call_", position)},
                        {"type", "function"},
                        {"function", Value::object({{"name", call.name}, {"arguments", arguments_text(call)}})}});
}

class OpenAiChatHandler final : public OpenAiChatFamilyHandler {
 public:
  constexpr OpenAiChatHandler()
      : OpenAiChatFamilyHandler({"openai", "/v1/chat/completions", true, false, false, false, true}) {}

  HeaderPairs build_headers(std::string_view api_key) const override { return bearer_json_headers(api_key); }
};

}  // namespace

Value OpenAiChatFamilyHandler::build_body(const ProviderRequest& request) const {
  return openai_chat_build_body(request);
}

ProtocolResult<ProviderResponse> OpenAiChatFamilyHandler::parse_response(std::string_view body) const {
  return parse_openai_chat_response(body);
}

std::vector<ProviderStreamEvent> OpenAiChatFamilyHandler::parse_stream_event(std::string_view, std::string_view data,
                                                                             StreamCursor&) const {
  // The event name and the cursor are ignored: each data text is decoded by itself, with no state
  // carried from one to the next.
  return parse_openai_stream_data(data);
}

ProtocolResult<BuiltMessages> OpenAiChatFamilyHandler::build_messages(std::span<const Message> conversation,
                                                                      std::string_view prompt,
                                                                      const std::optional<std::string>& system,
                                                                      std::span<const ContentBlock> attachments) const {
  // Passing *this makes a media error name the concrete handler, not the family it is derived
  // from.
  return openai_chat_build_messages(conversation, prompt, system, attachments, *this);
}

std::vector<Value> OpenAiChatFamilyHandler::build_tools(std::span<const Value> definitions) const {
  return openai_chat_tools(definitions);
}

const ProtocolHandler& openai_chat_handler() noexcept {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. All callers share the one object.
  static const base::NoDestroy<OpenAiChatHandler> handler;
  return *handler;
}

HeaderPairs bearer_json_headers(std::string_view api_key) {
  return {{"Authorization", "Bearer " + std::string(api_key)}, {"Content-Type", "application/json"}};
}

Value openai_chat_build_body(const ProviderRequest& request) {
  const OpenAiModelTraits traits = openai_model_traits(request.model);
  Value body = Value::object();
  body.set("model", request.model);
  body.set("messages", json::Array(request.messages));
  // Exactly one of the two limit members is sent: "o3" gets max_completion_tokens, a name outside
  // the listed families max_tokens.
  body.set(traits.uses_max_completion_tokens ? "max_completion_tokens" : "max_tokens", request.max_tokens);
  // A negative temperature means that none was chosen and leaves the member out; 0 is a real value
  // and is sent.
  if (!traits.omits_temperature && request.temperature >= 0) body.set("temperature", request.temperature);
  // The choice and the parallel flag go out only together with tools, since they say nothing
  // without them. The choice falls back to "auto", while an unset parallel flag is left to the
  // server.
  if (request.tools) {
    body.set("tools", json::Array(*request.tools));
    body.set("tool_choice", request.tool_choice.value_or("auto"));
    if (request.parallel_tool_calls) body.set("parallel_tool_calls", *request.parallel_tool_calls);
  }
  if (request.response_format) {
    if (const auto* schema = std::get_if<JsonSchemaFormat>(&*request.response_format)) {
      body.set("response_format",
               Value::object({{"type", "json_schema"},
                              {"json_schema", Value::object({{"name", schema->name.value_or("response")},
                                                             {"schema", schema->schema},
                                                             {"strict", schema->strict}})}}));
    } else {
      body.set("response_format", Value::object({{"type", "json_object"}}));
    }
  }
  // Both conditions must hold: a budget of 8192 gives "medium" on "o3" and no member at all on
  // "gpt-4.1".
  if (request.thinking_budget > 0 && traits.takes_reasoning_effort) {
    body.set("reasoning_effort", reasoning_effort_for_budget(request.thinking_budget));
  }
  if (request.stream) {
    body.set("stream", true);
    // Without this option a Chat Completions stream carries no token usage.
    body.set("stream_options", Value::object({{"include_usage", true}}));
  }
  return body;
}

ProtocolResult<BuiltMessages> openai_chat_build_messages(std::span<const Message> conversation,
                                                         std::string_view prompt,
                                                         const std::optional<std::string>& system,
                                                         std::span<const ContentBlock> attachments,
                                                         const ProtocolHandler& backend) {
  BuiltMessages out;
  if (system) out.messages.push_back(Value::object({{"role", "system"}, {"content", *system}}));
  auto parts_of = [&](std::span<const ContentBlock> blocks, json::Array& parts) {
    return append_block_parts(backend, blocks, &chat_part, parts);
  };
  // The prompt and the attachments are read only in this branch. A non-empty conversation is taken
  // as the whole input, so it must already contain the newest user turn.
  if (conversation.empty()) {
    if (attachments.empty()) {
      out.messages.push_back(Value::object({{"role", "user"}, {"content", prompt}}));
    } else {
      // The prompt is the first part, and the attachments follow in their given order.
      json::Array parts{Value::object({{"type", "text"}, {"text", prompt}})};
      if (auto error = parts_of(attachments, parts)) return std::move(*error);
      out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(parts)}}));
    }
    return out;
  }
  // Provider output items have no overload here, so the walk skips them and they do not reach a
  // Chat Completions request.
  auto error = walk_conversation(
      conversation,
      [&](const SystemMessage& m) { out.messages.push_back(Value::object({{"role", "system"}, {"content", m.content}})); },
      [&](const UserMessage& m) { out.messages.push_back(Value::object({{"role", "user"}, {"content", m.content}})); },
      [&](const UserMultimodalMessage& m) -> std::optional<InferenceError> {
        // The parts are gathered locally and the message is pushed only when each block could be
        // mapped, so a failure adds no half-built message.
        json::Array parts;
        if (auto failed = parts_of(m.content, parts)) return failed;
        out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(parts)}}));
        return std::nullopt;
      },
      [&](const AssistantMessage& m) {
        Value entry = Value::object({{"role", "assistant"}});
        // Without tool calls the content is set even when empty, so the entry has at least one of
        // the two members. With calls an empty content is left out.
        if (m.tool_calls.empty()) {
          entry.set("content", m.content);
        } else {
          json::Array calls;
          for (std::size_t i = 0; i < m.tool_calls.size(); ++i) calls.push_back(tool_call_entry(m.tool_calls[i], i));
          entry.set("tool_calls", std::move(calls));
          if (!m.content.empty()) entry.set("content", m.content);
        }
        out.messages.push_back(std::move(entry));
      },
      [&](const ToolResultMessage& m) {
        out.messages.push_back(
            Value::object({{"role", "tool"}, {"tool_call_id", m.tool_use_id}, {"content", tool_result_text(m)}}));
      });
  if (error) return std::move(*error);
  return out;
}

ProtocolResult<ProviderResponse> parse_openai_chat_response(std::string_view body) {
  Value root;
  try {
    root = json::parse(body);
  } catch (const json::Error& e) {
    return InferenceError::inference_failed(std::string("parse response: ") + e.what());
  }
  const Value* choices = root.find("choices");
  // A valid JSON reply without a usable choice is an error, not an empty answer. After this test
  // front() is valid, and further choices are not read.
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return InferenceError::inference_failed("empty response");
  }
  const Value& choice = choices->as_array().front();
  const Value* message = choice.find("message");
  if (message == nullptr) return InferenceError::inference_failed("no message in choice");

  ProviderResponse out;
  // A null content, usual when the model only calls tools, leaves the text at its default and is
  // not an error.
  if (const auto* content = text_of(message->find("content"))) out.text = *content;
  if (const Value* calls = message->find("tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Value& element : calls->as_array()) {
      const Value* function = element.find("function");
      if (function == nullptr) continue;
      ToolCall call;
      // A missing id stays unset instead of becoming an empty text, so tool_call_id_or can supply
      // one when the call is sent again.
      if (const auto* id = text_of(element.find("id"))) call.id = *id;
      if (const auto* name = text_of(function->find("name"))) call.name = *name;
      call.arguments = arguments_from_member(function->find("arguments"));
      out.tool_calls.push_back(std::move(call));
    }
  }
  if (const Value* usage = root.find("usage")) {
    TokenUsage u;
    const std::uint64_t prompt = read_count(usage->find("prompt_tokens"));
    const std::uint64_t cached = read_count(pointer(*usage, "/prompt_tokens_details/cached_tokens"));
    // The prompt count includes the cached tokens, and the two are split here: 1200 with 1000
    // cached gives 1000 read from cache and 200 input. The min keeps the unsigned subtraction
    // below from wrapping when a server reports more cached than prompt tokens.
    u.cache_read_input_tokens = std::min(prompt, cached);
    u.input_tokens = prompt - u.cache_read_input_tokens;
    u.output_tokens = read_count(usage->find("completion_tokens"));
    u.total_tokens = read_count(usage->find("total_tokens"));
    // Usage is set only when the reply has the member, so unknown usage can be told apart from
    // counts of zero.
    out.usage = u;
  }
  if (const auto* reason = text_of(choice.find("finish_reason"))) out.finish_reason = *reason;
  return out;
}

}  // namespace kiv::inference
