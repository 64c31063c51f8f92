// Mapping rules that several protocol handlers share: data URLs of base64 images, tool call ids
// and argument texts, tool results of external provenance, the five tool forms, the reading of
// token counts, the OpenAI model traits and the budget-to-effort rule.
//
// Pure functions over the chat records and the JSON value; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/records/chat.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

// "data:{media_type};base64,{data}".
std::string data_url(const ImageBase64Block& block);

// The call's id, or "{prefix}{position}" when it has none.
std::string tool_call_id_or(const ToolCall& call, std::string_view prefix, std::size_t position);

// The compact JSON text of the call's arguments object.
std::string arguments_text(const ToolCall& call);

// An arguments text read back as an object: a text that is not a JSON object gives an empty one.
std::map<std::string, json::Value> arguments_from_text(std::string_view text);
// An arguments member as the replies carry it: a text is read as above, a missing or non-text
// value reads as "{}".
std::map<std::string, json::Value> arguments_from_member(const json::Value* value);
// The members of an object value; anything else gives an empty object.
std::map<std::string, json::Value> arguments_from_object(const json::Value* value);

// The content a tool result is sent with: wrapped as external content when its provenance is
// external, unchanged otherwise.
std::string tool_result_text(const ToolResultMessage& message);

// ---- The five tool forms ---------------------------------------------------

// OpenAI chat, OpenRouter, Azure: a definition with a "type" member unchanged, any other wrapped
// as {"type": "function", "function": definition}.
std::vector<json::Value> openai_chat_tools(std::span<const json::Value> definitions);
// Responses: {"type": "function", "name", "description", "parameters"}, each copied or null.
std::vector<json::Value> responses_tools(std::span<const json::Value> definitions);
// Anthropic: {"name", "description", "input_schema"}; definitions without a name are dropped.
std::vector<json::Value> input_schema_tools(std::span<const json::Value> definitions);
// Gemini, Vertex AI: as input_schema, the schema under "parameters".
std::vector<json::Value> parameters_tools(std::span<const json::Value> definitions);
// Bedrock: {"toolSpec": {"name", "description", "inputSchema": {"json": parameters}}}.
std::vector<json::Value> tool_spec_tools(std::span<const json::Value> definitions);

// ---- Reading replies -------------------------------------------------------

// The value at a JSON pointer ("/a/0/b"; "~0" and "~1" escapes), or nullptr.
const json::Value* pointer(const json::Value& root, std::string_view path) noexcept;
// A count: the value when it is a non-negative integer, 0 for anything else or nullptr.
std::uint64_t read_count(const json::Value* value) noexcept;
// The text of a string value, or nullptr.
const std::string* text_of(const json::Value* value) noexcept;

// ---- Model traits ----------------------------------------------------------

// A text in lower case for substring and prefix tests against ASCII patterns (model families,
// error cues): only the letters that lower-case to ASCII matter, A-Z and the Kelvin sign ("k").
std::string fold_for_match(std::string_view text);

struct OpenAiModelTraits {
  bool uses_max_completion_tokens = false;
  bool omits_temperature = false;
  bool takes_reasoning_effort = false;
  bool operator==(const OpenAiModelTraits&) const = default;
};
// The OpenAI model traits of a model name (case does not matter).
OpenAiModelTraits openai_model_traits(std::string_view model);

// "low" below 4096, "medium" below 16384, "high" from there on.
std::string_view reasoning_effort_for_budget(std::uint64_t budget) noexcept;

// The walk over a conversation that every protocol's `build_messages` shares: each message, in
// order, goes to the overload of `visits` that takes its kind (kinds with none are skipped). An
// overload may answer an error, which ends the walk.
template <class... Visits>
std::optional<InferenceError> walk_conversation(std::span<const Message> conversation, Visits&&... visits) {
  struct Visitor : std::remove_cvref_t<Visits>... {
    using std::remove_cvref_t<Visits>::operator()...;
  };
  Visitor visitor{std::forward<Visits>(visits)...};
  for (const Message& message : conversation) {
    std::optional<InferenceError> error = std::visit(
        [&](const auto& m) -> std::optional<InferenceError> {
          if constexpr (!std::is_invocable_v<Visitor&, decltype(m)>) {
            return std::nullopt;
          } else if constexpr (std::is_void_v<std::invoke_result_t<Visitor&, decltype(m)>>) {
            visitor(m);
            return std::nullopt;
          } else {
            return visitor(m);
          }
        },
        message);
    if (error) return error;
  }
  return std::nullopt;
}

}  // namespace kiv::inference
