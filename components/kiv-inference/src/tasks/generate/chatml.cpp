/*
 * Renders a generate request as ChatML, in pieces flagged either as template markup or as plain
 * text from the caller. chatml_conversation is the general path: without messages and tools it
 * hands over to chatml_prompt, otherwise it writes one system turn, the conversation and an
 * assistant turn left open for the model to continue. A bare prompt that already contains a turn
 * start is passed through as markup. The functions that return a string join the pieces and so
 * lose the flags.
 */
#include "kiv/inference/tasks/generate/chatml.hpp"

#include "kiv/json/value.hpp"

namespace kiv::inference {
namespace {

constexpr std::string_view kDefaultSystem = "You are a helpful assistant.";
constexpr std::string_view kPrefill = "<think>\n\n</think>\n\n";
constexpr std::string_view kToolsHead =
    "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>";
constexpr std::string_view kToolsTail =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>";

// auto_ yields an empty string, which markup() drops, so the prompt then carries no switch at all.
std::string_view thinking_switch(ThinkingMode thinking) {
  switch (thinking) {
    case ThinkingMode::on: return "\n/think";
    case ThinkingMode::off: return "\n/no_think";
    case ThinkingMode::auto_: break;
  }
  return "";
}
// With thinking off the assistant turn starts with an empty, already closed think block, so the
// model continues after it with the answer. The block belongs to the prompt and is not part of the
// generated text.
std::string_view prefill(ThinkingMode thinking) { return thinking == ThinkingMode::off ? kPrefill : ""; }

bool has_turn_start(std::string_view prompt) { return prompt.find(kChatTurnStart) != std::string_view::npos; }

// A tool already in the form {"type": "function", "function": ...} is written unchanged; a bare
// definition becomes the "function" member of such an object.
std::string tool_json(const kiv::json::Value& tool) {
  const kiv::json::Value* type = tool.find("type");
  if (tool.is_object() && type && type->is_string() && type->as_string() == "function" && tool.find("function"))
    return kiv::json::to_string(tool);
  return kiv::json::to_string(kiv::json::Value::object({{"function", tool}, {"type", "function"}}));
}

std::string arguments_json(const std::map<std::string, kiv::json::Value>& arguments) {
  kiv::json::Object object(arguments.begin(), arguments.end());
  return kiv::json::to_string(kiv::json::Value(std::move(object)));
}

}  // namespace

// Empty text adds nothing and text of the same kind extends the last piece. As plain() does the
// same, pieces built through these two are non-empty and alternate in kind, and a run of markup is
// not split where two calls meet.
void ChatPrompt::markup(std::string_view text) {
  if (text.empty()) return;
  if (!pieces.empty() && pieces.back().markup) pieces.back().text += text;
  else pieces.push_back({std::string(text), true});
}

// Template markers that occur inside caller text stay in a piece flagged as plain.
void ChatPrompt::plain(std::string_view text) {
  if (text.empty()) return;
  if (!pieces.empty() && !pieces.back().markup) pieces.back().text += text;
  else pieces.push_back({std::string(text), false});
}

std::string ChatPrompt::text() const {
  std::string out;
  for (const auto& piece : pieces) out += piece.text;
  return out;
}

// Blocks other than text are skipped; a message without text blocks gives an empty list and, in
// chatml_conversation, a user turn with an empty body.
std::vector<std::string> multimodal_user_text(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks)
    if (const auto* text = std::get_if<TextBlock>(&block)) texts.push_back(text->text);
  return texts;
}

ChatPrompt chatml_prompt(std::string_view prompt, const std::optional<std::string>& context, ThinkingMode thinking) {
  ChatPrompt out;
  // A prompt that is already rendered goes out whole: context, thinking switch and prefill are not
  // added.
  if (has_turn_start(prompt)) {
    out.markup(prompt);
    return out;
  }
  out.markup("<|im_start|>system\nYou are a helpful assistant.");
  if (context) {
    out.markup(" Use the following context to inform your response.\n\n");
    out.plain(*context);
  }
  out.markup(thinking_switch(thinking));
  out.markup("<|im_end|>\n<|im_start|>user\n");
  out.plain(prompt);
  out.markup("<|im_end|>\n<|im_start|>assistant\n");
  out.markup(prefill(thinking));
  return out;
}

ChatPrompt chatml_conversation(const GenerateRequest& request) {
  const bool has_messages = request.messages.has_value();
  const bool tools_non_empty = request.tools && !request.tools->empty();
  const ThinkingMode thinking = request.params.thinking;
  if ((!has_messages || request.messages->empty()) && !tools_non_empty)
    return chatml_prompt(request.prompt, request.context, thinking);
  // Reached only when there are tools, since the case without them has returned above. The
  // rendered prompt wins here too, and the tools are left out.
  if (!has_messages && has_turn_start(request.prompt)) {
    ChatPrompt out;
    out.markup(request.prompt);
    return out;
  }

  ChatPrompt out;
  out.markup("<|im_start|>system\n");
  if (has_messages) {
    bool any = false;
    // System messages are gathered from the whole list into this one turn, wherever they stand:
    // "A" and "B" become "A", a blank line, "B". Even an empty one sets any and so replaces the
    // default text.
    for (const auto& message : *request.messages) {
      if (const auto* system = std::get_if<SystemMessage>(&message)) {
        if (any) out.markup("\n\n");
        out.plain(system->content);
        any = true;
      }
    }
    if (!any) out.markup(kDefaultSystem);
  } else {
    out.markup(kDefaultSystem);
  }
  if (request.context) {
    out.markup("\n\n");
    out.plain(*request.context);
  }
  if (tools_non_empty) {
    out.markup(kToolsHead);
    for (const auto& tool : *request.tools) {
      out.markup("\n");
      out.plain(tool_json(tool));
    }
    out.markup(kToolsTail);
  }
  out.markup(thinking_switch(thinking));
  out.markup("<|im_end|>\n");

  if (!has_messages) {
    out.markup("<|im_start|>user\n");
    out.plain(request.prompt);
    out.markup("<|im_end|>\n");
  } else {
    // Second pass over the same list; system messages match no branch because the system turn
    // already holds them.
    for (const auto& message : *request.messages) {
      if (const auto* user = std::get_if<UserMessage>(&message)) {
        out.markup("<|im_start|>user\n");
        out.plain(user->content);
        out.markup("<|im_end|>\n");
      } else if (const auto* multimodal = std::get_if<UserMultimodalMessage>(&message)) {
        out.markup("<|im_start|>user\n");
        bool first = true;
        for (const auto& text : multimodal_user_text(multimodal->content)) {
          if (!first) out.markup("\n");
          out.plain(text);
          first = false;
        }
        out.markup("<|im_end|>\n");
      } else if (const auto* assistant = std::get_if<AssistantMessage>(&message)) {
        out.markup("<|im_start|>assistant\n");
        out.plain(assistant->content);
        // Earlier calls are replayed in the same shape that kToolsTail asks the model to produce.
        for (const auto& call : assistant->tool_calls) {
          out.markup("\n<tool_call>\n{\"name\": \"");
          out.plain(call.name);
          out.markup("\", \"arguments\": ");
          out.plain(arguments_json(call.arguments));
          out.markup("}\n</tool_call>");
        }
        out.markup("<|im_end|>\n");
      } else if (const auto* result = std::get_if<ToolResultMessage>(&message)) {
        // A tool result goes back to the model as a user turn of its own, wrapped in response
        // tags.
        out.markup("<|im_start|>user\n<tool_response>\n");
        out.plain(result->content);
        out.markup("\n</tool_response><|im_end|>\n");
      }
    }
  }
  // No end marker follows: generation continues inside this turn.
  out.markup("<|im_start|>assistant\n");
  out.markup(prefill(thinking));
  return out;
}

std::string build_chatml_prompt(std::string_view prompt, const std::optional<std::string>& context,
                                ThinkingMode thinking) {
  return chatml_prompt(prompt, context, thinking).text();
}

std::string render_chatml_conversation(const GenerateRequest& request) { return chatml_conversation(request).text(); }

}  // namespace kiv::inference
