/*
 * Speaks the Responses protocol, where a conversation is a flat list of items and the system text
 * stands apart from it. The handler class forwards to free functions that build the input and the
 * body and read the reply. Reasoning items found in a reply are kept whole and can go back in a
 * later input through ProviderOutputItemsMessage. The last two functions serve a hosted variant:
 * one turns JSON messages in chat form into items, the other puts such items into a body with
 * fixed options.
 */
#include "protocol/openai_responses.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "protocol/mapping.hpp"
#include "protocol/openai_chat.hpp"

namespace kiv::inference {

using json::Value;

namespace {

// This is both the handler's name and the tag that build_responses_input compares with stored
// output items. Changing it would make items stored under the old tag drop out of later requests.
constexpr std::string_view kName = "openai-responses";

std::optional<Value> input_part(const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block)) return Value::object({{"type", "input_text"}, {"text", t->text}});
  if (const auto* u = std::get_if<ImageUrlBlock>(&block)) {
    // Here image_url is a plain text, where the chat form nests an object with a "url" member.
    return Value::object({{"type", "input_image"}, {"image_url", u->url}});
  }
  if (const auto* b = std::get_if<ImageBase64Block>(&block)) {
    return Value::object({{"type", "input_image"}, {"image_url", data_url(*b)}});
  }
  return std::nullopt;
}

// Text of nothing but white space counts as blank, so such a system text produces neither
// instructions nor a system item.
bool is_blank(std::string_view s) { return base::utf8::trim_white_space(s).empty(); }

class OpenAiResponsesHandler final : public ProtocolHandler {
 public:
  constexpr OpenAiResponsesHandler() : ProtocolHandler({kName, "/v1/responses", true, false, false, false, true}) {}

  HeaderPairs build_headers(std::string_view api_key) const override { return bearer_json_headers(api_key); }
  Value build_body(const ProviderRequest& request) const override { return openai_responses_build_body(request); }
  ProtocolResult<ProviderResponse> parse_response(std::string_view body) const override {
    return parse_openai_responses_response(body);
  }
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view event, std::string_view data,
                                                      StreamCursor&) const override {
    // Unlike the chat handler, this one passes the event name on to the parser along with the
    // data.
    return parse_responses_stream_event(event, data);
  }
  ProtocolResult<BuiltMessages> build_messages(std::span<const Message> conversation, std::string_view prompt,
                                               const std::optional<std::string>& system,
                                               std::span<const ContentBlock> attachments) const override {
    return build_responses_input(conversation, prompt, system, attachments, *this);
  }
  std::vector<Value> build_tools(std::span<const Value> definitions) const override {
    return responses_tools(definitions);
  }
};

}  // namespace

const ProtocolHandler& openai_responses_handler() noexcept {
  static const base::NoDestroy<OpenAiResponsesHandler> handler;
  return *handler;
}

ProtocolResult<BuiltMessages> build_responses_input(std::span<const Message> conversation, std::string_view prompt,
                                                    const std::optional<std::string>& system,
                                                    std::span<const ContentBlock> attachments,
                                                    const ProtocolHandler& backend) {
  BuiltMessages out;
  // The system text leaves through out.system, not as a message. System messages met in the walk
  // are joined to it by a newline: "A" followed by a message "B" gives "A\nB", and without a first
  // text the message starts it.
  out.system = system;
  auto parts_of = [&](std::span<const ContentBlock> blocks, json::Array& parts) {
    return append_block_parts(backend, blocks, &input_part, parts);
  };
  // As in the chat protocol, the prompt and the attachments count only when there is no
  // conversation.
  if (conversation.empty()) {
    if (attachments.empty()) {
      out.messages.push_back(Value::object({{"role", "user"}, {"content", prompt}}));
    } else {
      json::Array parts{Value::object({{"type", "input_text"}, {"text", prompt}})};
      if (auto error = parts_of(attachments, parts)) return std::move(*error);
      out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(parts)}}));
    }
    return out;
  }
  auto error = walk_conversation(
      conversation,
      [&](const SystemMessage& m) { out.system = out.system ? fmt::format("{}\n{}", *out.system, m.content) : m.content; },
      [&](const UserMessage& m) { out.messages.push_back(Value::object({{"role", "user"}, {"content", m.content}})); },
      [&](const UserMultimodalMessage& m) -> std::optional<InferenceError> {
        json::Array parts;
        if (auto failed = parts_of(m.content, parts)) return failed;
        out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(parts)}}));
        return std::nullopt;
      },
      [&](const AssistantMessage& m) {
        // One assistant message can become several items: its text, if there is any, then one item
        // for each call. Content "ok" with two calls gives three items, and a message with neither
        // gives none.
        if (!m.content.empty()) out.messages.push_back(Value::object({{"role", "assistant"}, {"content", m.content}}));
        for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
          const ToolCall& call = m.tool_calls[i];
          out.messages.push_back(Value::object({{"type", "function_call"},
                                                {"call_id", tool_call_id_or(call, "call_", i)},
                                                {"name", call.name},
                                                {"arguments", arguments_text(call)}}));
        }
      },
      [&](const ToolResultMessage& m) {
        out.messages.push_back(Value::object(
            {{"type", "function_call_output"}, {"call_id", m.tool_use_id}, {"output", tool_result_text(m)}}));
      },
      [&](const ProviderOutputItemsMessage& m) {
        // Items recorded by this protocol are replayed unchanged, in their place in the
        // conversation. Those of another protocol are left out, because their shape belongs to
        // that provider.
        if (m.protocol == kName) out.messages.insert(out.messages.end(), m.items.begin(), m.items.end());
      });
  if (error) return std::move(*error);
  return out;
}

Value openai_responses_build_body(const ProviderRequest& request) {
  const OpenAiModelTraits traits = openai_model_traits(request.model);
  Value body = Value::object();
  body.set("model", request.model);
  body.set("input", json::Array(request.messages));
  // This protocol has one name for the limit, so the uses_max_completion_tokens trait plays no
  // part here.
  body.set("max_output_tokens", request.max_tokens);
  if (request.system && !is_blank(*request.system)) body.set("instructions", *request.system);
  // A negative temperature stands for unset, as in the chat body.
  if (!traits.omits_temperature && request.temperature >= 0) body.set("temperature", request.temperature);
  if (request.tools) {
    body.set("tools", json::Array(*request.tools));
    body.set("tool_choice", request.tool_choice.value_or("auto"));
    if (request.parallel_tool_calls) body.set("parallel_tool_calls", *request.parallel_tool_calls);
  }
  if (request.response_format) {
    Value format;
    if (const auto* schema = std::get_if<JsonSchemaFormat>(&*request.response_format)) {
      // Name, schema and strict lie directly beside the type, without the inner "json_schema"
      // object of the chat form, and the whole goes under "text".
      format = Value::object({{"type", "json_schema"},
                              {"name", schema->name.value_or("response")},
                              {"schema", schema->schema},
                              {"strict", schema->strict}});
    } else {
      format = Value::object({{"type", "json_object"}});
    }
    body.set("text", Value::object({{"format", std::move(format)}}));
  }
  if (request.thinking_budget > 0 && traits.takes_reasoning_effort) {
    // The effort sits in a "reasoning" object here. A budget of 20000 on "o3" gives {"effort":
    // "high"}.
    body.set("reasoning", Value::object({{"effort", reasoning_effort_for_budget(request.thinking_budget)}}));
  }
  if (request.stream) body.set("stream", true);
  return body;
}

ProtocolResult<ProviderResponse> parse_openai_responses_response(std::string_view body) {
  Value root;
  try {
    root = json::parse(body);
  } catch (const json::Error& e) {
    return InferenceError::inference_failed(std::string("parse response: ") + e.what());
  }
  ProviderResponse out;
  // A reply without an output array is not an error by itself; the fallback to output_text below
  // may still find the answer.
  if (const Value* output = root.find("output"); output != nullptr && output->is_array()) {
    for (const Value& element : output->as_array()) {
      const auto* type = text_of(element.find("type"));
      if (type == nullptr) continue;
      if (*type == "reasoning") {
        // The element is stored whole, since sending it back later needs members this code does
        // not read.
        out.provider_output_items.push_back(element);
      } else if (*type == "message") {
        const Value* content = element.find("content");
        if (content == nullptr || !content->is_array()) continue;
        for (const Value& part : content->as_array()) {
          const auto* part_type = text_of(part.find("type"));
          if (part_type == nullptr || *part_type != "output_text") continue;
          // Text parts are appended without a separator, across message items too: "Hel" and "lo"
          // become "Hello".
          if (const auto* text = text_of(part.find("text"))) out.text += *text;
        }
      } else if (*type == "function_call") {
        const auto* name = text_of(element.find("name"));
        // A call without a name cannot be matched to a tool, so it is skipped instead of returned
        // half filled.
        if (name == nullptr || name->empty()) continue;
        ToolCall call;
        call.name = *name;
        const Value* id = element.find("call_id");
        // The item's own "id" is used only when call_id is missing, because outputs refer to the
        // call_id. A call_id that is present but not text leaves the id unset.
        if (id == nullptr) id = element.find("id");
        if (const auto* id_text = text_of(id)) call.id = *id_text;
        call.arguments = arguments_from_member(element.find("arguments"));
        out.tool_calls.push_back(std::move(call));
      }
    }
  }
  // The summary member is read only when the items gave neither text nor calls; otherwise the same
  // text could be taken twice or stand beside a tool call.
  if (out.text.empty() && out.tool_calls.empty()) {
    if (const auto* text = text_of(root.find("output_text"))) out.text = *text;
  }
  if (const Value* usage = root.find("usage")) {
    TokenUsage u;
    const std::uint64_t input = read_count(usage->find("input_tokens"));
    // The cached tokens are part of the input count and are capped by it: 500 input with 300
    // cached gives 300 and 200, while a reported 600 cached gives 500 and 0, not a wrapped number.
    u.cache_read_input_tokens = std::min(input, read_count(pointer(*usage, "/input_tokens_details/cached_tokens")));
    u.input_tokens = input - u.cache_read_input_tokens;
    u.output_tokens = read_count(usage->find("output_tokens"));
    u.total_tokens = read_count(usage->find("total_tokens"));
    out.usage = u;
  }
  // An incomplete reply becomes an error even when text or calls were read above, and these are
  // discarded with `out`. A reason of "max_output_tokens" gives "OpenAI Responses incomplete:
  // max_output_tokens".
  if (const auto* status = text_of(root.find("status")); status != nullptr && *status == "incomplete") {
    const auto* reason = text_of(pointer(root, "/incomplete_details/reason"));
    return InferenceError::inference_failed(
        fmt::format("OpenAI Responses incomplete: {}", reason ? std::string_view(*reason) : "incomplete"));
  }
  return out;
}

std::vector<Value> build_hosted_responses_input(const std::optional<std::string>& system,
                                                std::span<const Value> messages) {
  std::vector<Value> items;
  // The system text is the first input item here, since the hosted body has no instructions
  // member.
  if (system && !is_blank(*system)) items.push_back(Value::object({{"role", "system"}, {"content", *system}}));
  for (const Value& message : messages) {
    if (!message.is_object()) continue;
    // An element counts as chat when it has a role or lacks a type. {"type": "function_call"}
    // without a role is already an item and passes unchanged, while {"role": "user", "type":
    // "message"} is rebuilt from its role and content.
    const bool chat = message.contains("role") || !message.contains("type");
    if (!chat) {
      items.push_back(message);
      continue;
    }
    const auto* role_text = text_of(message.find("role"));
    // A chat message without a readable role is taken as a user message.
    const std::string role = role_text ? *role_text : std::string("user");
    const auto* content = text_of(message.find("content"));
    if (role == "assistant") {
      // The calls come before the text of the same message, the reverse of the order in
      // build_responses_input.
      if (const Value* calls = message.find("tool_calls"); calls != nullptr && calls->is_array()) {
        for (const Value& call : calls->as_array()) {
          const auto* id = text_of(call.find("id"));
          const auto* name = text_of(pointer(call, "/function/name"));
          const Value* arguments = pointer(call, "/function/arguments");
          std::string arguments_text = "{}";
          if (arguments != nullptr) {
            // Arguments that are already text are taken as they are, so they are not quoted a
            // second time. An object is serialised, and a missing member becomes "{}".
            arguments_text = arguments->is_string() ? arguments->as_string() : json::to_string(*arguments);
          }
          items.push_back(Value::object({{"type", "function_call"},
                                         {"call_id", id ? *id : std::string()},
                                         {"name", name ? *name : std::string()},
                                         {"arguments", std::move(arguments_text)}}));
        }
      }
      if (content != nullptr && !content->empty()) {
        items.push_back(Value::object({{"role", "assistant"}, {"content", *content}}));
      }
    } else if (role == "tool") {
      const auto* call_id = text_of(message.find("tool_call_id"));
      // The output item is added even when the content is missing or not text, so the call it
      // answers is not left without an output.
      items.push_back(Value::object({{"type", "function_call_output"},
                                     {"call_id", call_id ? *call_id : std::string()},
                                     {"output", content ? *content : std::string()}}));
    } else if (content != nullptr && !content->empty()) {
      items.push_back(Value::object({{"role", role}, {"content", *content}}));
    }
  }
  // The counting loop runs only when this debug channel is on. It logs numbers and no message
  // text; comparing calls with outputs shows whether each call got its answer.
  if (base::diag::enabled(base::diag::Level::debug, "kiv::zembrix_input")) {
    std::size_t calls = 0;
    std::size_t outputs = 0;
    for (const Value& item : items) {
      const auto* type = text_of(item.find("type"));
      if (type != nullptr && *type == "function_call") ++calls;
      if (type != nullptr && *type == "function_call_output") ++outputs;
    }
    base::diag::debug("kiv::zembrix_input", "built zembrix Responses input",
                      {{"messages_in", messages.size()},
                       {"items_out", items.size()},
                       {"function_calls", calls},
                       {"function_call_outputs", outputs}});
  }
  return items;
}

Value build_hosted_responses_body(std::string_view user_id, std::vector<Value> input, std::uint64_t max_output_tokens,
                                  const std::optional<std::vector<Value>>& tools,
                                  const std::optional<std::string>& model_id) {
  Value body = Value::object({{"userId", user_id},
                              {"input", json::Array(std::make_move_iterator(input.begin()),
                                                    std::make_move_iterator(input.end()))},
                              {"max_output_tokens", max_output_tokens},
                              {"store", false},
                              {"include", Value::array({"reasoning.encrypted_content"})}});
  // An empty list is treated like no list, and the member is left out.
  if (tools && !tools->empty()) body.set("tools", json::Array(*tools));
  // Only an id with this routing prefix is sent, prefix included. For any other id the body names
  // no model and the choice stays with the service.
  if (model_id && model_id->size() >= 19 && model_id->starts_with("zembrix/openrouter/")) body.set("model", *model_id);
  return body;
}

}  // namespace kiv::inference
