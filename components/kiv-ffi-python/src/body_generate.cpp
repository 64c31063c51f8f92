// Generation, embedding, tokenizer, search and media methods of KivRuntime. The request
// objects built here are written as JSON text and handed to their row, which reads them again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "daemon_bodies.hpp"
#include "kiv/inference/records/chat.hpp"
#include "kiv/inference/records/media_requests.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/json/member.hpp"

namespace kiv::ffi_python::body {
namespace {

using kiv::json::Value;

constexpr std::uint64_t kDefaultMaxTokens = 4096;

// The intent hint: absent for None, "" and white space; else one JSON value of any kind.
std::optional<Value> intent_hint(const std::optional<std::string>& text) {
  if (!text || daemon::blank(*text)) return std::nullopt;
  return daemon::parse(*text, "invalid IntentHint JSON: {}", PyErrorKind::value_error);
}

using kiv::json::optional_text;

Value texts_value(std::vector<std::string> items) {
  kiv::json::Array out;
  out.reserve(items.size());
  for (std::string& s : items) out.emplace_back(std::move(s));
  return Value(std::move(out));
}

// The object {"prompt", "model", "params": {"max_tokens"}} the four request builders share.
Value base_request(std::string prompt, std::optional<std::string> model, std::optional<std::uint64_t> max_tokens) {
  Value request = Value::object();
  request.set("prompt", Value(std::move(prompt)));
  request.set("model", optional_text(std::move(model)));
  Value params = Value::object();
  params.set("max_tokens", Value::from_u64(max_tokens.value_or(kDefaultMaxTokens)));
  request.set("params", std::move(params));
  return request;
}

Value read_result(const std::string& text, std::string_view message) {
  return daemon::parse(text, message, PyErrorKind::runtime_error);
}

// The "text" member of a generate result when it is a string, else "".
std::string generated_text(const Value& result) {
  const Value* text = result.find("text");
  return text != nullptr && text->is_string() ? text->as_string() : std::string();
}

}  // namespace

Output infer(Self self, Text<"prompt"> prompt, OptionalText<"model"> model, OptionalU64<"max_tokens"> max_tokens,
             OptionalText<"intent_json"> intent_json) {
  std::optional<Value> intent = intent_hint(*intent_json);
  Value request = base_request(std::move(*prompt), std::move(*model), *max_tokens);
  request.set("intent", intent ? std::move(*intent) : Value());
  std::string reply = daemon::call_row<proxy::infer>(self, kiv::json::to_string(request));
  return generated_text(read_result(reply, "parse infer result: {}"));
}

Output infer_tracked(Self self, Text<"prompt"> prompt, OptionalText<"model"> model,
                     OptionalU64<"max_tokens"> max_tokens, OptionalText<"context"> context,
                     OptionalText<"tools_json"> tools_json, OptionalText<"messages_json"> messages_json,
                     OptionalText<"tool_choice"> tool_choice, OptionalBool<"parallel_tool_calls"> parallel,
                     OptionalText<"intent_json"> intent_json, OptionalText<"images_json"> images_json) {
  auto decode = [](const std::optional<std::string>& text, std::string_view message) {
    return text ? daemon::parse(*text, message, PyErrorKind::value_error) : Value();
  };
  Value tools = decode(*tools_json, "invalid tools JSON: {}");
  // Messages and images are read as their records, so a malformed one is refused here.
  Value messages = *messages_json ? daemon::parse_record<std::vector<kiv::inference::Message>>(
                                        **messages_json, "invalid messages JSON: {}", PyErrorKind::value_error)
                                  : Value();
  Value images = *images_json ? daemon::parse_record<std::vector<kiv::inference::ContentBlock>>(
                                    **images_json, "invalid images JSON: {}", PyErrorKind::value_error)
                              : Value();
  std::optional<Value> intent = intent_hint(*intent_json);
  Value request = base_request(std::move(*prompt), std::move(*model), *max_tokens);
  request["params"].set("tool_choice", optional_text(std::move(*tool_choice)));
  request["params"].set("parallel_tool_calls", *parallel ? Value(**parallel) : Value());
  request.set("context", optional_text(std::move(*context)));
  request.set("tools", std::move(tools));
  request.set("messages", std::move(messages));
  request.set("images", std::move(images));
  request.set("intent", intent ? std::move(*intent) : Value());
  return daemon::call_row<proxy::infer>(self, kiv::json::to_string(request));
}

namespace {

std::string infer_with_context_reply(Self self, std::string prompt, std::optional<std::string> model,
                                     std::optional<std::uint64_t> max_tokens,
                                     const std::optional<std::string>& intent_json) {
  std::optional<Value> intent = intent_hint(intent_json);
  Value request = base_request(prompt, std::move(model), max_tokens);
  request.set("context_query", Value(std::move(prompt)));
  request.set("intent", intent ? std::move(*intent) : Value());
  return daemon::call_row<proxy::infer>(self, kiv::json::to_string(request));
}

}  // namespace

Output infer_with_context(Self self, Text<"prompt"> prompt, OptionalText<"model"> model,
                          OptionalU64<"max_tokens"> max_tokens, OptionalText<"intent_json"> intent_json) {
  std::string reply = infer_with_context_reply(self, std::move(*prompt), std::move(*model), *max_tokens, *intent_json);
  return generated_text(read_result(reply, "{}"));
}

Output infer_with_context_tracked(Self self, Text<"prompt"> prompt, OptionalText<"model"> model,
                                  OptionalU64<"max_tokens"> max_tokens, OptionalText<"intent_json"> intent_json) {
  return infer_with_context_reply(self, std::move(*prompt), std::move(*model), *max_tokens, *intent_json);
}

// The caller's request, read as a GenerateRequest and sent as given.
Output infer_tracked_with_request(Self self, Text<"request_json"> request_json) {
  Value request = daemon::parse_record<kiv::inference::GenerateRequest>(*request_json, "invalid GenerateRequest JSON: {}");
  return daemon::run<proxy::infer>(self, kiv::json::to_string(request));
}

Output generate_image(Self self, Text<"request_json"> request_json) {
  Value request =
      daemon::parse_record<kiv::inference::GenerateImageRequest>(*request_json, "invalid GenerateImageRequest JSON: {}");
  return daemon::run<proxy::image_generate>(self, kiv::json::to_string(request));
}

Output generate_video(Self self, Text<"request_json"> request_json) {
  Value request =
      daemon::parse_record<kiv::inference::GenerateVideoRequest>(*request_json, "invalid GenerateVideoRequest JSON: {}");
  return daemon::run<proxy::video_generate>(self, kiv::json::to_string(request));
}

Output route_model(Self self, Text<"prompt"> prompt, OptionalText<"intent_json"> intent_json) {
  std::optional<Value> intent = intent_hint(*intent_json);
  return daemon::run<proxy::models_route>(self, std::move(*prompt), std::move(intent));
}

Output embed(Self self, Texts<"texts"> texts, OptionalText<"model"> model) {
  return daemon::run<proxy::embed>(self, kiv::json::to_string(texts_value(std::move(*texts))), std::move(*model));
}

Output rerank(Self self, Text<"query"> query, Texts<"documents"> documents, OptionalText<"model"> model,
              OptionalU64<"top_n"> top_n, OptionalText<"instruction"> instruction) {
  Value request = Value::object();
  request.set("query", Value(std::move(*query)));
  request.set("documents", texts_value(std::move(*documents)));
  request.set("model", optional_text(std::move(*model)));
  request.set("top_n", *top_n ? Value::from_u64(**top_n) : Value());
  request.set("instruction", optional_text(std::move(*instruction)));
  return daemon::run<proxy::rerank>(self, kiv::json::to_string(request));
}

Output classify(Self self, Text<"text"> text, Texts<"labels"> labels, OptionalText<"model"> model) {
  return daemon::run<proxy::classify>(self, std::move(*text), kiv::json::to_string(texts_value(std::move(*labels))),
                                      std::move(*model));
}

// The result's "tokens" member as JSON text, "null" when there is none.
Output tokenize(Self self, Text<"model"> model, Text<"text"> text) {
  Value result = read_result(daemon::call_row<proxy::tokenize>(self, std::move(*model), std::move(*text)), "{}");
  const Value* tokens = result.find("tokens");
  return tokens != nullptr ? kiv::json::to_string(*tokens) : std::string("null");
}

// The result's "text" member when it is a string, else "".
Output detokenize(Self self, Text<"model"> model, U32s<"tokens"> tokens) {
  Value result = read_result(daemon::call_row<proxy::detokenize>(self, std::move(*model), std::move(*tokens)), "{}");
  return generated_text(result);
}

Output search(Self self, Text<"query"> query, OptionalU32<"max_results"> max_results) {
  Value request = Value::object();
  request.set("query", Value(std::move(*query)));
  request.set("max_results", *max_results ? Value::from_u64(**max_results) : Value());
  return daemon::run<proxy::search>(self, kiv::json::to_string(request));
}

Output web_fetch(Self self, Text<"url"> url) {
  Value request = Value::object();
  request.set("url", Value(std::move(*url)));
  return daemon::run<proxy::web_fetch>(self, kiv::json::to_string(request));
}

}  // namespace kiv::ffi_python::body
