#include "kiv/ir/json_extract.hpp"

#include <cstddef>
#include <cstdint>

namespace kiv::ir {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kBareFence = "```\n";

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 character starting at `pos`; returns its length, or 0 when
// the bytes there are not a well-formed character.
std::size_t decode_at(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // A UTF-8 character is at most 4 bytes: find its lead byte.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    std::uint32_t cp = 0;
    if (decode_at(s, end - len, cp) == len && is_white_space(cp)) return len;
    return 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_at(s, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = white_space_before(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

// The trimmed text between the first `marker` and the next fence after it.
std::optional<std::string_view> fenced_inner(std::string_view reply, std::string_view marker) {
  const std::size_t start = reply.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view after = reply.substr(start + marker.size());
  const std::size_t close = after.find(kFence);
  if (close == std::string_view::npos) return std::nullopt;
  return trim(after.substr(0, close));
}

bool starts_with_char(std::string_view s, char c) { return !s.empty() && s.front() == c; }

std::optional<std::string> copy(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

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
  if (auto inner = fenced_inner(reply, kFence)) {
    const std::size_t brace = inner->find('{');
    if (brace != std::string_view::npos) {
      if (auto found = extract_balanced(inner->substr(brace), '{', '}')) return std::string(*found);
    }
  }
  return copy(extract_balanced(reply, '{', '}'));
}

std::optional<std::string> extract_json_array(std::string_view reply) {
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
