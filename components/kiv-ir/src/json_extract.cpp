/*
 * Finds JSON text inside a free-form reply, first in code fences, then by scanning for balanced
 * brackets. Nothing here parses the result, so a caller can still get text that is not valid JSON.
 * Each attempt that finds nothing falls through to the next, and the views are copied into strings
 * before they leave the two reply functions.
 */
#include "kiv/ir/json_extract.hpp"

#include <cstddef>

#include "kiv/base/utf8.hpp"

namespace kiv::ir {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kBareFence = "```\n";

// The trimmed text between the first `marker` and the next fence after it.
std::optional<std::string_view> fenced_inner(std::string_view reply, std::string_view marker) {
  const std::size_t start = reply.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view after = reply.substr(start + marker.size());
  const std::size_t close = after.find(kFence);
  if (close == std::string_view::npos) return std::nullopt;
  return kiv::base::utf8::trim_white_space(after.substr(0, close));
}

bool starts_with_char(std::string_view s, char c) { return !s.empty() && s.front() == c; }

std::optional<std::string> copy(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

// Returns a view into `text`, from the first `open` to its matching `close`. Brackets inside
// quoted strings do not count. In "x {a{b}c} y" the depth goes 1, 2, 1 and the brace at index 8
// ends the result "{a{b}c}". Unclosed input gives none.
std::optional<std::string_view> extract_balanced(std::string_view text, char open, char close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escape = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escape) {
      escape = false;
    } else if (c == '\\' && in_string) {
      escape = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      continue;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_json_block(std::string_view reply) {
  if (auto inner = fenced_inner(reply, kJsonFence); inner && starts_with_char(*inner, '{')) {
    return std::string(*inner);
  }
  if (auto inner = fenced_inner(reply, kBareFence); inner && starts_with_char(*inner, '{')) {
    return std::string(*inner);
  }
  // Catches fences with another language tag: the tag precedes the brace, so the scan starts at
  // the brace.
  if (auto inner = fenced_inner(reply, kFence)) {
    const std::size_t brace = inner->find('{');
    if (brace != std::string_view::npos) {
      if (auto found = extract_balanced(inner->substr(brace), '{', '}')) return std::string(*found);
    }
  }
  return copy(extract_balanced(reply, '{', '}'));
}

std::optional<std::string> extract_json_array(std::string_view reply) {
  // An object is accepted here too, so the result need not be an array.
  if (auto inner = fenced_inner(reply, kJsonFence);
      inner && (starts_with_char(*inner, '[') || starts_with_char(*inner, '{'))) {
    return std::string(*inner);
  }
  if (auto inner = fenced_inner(reply, kFence); inner && starts_with_char(*inner, '[')) {
    return std::string(*inner);
  }
  return copy(extract_balanced(reply, '[', ']'));
}

}  // namespace kiv::ir
