#include "protocol/bedrock.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/hash.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "protocol/mapping.hpp"

namespace kiv::inference {

using json::Value;

namespace {

std::optional<Value> converse_element(const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block)) return Value::object({{"text", t->text}});
  if (const auto* b = std::get_if<ImageBase64Block>(&block)) {
    const std::size_t slash = b->media_type.rfind('/');
    const std::string format = slash == std::string::npos ? b->media_type : b->media_type.substr(slash + 1);
    return Value::object(
        {{"image", Value::object({{"format", format}, {"source", Value::object({{"bytes", b->data}})}})}});
  }
  if (const auto* u = std::get_if<ImageUrlBlock>(&block)) {
    return Value::object({{"text", fmt::format("[image: {}]", u->url)}});
  }
  return std::nullopt;
}

class BedrockHandler final : public ProtocolHandler {
 public:
  constexpr BedrockHandler() : ProtocolHandler({"bedrock", "/converse", false, false, false, false, true}) {}

  HeaderPairs build_headers(std::string_view) const override { return {{"Content-Type", "application/json"}}; }
  Value build_body(const ProviderRequest& request) const override { return bedrock_build_body(request); }
  ProtocolResult<ProviderResponse> parse_response(std::string_view body) const override;
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view, std::string_view,
                                                      StreamCursor&) const override {
    return {};
  }
  ProtocolResult<BuiltMessages> build_messages(std::span<const Message> conversation, std::string_view prompt,
                                               const std::optional<std::string>& system,
                                               std::span<const ContentBlock> attachments) const override;
  std::vector<Value> build_tools(std::span<const Value> definitions) const override {
    return tool_spec_tools(definitions);
  }
};

ProtocolResult<BuiltMessages> BedrockHandler::build_messages(std::span<const Message> conversation,
                                                             std::string_view prompt,
                                                             const std::optional<std::string>& system,
                                                             std::span<const ContentBlock> attachments) const {
  BuiltMessages out;
  out.system = system;
  auto elements_of = [&](std::span<const ContentBlock> blocks, json::Array& content) {
    return append_block_parts(*this, blocks, &converse_element, content);
  };
  if (conversation.empty()) {
    json::Array content{Value::object({{"text", prompt}})};
    if (auto error = elements_of(attachments, content)) return std::move(*error);
    out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(content)}}));
    return out;
  }
  auto error = walk_conversation(
      conversation,
      [&](const SystemMessage& m) { out.system = out.system ? fmt::format("{}\n{}", *out.system, m.content) : m.content; },
      [&](const UserMessage& m) {
        out.messages.push_back(
            Value::object({{"role", "user"}, {"content", Value::array({Value::object({{"text", m.content}})})}}));
      },
      [&](const UserMultimodalMessage& m) -> std::optional<InferenceError> {
        json::Array content;
        if (auto failed = elements_of(m.content, content)) return failed;
        out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(content)}}));
        return std::nullopt;
      },
      [&](const AssistantMessage& m) {
        json::Array content;
        if (!m.content.empty()) content.push_back(Value::object({{"text", m.content}}));
        for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
          const ToolCall& call = m.tool_calls[i];
          json::Object input(call.arguments.begin(), call.arguments.end());
          content.push_back(Value::object({{"toolUse", Value::object({{"toolUseId", tool_call_id_or(call, "call_", i)},
                                                                      {"name", call.name},
                                                                      {"input", Value(std::move(input))}})}}));
        }
        out.messages.push_back(Value::object({{"role", "assistant"}, {"content", std::move(content)}}));
      },
      [&](const ToolResultMessage& m) {
        Value result = Value::object(
            {{"toolResult",
              Value::object({{"toolUseId", m.tool_use_id},
                             {"content", Value::array({Value::object({{"text", tool_result_text(m)}})})}})}});
        out.messages.push_back(Value::object({{"role", "user"}, {"content", Value::array({std::move(result)})}}));
      });
  if (error) return std::move(*error);
  return out;
}

ProtocolResult<ProviderResponse> BedrockHandler::parse_response(std::string_view body) const {
  Value root;
  try {
    root = json::parse(body);
  } catch (const json::Error& e) {
    return InferenceError::inference_failed(std::string("parse response: ") + e.what());
  }
  ProviderResponse out;
  if (const Value* content = pointer(root, "/output/message/content"); content != nullptr && content->is_array()) {
    for (const Value& element : content->as_array()) {
      if (const auto* text = text_of(element.find("text"))) out.text += *text;
      const Value* use = element.find("toolUse");
      if (use == nullptr) continue;
      const auto* name = text_of(use->find("name"));
      if (name == nullptr || name->empty()) continue;
      ToolCall call;
      if (const auto* id = text_of(use->find("toolUseId"))) call.id = *id;
      call.name = *name;
      call.arguments = arguments_from_object(use->find("input"));
      out.tool_calls.push_back(std::move(call));
    }
  }
  if (const Value* usage = root.find("usage")) {
    TokenUsage u;
    u.input_tokens = read_count(usage->find("inputTokens"));
    u.output_tokens = read_count(usage->find("outputTokens"));
    u.total_tokens = read_count(usage->find("totalTokens"));
    out.usage = u;
  }
  if (const auto* reason = text_of(root.find("stopReason"))) out.finish_reason = *reason;
  if (out.text.empty() && out.tool_calls.empty() && out.finish_reason &&
      (*out.finish_reason == "guardrail_intervened" || *out.finish_reason == "content_filtered")) {
    return InferenceError::inference_failed(
        fmt::format("Bedrock returned no content (stopReason: {})", *out.finish_reason));
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string canonical_uri(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out += encode_path_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

HeaderPairs signed_header_list(const SigV4Request& request) {
  HeaderPairs headers = request.headers;
  headers.emplace_back("x-amz-date", request.amz_date);
  if (request.credentials.session_token) headers.emplace_back("x-amz-security-token", *request.credentials.session_token);
  return headers;
}

// (canonical headers, signed header names)
std::pair<std::string, std::string> canonical_headers(const HeaderPairs& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    sorted.emplace_back(lower_ascii(name), std::string(base::utf8::trim_white_space(value)));
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines;
  std::string names;
  for (const auto& [name, value] : sorted) {
    lines += fmt::format("{}:{}\n", name, value);
    if (!names.empty()) names += ';';
    names += name;
  }
  return {std::move(lines), std::move(names)};
}

std::string canonical_request_of(const SigV4Request& request, const HeaderPairs& headers, std::string& signed_names) {
  auto [lines, names] = canonical_headers(headers);
  signed_names = names;
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_uri(request.path), request.query, lines, names,
                     base::sha256_hex(request.body));
}

std::string as_bytes(const base::Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

const ProtocolHandler& bedrock_handler() noexcept {
  static const base::NoDestroy<BedrockHandler> handler;
  return *handler;
}

Value bedrock_build_body(const ProviderRequest& request) {
  Value body = Value::object();
  body.set("messages", json::Array(request.messages));
  Value config = Value::object({{"maxTokens", request.max_tokens}});
  if (request.temperature >= 0) config.set("temperature", request.temperature);
  body.set("inferenceConfig", std::move(config));
  if (request.system && !base::utf8::trim_white_space(*request.system).empty()) {
    body.set("system", Value::array({Value::object({{"text", *request.system}})}));
  }
  if (request.tools) {
    Value tool_config = Value::object({{"tools", json::Array(*request.tools)}});
    const std::string choice = request.tool_choice.value_or("auto");
    // Converse has no form for "none": the choice is left out and the provider's default holds.
    if (choice == "auto") {
      tool_config.set("toolChoice", Value::object({{"auto", Value::object()}}));
    } else if (choice == "required" || choice == "any") {
      tool_config.set("toolChoice", Value::object({{"any", Value::object()}}));
    } else if (choice != "none") {
      tool_config.set("toolChoice", Value::object({{"tool", Value::object({{"name", choice}})}}));
    }
    body.set("toolConfig", std::move(tool_config));
  }
  return body;
}

std::optional<AwsCredentials> aws_credentials_from_env(const CredentialLookup& lookup) {
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto v = lookup(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  auto id = get("AWS_ACCESS_KEY_ID");
  if (!id) return std::nullopt;
  auto secret = get("AWS_SECRET_ACCESS_KEY");
  if (!secret) return std::nullopt;
  return AwsCredentials{std::move(*id), std::move(*secret), get("AWS_SESSION_TOKEN")};
}

std::optional<AwsCredentials> aws_credentials_from_env() { return aws_credentials_from_env(env_credential_lookup()); }

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  std::string names;
  return canonical_request_of(request, signed_header_list(request), names);
}

HeaderPairs sign_aws_sigv4(const SigV4Request& request) {
  HeaderPairs headers = signed_header_list(request);
  std::string signed_names;
  const std::string canonical = canonical_request_of(request, headers, signed_names);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", request.date_stamp, request.region, request.service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", request.amz_date, scope, base::sha256_hex(canonical));
  std::string key = "AWS4" + request.credentials.secret_access_key;
  for (std::string_view part : {std::string_view(request.date_stamp), std::string_view(request.region),
                                std::string_view(request.service), std::string_view("aws4_request")}) {
    key = as_bytes(base::hmac_sha256(key, part));
  }
  const std::string signature = base::hmac_sha256_hex(key, to_sign);
  headers.emplace_back("authorization",
                       fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                   request.credentials.access_key_id, scope, signed_names, signature));
  return headers;
}

}  // namespace kiv::inference
