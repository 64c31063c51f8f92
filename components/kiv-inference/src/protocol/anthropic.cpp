/*
 * Translates between the program's provider-neutral requests and the JSON of Anthropic's Messages
 * API. Outgoing, build_messages turns a conversation into message objects with the system text
 * kept apart, and anthropic_build_body puts them in a request body with thinking, tools and cache
 * markers. Incoming, parse_response reads a whole reply, while stream events go to a separate
 * parser. The handler holds no per-request state, so one shared instance serves all callers.
 * Thinking signatures and redacted data read from a reply are kept so that assistant_blocks can
 * send them back in a later turn.
 */
#include "protocol/anthropic.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/inference/protocol/stream.hpp"
#include "protocol/mapping.hpp"

namespace kiv::inference {

using json::Value;

namespace {

constexpr std::string_view kAnthropicTarget = "kiv_inference::protocol";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Gives the provider's form of a text or image block. nullopt tells append_block_parts that the
// block's kind has no form here.
std::optional<Value> anthropic_part(const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block)) return Value::object({{"type", "text"}, {"text", t->text}});
  if (const auto* b = std::get_if<ImageBase64Block>(&block)) {
    return Value::object(
        {{"type", "image"},
         {"source", Value::object({{"type", "base64"}, {"media_type", b->media_type}, {"data", b->data}})}});
  }
  if (const auto* u = std::get_if<ImageUrlBlock>(&block)) {
    return Value::object({{"type", "image"}, {"source", Value::object({{"type", "url"}, {"url", u->url}})}});
  }
  return std::nullopt;
}

// Rebuilds an earlier assistant turn as content blocks. Thinking goes first, then text, then tool
// calls, because the API expects a turn with thinking to begin with it.
Value assistant_blocks(const AssistantMessage& m) {
  json::Array blocks;
  for (const ThinkingBlock& t : m.thinking) {
    // Redacted thinking has no readable text; its data goes back exactly as it came.
    if (t.redacted_data) {
      blocks.push_back(Value::object({{"type", "redacted_thinking"}, {"data", *t.redacted_data}}));
    } else {
      Value block = Value::object({{"type", "thinking"}, {"thinking", t.text}});
      // The signature lets the provider verify thinking it is given back; a block that came
      // without one is sent without the key.
      if (t.signature) block.set("signature", *t.signature);
      blocks.push_back(std::move(block));
    }
  }
  if (!m.content.empty()) blocks.push_back(Value::object({{"type", "text"}, {"text", m.content}}));
  for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
    const ToolCall& call = m.tool_calls[i];
    // The API wants input to be an object, so a call without arguments sends {} and not null.
    json::Object input(call.arguments.begin(), call.arguments.end());
    blocks.push_back(Value::object({{"type", "tool_use"},
                                    {"id", tool_call_id_or(call, "toolu_", i)},
                                    {"name", call.name},
                                    {"input", Value(std::move(input))}}));
  }
  if (blocks.empty()) blocks.push_back(Value::object({{"type", "text"}, {"text", ""}}));
  return Value(std::move(blocks));
}

class AnthropicHandler final : public ProtocolHandler {
 public:
  constexpr AnthropicHandler() : ProtocolHandler({"anthropic", "/v1/messages", true, true, false, false, false}) {}

  // The key travels in x-api-key, not in an Authorization header. The beta names switch on prompt
  // caching and the longer cache lifetime, which the "1h" ttl of anthropic_cache_control relies
  // on.
  HeaderPairs build_headers(std::string_view api_key) const override {
    return {{"x-api-key", std::string(api_key)},
            {"anthropic-version", "2023-06-01"},
            {"anthropic-beta", "prompt-caching-2024-07-31,extended-cache-ttl-2025-04-11"},
            {"Content-Type", "application/json"}};
  }
  Value build_body(const ProviderRequest& request) const override { return anthropic_build_body(request); }
  ProtocolResult<ProviderResponse> parse_response(std::string_view body) const override;
  // The cursor is unused: each event is read from its name and data alone.
  std::vector<ProviderStreamEvent> parse_stream_event(std::string_view event, std::string_view data,
                                                      StreamCursor&) const override {
    return parse_anthropic_stream_event(event, data);
  }
  ProtocolResult<BuiltMessages> build_messages(std::span<const Message> conversation, std::string_view prompt,
                                               const std::optional<std::string>& system,
                                               std::span<const ContentBlock> attachments) const override;
  std::vector<Value> build_tools(std::span<const Value> definitions) const override {
    return input_schema_tools(definitions);
  }
};

// Builds the message list and the system text. prompt and attachments are used only when the
// conversation is empty; otherwise the conversation alone supplies the messages. The first block
// that can't be expressed ends the build with its error.
ProtocolResult<BuiltMessages> AnthropicHandler::build_messages(std::span<const Message> conversation,
                                                               std::string_view prompt,
                                                               const std::optional<std::string>& system,
                                                               std::span<const ContentBlock> attachments) const {
  BuiltMessages out;
  out.system = system;
  auto parts_of = [&](std::span<const ContentBlock> blocks, json::Array& parts) {
    return append_block_parts(*this, blocks, &anthropic_part, parts);
  };
  if (conversation.empty()) {
    if (attachments.empty()) {
      out.messages.push_back(Value::object({{"role", "user"}, {"content", prompt}}));
    } else {
      json::Array parts{Value::object({{"type", "text"}, {"text", prompt}})};
      if (auto error = parts_of(attachments, parts)) return std::move(*error);
      out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(parts)}}));
    }
    return out;
  }
  auto error = walk_conversation(
      conversation,
      [&](const SystemMessage& m) {
        // System messages have no place in this API's message list, so they are folded into the
        // system text: "A" followed by "B" becomes "A", a blank line and "B". A missing or empty
        // system text is simply replaced, which avoids leading blank lines.
        out.system = out.system && !out.system->empty() ? fmt::format("{}\n\n{}", *out.system, m.content) : m.content;
      },
      [&](const UserMessage& m) { out.messages.push_back(Value::object({{"role", "user"}, {"content", m.content}})); },
      [&](const UserMultimodalMessage& m) -> std::optional<InferenceError> {
        json::Array parts;
        if (auto failed = parts_of(m.content, parts)) return failed;
        out.messages.push_back(Value::object({{"role", "user"}, {"content", std::move(parts)}}));
        return std::nullopt;
      },
      [&](const AssistantMessage& m) {
        out.messages.push_back(Value::object({{"role", "assistant"}, {"content", assistant_blocks(m)}}));
      },
      [&](const ToolResultMessage& m) {
        // Tool results go back under the user role, and tool_use_id must equal the id of the
        // tool_use block they answer. Each result becomes a message of its own.
        Value result = Value::object(
            {{"type", "tool_result"}, {"tool_use_id", m.tool_use_id}, {"content", tool_result_text(m)}});
        out.messages.push_back(Value::object({{"role", "user"}, {"content", Value::array({std::move(result)})}}));
      });
  if (error) return std::move(*error);
  return out;
}

// Only a body that isn't JSON yields an error. Within content, blocks of an unknown type are
// passed over, so new block kinds don't break the reading of a reply.
ProtocolResult<ProviderResponse> AnthropicHandler::parse_response(std::string_view body) const {
  Value root;
  try {
    root = json::parse(body);
  } catch (const json::Error& e) {
    return InferenceError::inference_failed(std::string("parse response: ") + e.what());
  }
  ProviderResponse out;
  std::string thinking_text;
  if (const Value* content = root.find("content"); content != nullptr && content->is_array()) {
    for (const Value& block : content->as_array()) {
      const auto* type = text_of(block.find("type"));
      if (type == nullptr) continue;
      if (*type == "text") {
        if (const auto* text = text_of(block.find("text"))) out.text += *text;
      } else if (*type == "thinking") {
        const auto* text = text_of(block.find("thinking"));
        const auto* signature = text_of(block.find("signature"));
        ThinkingBlock t{text ? *text : std::string(), std::nullopt, std::nullopt};
        if (signature) t.signature = *signature;
        base::diag::debug(kAnthropicTarget, "extended thinking block",
                          {{"thinking_len", t.text.size()}, {"has_sig", signature != nullptr}});
        thinking_text += t.text;
        out.thinking.push_back(std::move(t));
      } else if (*type == "redacted_thinking") {
        // Redacted blocks are kept for the next turn but add nothing to thinking_text, so they
        // can't serve as the text fallback below.
        ThinkingBlock t;
        if (const auto* data = text_of(block.find("data"))) t.redacted_data = *data;
        out.thinking.push_back(std::move(t));
      } else if (*type == "tool_use") {
        const auto* name = text_of(block.find("name"));
        const Value* input = block.find("input");
        // A call without a name or input can't be run and is skipped; one that only lacks an id is
        // kept with the id empty.
        if (name == nullptr || input == nullptr) continue;
        ToolCall call;
        if (const auto* id = text_of(block.find("id"))) call.id = *id;
        call.name = *name;
        call.arguments = arguments_from_object(input);
        out.tool_calls.push_back(std::move(call));
      }
    }
  }
  // Applies only if there is neither text nor a tool call: a reply that calls a tool is complete
  // without text. With thinking "42" and nothing else, out.text becomes "42", and the block also
  // stays in out.thinking.
  if (out.text.empty() && out.tool_calls.empty() && !thinking_text.empty()) {
    // The answer is the model's thinking (its budget took the reply's tokens, say): the user may
    // give the reply more room. Said once per model, its repeats at debug.
    static constinit base::diag::OncePerCause said;
    const std::string* model = text_of(root.find("model"));
    said.emit(base::diag::Level::warn, kAnthropicTarget, model != nullptr ? std::string_view(*model) : std::string_view(),
              "response had only thinking blocks, using thinking content as text fallback",
              {{"thinking_len", thinking_text.size()}});
    out.text = std::move(thinking_text);
  }
  // Without a usage object out.usage stays unset, which differs from a usage of zero.
  if (const Value* usage = root.find("usage")) {
    TokenUsage u;
    u.input_tokens = read_count(usage->find("input_tokens"));
    u.output_tokens = read_count(usage->find("output_tokens"));
    // Saturates instead of wrapping: UINT64_MAX - 5 input and 10 output tokens give UINT64_MAX,
    // where a plain sum would give 4. The cache counts below are kept apart and not added to the
    // total.
    u.total_tokens = u.input_tokens > UINT64_MAX - u.output_tokens ? UINT64_MAX : u.input_tokens + u.output_tokens;
    u.cache_read_input_tokens = read_count(usage->find("cache_read_input_tokens"));
    u.cache_creation_input_tokens = read_count(usage->find("cache_creation_input_tokens"));
    out.usage = u;
  }
  if (const auto* reason = text_of(root.find("stop_reason"))) out.finish_reason = *reason;
  return out;
}

}  // namespace

// NoDestroy keeps the handler from being destroyed at exit, so the reference stays usable even
// while other statics are torn down.
const ProtocolHandler& anthropic_handler() noexcept {
  static const base::NoDestroy<AnthropicHandler> handler;
  return *handler;
}

// Without a ttl the provider applies its short default lifetime; extended_ttl asks for one hour.
Value anthropic_cache_control(bool extended_ttl) {
  Value v = Value::object({{"type", "ephemeral"}});
  if (extended_ttl) v.set("ttl", "1h");
  return v;
}

Value cache_control_marker(bool one_hour) { return anthropic_cache_control(one_hour); }

// Names the models that take thinking as an explicit token budget. The match is by substring, so
// dated or prefixed model ids are caught too. A model not listed gets adaptive thinking in
// anthropic_build_body, so an older-style model has to be added here.
bool anthropic_classic_thinking(std::string_view model) {
  return contains_any(fold_for_match(model), {"opus-4-5", "opus-4-1", "opus-4-0", "sonnet-4-5", "sonnet-4-0",
                                              "haiku-4-5", "haiku-4-0", "claude-3"});
}

// Names the models for which no temperature is sent. Any other model, an unknown one included,
// gets the caller's temperature.
bool anthropic_fixed_sampling(std::string_view model) {
  return contains_any(fold_for_match(model), {"opus-4-7", "opus-4-8", "opus-4-9", "sonnet-5", "fable-5", "mythos-5"});
}

// Assembles the request body. Thinking is settled before the temperature, which depends on it.
// With prompt_cache on, markers go on the system text, the last tool and the last message, at most
// three in all, within the provider's limit of four.
Value anthropic_build_body(const ProviderRequest& request) {
  const Value marker = cache_control_marker(request.cache_ttl_one_hour);
  Value body = Value::object();
  body.set("model", request.model);
  body.set("max_tokens", request.max_tokens);
  // A copy, since a cache marker may be added to the last message and the caller's request must
  // stay unchanged.
  json::Array messages(request.messages);

  // Thinking. A forced tool rules it out: the provider refuses forced tool use with thinking.
  const bool forced_tool = request.tools && request.tool_choice && *request.tool_choice != "auto" &&
                           *request.tool_choice != "none";
  bool thinking_sent = false;
  if (request.thinking_budget > 0) {
    if (forced_tool) {
      base::diag::warn(kAnthropicTarget,
                       "Anthropic request forces tool_choice while extended thinking was enabled; Anthropic rejects "
                       "forced tool use with thinking, so honoring the caller's tool_choice and disabling thinking "
                       "for this request",
                       {{"budget_tokens", request.thinking_budget}});
    } else if (anthropic_classic_thinking(request.model)) {
      // Classic models receive the budget as a number; the adaptive form below has no such field,
      // so there the budget is turned into an effort level.
      body.set("thinking", Value::object({{"type", "enabled"}, {"budget_tokens", request.thinking_budget}}));
      thinking_sent = true;
    } else {
      body.set("thinking", Value::object({{"type", "adaptive"}, {"display", "summarized"}}));
      body.set("output_config", Value::object({{"effort", reasoning_effort_for_budget(request.thinking_budget)}}));
      thinking_sent = true;
    }
  }

  // The provider refuses a temperature together with thinking, so none is sent then.
  if (request.temperature >= 0 && !thinking_sent && !anthropic_fixed_sampling(request.model)) {
    // A negative temperature leaves the field out, while 0 is a real setting and is sent.
    body.set("temperature", request.temperature);
  }

  if (request.system) {
    const std::string& system = *request.system;
    if (!request.prompt_cache) {
      body.set("system", system);
    } else if (const auto& prefix = request.system_cache_prefix;
               prefix && !prefix->empty() && prefix->size() < system.size() && system.starts_with(*prefix)) {
      // Splits the system text so that only its stable start is cached: "ABCDEF" with prefix
      // "ABCD" gives a marked "ABCD" and an unmarked "EF", and a changed tail still finds the
      // cached start. The prefix must be shorter than the text, or the second block would be
      // empty; a prefix that doesn't fit makes the whole text the marked block.
      body.set("system", Value::array({Value::object({{"type", "text"}, {"text", *prefix}, {"cache_control", marker}}),
                                       Value::object({{"type", "text"}, {"text", system.substr(prefix->size())}})}));
    } else {
      body.set("system", Value::array({Value::object({{"type", "text"}, {"text", system}, {"cache_control", marker}})}));
    }
  }

  if (request.tools) {
    json::Array tools(*request.tools);
    // A marker covers everything before it, so one on the last tool caches the whole tool list.
    if (request.prompt_cache && !tools.empty() && tools.back().is_object()) tools.back().set("cache_control", marker);
    body.set("tools", std::move(tools));
    // Tools without a stated choice mean "auto". "required" and "any" both become the provider's
    // "any", and any other word is taken as the name of the tool to force.
    const std::string choice = request.tool_choice.value_or("auto");
    Value tool_choice;
    if (choice == "auto") {
      tool_choice = Value::object({{"type", "auto"}});
    } else if (choice == "none") {
      tool_choice = Value::object({{"type", "none"}});
    } else if (choice == "required" || choice == "any") {
      tool_choice = Value::object({{"type", "any"}});
    } else {
      tool_choice = Value::object({{"type", "tool"}, {"name", choice}});
    }
    // Comparing the optional with false holds only if the caller explicitly turned parallel calls
    // off; an unset value leaves the provider's default. With "none" no tool runs, so the switch
    // is left out.
    if (request.parallel_tool_calls == false && choice != "none") tool_choice.set("disable_parallel_tool_use", true);
    body.set("tool_choice", std::move(tool_choice));
  }

  // Marks the end of the conversation so that the next turn can reuse it from the cache. A lone
  // message is left unmarked.
  if (request.prompt_cache && messages.size() >= 2 && messages.back().is_object()) {
    Value* content = messages.back().find("content");
    if (content != nullptr) {
      // A marker can sit only on a content block, so plain string content is first wrapped in a
      // text block.
      if (content->is_string()) {
        *content = Value::array(
            {Value::object({{"type", "text"}, {"text", content->as_string()}, {"cache_control", marker}})});
      } else if (content->is_array() && !content->empty() && content->as_array().back().is_object()) {
        content->as_array().back().set("cache_control", marker);
      }
    }
  }
  // Must follow the marking above, because the move empties messages.
  body.set("messages", std::move(messages));
  if (request.stream) body.set("stream", true);
  return body;
}

}  // namespace kiv::inference
