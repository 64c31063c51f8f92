#include "protocol/gemini.hpp"

#include <fmt/format.h>

#include "kiv/base/no_destroy.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "protocol/mapping.hpp"
#include "protocol/openai_chat.hpp"

namespace kiv::inference {

using json::Value;

namespace {

Value file_data(std::string_view mime, std::string uri) {
  return Value::object({{"fileData", Value::object({{"mimeType", mime}, {"fileUri", std::move(uri)}})}});
}
Value inline_data(std::string_view mime, std::string_view data) {
  return Value::object({{"inlineData", Value::object({{"mimeType", mime}, {"data", data}})}});
}

std::optional<std::string> join_system(std::optional<std::string> system, std::span<const Message> conversation) {
  walk_conversation(conversation, [&](const SystemMessage& m) {
    system = system && !system->empty() ? fmt::format("{}\n\n{}", *system, m.content) : m.content;
  });
  return system;
}

// The Gemini "contents" entry of each kind of message it sends.
Value user_content(const UserMessage& m) {
  return Value::object({{"role", "user"}, {"parts", Value::array({Value::object({{"text", m.content}})})}});
}
Value user_content(const UserMultimodalMessage& m) {
  json::Array parts;
  for (const ContentBlock& block : m.content) parts.push_back(gemini_inline_media(block));
  return Value::object({{"role", "user"}, {"parts", std::move(parts)}});
}
Value model_content(const AssistantMessage& m) {
  json::Array parts;
  if (!m.content.empty()) parts.push_back(Value::object({{"text", m.content}}));
  for (const ToolCall& call : m.tool_calls) {
    json::Object args(call.arguments.begin(), call.arguments.end());
    parts.push_back(Value::object(
        {{"functionCall", Value::object({{"name", call.name}, {"args", Value(std::move(args))}})}}));
  }
  return Value::object({{"role", "model"}, {"parts", std::move(parts)}});
}
Value tool_content(const ToolResultMessage& m) {
  Value response =
      Value::object({{"name", m.tool_use_id}, {"response", Value::object({{"content", tool_result_text(m)}})}});
  return Value::object(
      {{"role", "tool"}, {"parts", Value::array({Value::object({{"functionResponse", std::move(response)}})})}});
}

// Every message Gemini sends, in order, through `out` (system messages and other providers' items
// are not contents).
template <class Out>
void walk_contents(std::span<const Message> conversation, Out&& out) {
  walk_conversation(
      conversation, [&](const UserMessage& m) { out(user_content(m)); },
      [&](const UserMultimodalMessage& m) { out(user_content(m)); },
      [&](const AssistantMessage& m) { out(model_content(m)); },
      [&](const ToolResultMessage& m) { out(tool_content(m)); });
}

class GoogleHandler final : public ProtocolHandler {
 public:
  constexpr GoogleHandler(HandlerTraits traits, bool bearer) : ProtocolHandler(traits), bearer_(bearer) {}

  HeaderPairs build_headers(std::string_view api_key) const override {
    if (bearer_) return bearer_json_headers(api_key);
    return {{"Content-Type", "application/json"}};
  }
  // The model in the path; Gemini's key in the query, Vertex AI's in the bearer header.
  std::string request_url(const RequestTarget& target) const override {
    std::string_view base = target.endpoint;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (bearer_) return fmt::format("{}/publishers/google/models/{}:generateContent", base, target.model);
    return fmt::format("{}/v1beta/models/{}:generateContent?key={}", base, target.model, target.api_key);
  }
  Value build_body(const ProviderRequest& request) const override { return gemini_build_body(request); }
  ProtocolResult<ProviderResponse> parse_response(std::string_view body) const override {
    return parse_gemini_response(body);
  }
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view, std::string_view data,
                                                      StreamCursor& cursor) const override {
    return parse_gemini_stream_chunk(data, cursor);
  }
  ProtocolResult<BuiltMessages> build_messages(std::span<const Message> conversation, std::string_view prompt,
                                               const std::optional<std::string>& system,
                                               std::span<const ContentBlock> attachments) const override {
    // Blocks this handler cannot send are refused before anything is mapped.
    if (auto error = check_media_support(*this, conversation, attachments)) return std::move(*error);
    BuiltMessages out;
    if (conversation.empty()) {
      json::Array parts{Value::object({{"text", prompt}})};
      for (const ContentBlock& block : attachments) parts.push_back(gemini_inline_media(block));
      out.messages.push_back(Value::object({{"role", "user"}, {"parts", std::move(parts)}}));
      out.system = system;
      return out;
    }
    out.system = join_system(system, conversation);
    walk_contents(conversation, [&](Value content) { out.messages.push_back(std::move(content)); });
    return out;
  }
  std::vector<Value> build_tools(std::span<const Value> definitions) const override {
    return parameters_tools(definitions);
  }

 private:
  bool bearer_;
};

}  // namespace

const ProtocolHandler& gemini_handler() noexcept {
  static const base::NoDestroy<GoogleHandler> handler(
      HandlerTraits{"google-gemini", "", true, false, true, true, true}, false);
  return *handler;
}
const ProtocolHandler& vertex_ai_handler() noexcept {
  static const base::NoDestroy<GoogleHandler> handler(
      HandlerTraits{"vertex-ai", "/v1/publishers/google/models", true, false, false, false, true}, true);
  return *handler;
}

std::string_view image_url_mime_type(std::string_view url) {
  std::string lower(url);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".webp")) return "image/webp";
  if (lower.ends_with(".heic")) return "image/heic";
  if (lower.ends_with(".heif")) return "image/heif";
  return "image/jpeg";
}

Value gemini_inline_media(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Value {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          return Value::object({{"text", b.text}});
        } else if constexpr (std::is_same_v<B, ImageBase64Block> || std::is_same_v<B, VideoBase64Block> ||
                             std::is_same_v<B, AudioBase64Block>) {
          return inline_data(b.media_type, b.data);
        } else if constexpr (std::is_same_v<B, ImageUrlBlock>) {
          return file_data(image_url_mime_type(b.url), b.url);
        } else if constexpr (std::is_same_v<B, VideoPathBlock>) {
          return file_data("video/mp4", "file://" + b.path);
        } else if constexpr (std::is_same_v<B, VideoUrlBlock>) {
          return file_data("video/mp4", b.url);
        } else if constexpr (std::is_same_v<B, AudioPathBlock>) {
          return file_data("audio/wav", "file://" + b.path);
        } else {
          static_assert(std::is_same_v<B, AudioUrlBlock>);
          return file_data("audio/wav", b.url);
        }
      },
      block);
}

std::optional<Value> gemini_message_content(const Message& message) {
  std::optional<Value> content;
  walk_contents(std::span<const Message>(&message, 1), [&](Value c) { content = std::move(c); });
  return content;
}

Value gemini_build_body(const ProviderRequest& request) {
  Value body = Value::object();
  body.set("contents", json::Array(request.messages));
  if (request.system) {
    body.set("systemInstruction", Value::object({{"parts", Value::array({Value::object({{"text", *request.system}})})}}));
  }
  Value config = Value::object({{"maxOutputTokens", request.max_tokens}});
  if (request.temperature >= 0) config.set("temperature", request.temperature);
  if (request.response_format) {
    config.set("responseMimeType", "application/json");
    if (const auto* schema = std::get_if<JsonSchemaFormat>(&*request.response_format)) {
      config.set("responseSchema", schema->schema);
    }
  }
  body.set("generationConfig", std::move(config));
  if (request.tools) {
    body.set("tools", Value::array({Value::object({{"functionDeclarations", json::Array(*request.tools)}})}));
    const std::string choice = request.tool_choice.value_or("auto");
    Value calling;
    if (choice == "auto") {
      calling = Value::object({{"mode", "AUTO"}});
    } else if (choice == "none") {
      calling = Value::object({{"mode", "NONE"}});
    } else if (choice == "required" || choice == "any") {
      calling = Value::object({{"mode", "ANY"}});
    } else {
      calling = Value::object({{"mode", "ANY"}, {"allowedFunctionNames", Value::array({choice})}});
    }
    body.set("toolConfig", Value::object({{"functionCallingConfig", std::move(calling)}}));
  }
  return body;
}

ProtocolResult<ProviderResponse> parse_gemini_response(std::string_view body) {
  Value root;
  try {
    root = json::parse(body);
  } catch (const json::Error& e) {
    return InferenceError::inference_failed(std::string("parse response: ") + e.what());
  }
  ProviderResponse out;
  std::vector<std::string_view> texts;
  if (const Value* parts = pointer(root, "/candidates/0/content/parts"); parts != nullptr && parts->is_array()) {
    for (const Value& part : parts->as_array()) {
      if (!part.is_object()) continue;
      if (const auto* text = text_of(part.find("text"))) texts.push_back(*text);
      const Value* call = part.find("functionCall");
      if (call == nullptr) call = part.find("function_call");
      if (call == nullptr) continue;
      const auto* name = text_of(call->find("name"));
      if (name == nullptr || name->empty()) continue;
      const Value* args = call->find("args");
      if (args == nullptr) args = call->find("arguments");
      out.tool_calls.push_back(ToolCall{std::nullopt, *name, arguments_from_object(args)});
    }
  }
  out.text = fmt::format("{}", fmt::join(texts, "\n"));
  if (const Value* usage = root.find("usageMetadata")) {
    TokenUsage u;
    u.input_tokens = read_count(usage->find("promptTokenCount"));
    u.output_tokens = read_count(usage->find("candidatesTokenCount"));
    u.total_tokens = read_count(usage->find("totalTokenCount"));
    out.usage = u;
  }
  if (const auto* reason = text_of(pointer(root, "/candidates/0/finishReason"))) out.finish_reason = *reason;
  if (out.text.empty() && out.tool_calls.empty()) {
    if (const auto* blocked = text_of(pointer(root, "/promptFeedback/blockReason"))) {
      return InferenceError::inference_failed(fmt::format("Google blocked the request (blockReason: {})", *blocked));
    }
    if (out.finish_reason && *out.finish_reason != "STOP" && *out.finish_reason != "MAX_TOKENS") {
      return InferenceError::inference_failed(
          fmt::format("Google returned no content (finishReason: {})", *out.finish_reason));
    }
  }
  return out;
}

}  // namespace kiv::inference
