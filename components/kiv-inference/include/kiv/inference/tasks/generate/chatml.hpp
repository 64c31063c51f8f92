// ChatML prompts for local models (Qwen3 conventions): `build_chatml_prompt` for a plain prompt
// with optional context, `render_chatml_conversation` for a whole request (system messages,
// tools block, turns with tool calls and tool results), and the thinking switch and prefill.
//
// Both are also available as a `ChatPrompt`: the same text in pieces, each marked as fixed
// template text (markup) or as text from outside (prompt, context, message contents, tool
// descriptions, call names and arguments, tool results). The local generation encodes a
// ChatPrompt with special tokens recognised only in markup, so a content that contains
// "<|im_end|>" or "<|im_start|>" stays text and cannot open a turn of its own. A prompt that
// already contains "<|im_start|>" is the caller's own rendering and is one markup piece.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/inference/records/chat.hpp"
#include "kiv/inference/records/request.hpp"

namespace kiv::inference {

struct ChatPromptPiece {
  std::string text;
  bool markup = false;
  bool operator==(const ChatPromptPiece&) const = default;
};

struct ChatPrompt {
  std::vector<ChatPromptPiece> pieces;

  void markup(std::string_view text);
  void plain(std::string_view text);
  // The whole prompt text.
  std::string text() const;
};

inline constexpr std::string_view kChatTurnStart = "<|im_start|>";

ChatPrompt chatml_prompt(std::string_view prompt, const std::optional<std::string>& context, ThinkingMode thinking);
ChatPrompt chatml_conversation(const GenerateRequest& request);

std::string build_chatml_prompt(std::string_view prompt, const std::optional<std::string>& context,
                                ThinkingMode thinking);
std::string render_chatml_conversation(const GenerateRequest& request);

// The texts of the "text" blocks, in order; other blocks are skipped.
std::vector<std::string> multimodal_user_text(const std::vector<ContentBlock>& blocks);

}  // namespace kiv::inference
