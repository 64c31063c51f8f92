/*
 * Separates a model's answer into plain text and structured calls by scanning for fixed markers.
 * parse_tool_call_tags moves through the text from left to right, collecting readable blocks as
 * calls and everything else as answer, and passes that answer to strip_channel_thought as its last
 * step. No state is kept between calls.
 */
#include "protocol/tool_call_tags.hpp"

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"
#include "protocol/mapping.hpp"

namespace kiv::inference {

namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kThoughtOpen = "<|channel>thought";
constexpr std::string_view kThoughtClose = "<channel|>";

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = utf8::decode(s, i);
    if (!d.valid || !utf8::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

}  // namespace

std::string strip_channel_thought(std::string_view text) {
  std::string current(text);
  while (true) {
    const std::size_t open = current.find(kThoughtOpen);
    if (open == std::string::npos) break;
    const std::size_t close = current.find(kThoughtClose, open + kThoughtOpen.size());
    // An opener without a closer ends the loop, so a thought that was cut off stays in the text.
    if (close == std::string::npos) break;
    std::string joined = current.substr(0, open) + current.substr(close + kThoughtClose.size());
    current = std::string(utf8::trim_white_space(joined));
  }
  const std::string_view t = trim_start(current);
  // The size check makes index 7 readable, and the white space test spares longer words:
  // "thought\nHi" becomes "Hi", while "thoughtful" stays whole.
  if (t.size() > 7 && t.starts_with("thought")) {
    const auto d = utf8::decode(t, 7);
    if (d.valid && utf8::is_white_space(d.code_point)) return std::string(trim_start(t.substr(7)));
  }
  return current;
}

std::pair<std::string, std::vector<ToolCall>> parse_tool_call_tags(std::string_view text) {
  std::vector<ToolCall> calls;
  if (text.find(kCallOpen) == std::string_view::npos) return {strip_channel_thought(text), std::move(calls)};

  std::string answer;
  std::string_view rest = text;
  while (true) {
    const std::size_t i = rest.find(kCallOpen);
    if (i == std::string_view::npos) {
      answer += rest;
      break;
    }
    const std::size_t b = i + kCallOpen.size();
    const std::size_t c = rest.find(kCallClose, b);
    bool parsed = false;
    if (c != std::string_view::npos) {
      try {
        json::Value block = json::parse(utf8::trim_white_space(rest.substr(b, c - b)));
        const json::Value* name = block.find("name");
        if (name != nullptr && name->is_string()) {
          ToolCall call;
          // Numbered by the calls accepted so far, so a rejected block leaves no gap in the ids.
          call.id = fmt::format("call_{}", calls.size());
          call.name = name->as_string();
          const json::Value* arguments = block.find("arguments");
          if (arguments != nullptr && arguments->is_object()) {
            call.arguments = arguments_from_object(arguments);
          } else if (arguments != nullptr && arguments->is_string()) {
            call.arguments = arguments_from_text(arguments->as_string());
          }
          // The answer, the calls and the rest change only once the block has been read, so a
          // json::Error leaves them as they were for the fallback below.
          answer += rest.substr(0, i);
          calls.push_back(std::move(call));
          rest = rest.substr(c + kCallClose.size());
          parsed = true;
        }
      } catch (const json::Error&) {
      }
    }
    if (!parsed) {
      // Only the open marker is passed over, which guarantees progress and still finds a later
      // block: in "<tool_call>x<tool_call>{"name":"f"}</tool_call>" the first try fails on
      // "x<tool_call>...", the second one yields the call f.
      answer += rest.substr(0, b);
      rest = rest.substr(b);
    }
  }
  return {strip_channel_thought(utf8::trim_white_space(answer)), std::move(calls)};
}

}  // namespace kiv::inference
