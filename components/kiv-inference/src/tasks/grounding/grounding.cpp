// The grounding token grammar of model replies.
#include "kiv/inference/tasks/grounding/grounding.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kBoxStart = "<|box_start|>";
constexpr std::string_view kBoxEnd = "<|box_end|>";
constexpr std::string_view kRefStart = "<|object_ref_start|>";
constexpr std::string_view kRefEnd = "<|object_ref_end|>";

// Decodes one UTF-8 code point at s[i]; answers its length (1 for a bad byte).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return 0xFFFD;
  char32_t cp = b0 & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_unicode_space(decode(s, start, len)) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string label_of(std::string_view head) {
  const std::size_t ref = head.rfind(kRefStart);
  if (ref == std::string_view::npos) return {};
  const std::size_t after = ref + kRefStart.size();
  const std::size_t end = head.find(kRefEnd, after);
  if (end == std::string_view::npos) return {};
  return std::string(trim_unicode(head.substr(after, end - after)));
}

// The first four digit runs of content; false when fewer exist or one overflows u32.
bool read_numbers(std::string_view content, std::array<std::uint32_t, 4>& out) {
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < content.size() && taken < 4) {
    if (content[i] < '0' || content[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < content.size() && content[i] >= '0' && content[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(content[i] - '0');
      if (value > 0xFFFFFFFFull) {
        overflow = true;
        value = 0xFFFFFFFFull + 1;  // stays above the limit without wrapping
      }
      ++i;
    }
    if (overflow) return false;
    out[taken++] = static_cast<std::uint32_t>(value);
  }
  return taken == 4;
}

}  // namespace

std::vector<GroundingBox> parse_grounding_output(std::string_view text) {
  std::vector<GroundingBox> boxes;
  std::string_view rest = text;
  while (true) {
    const std::size_t start = rest.find(kBoxStart);
    if (start == std::string_view::npos) return boxes;
    const std::string_view head = rest.substr(0, start);
    const std::size_t content_at = start + kBoxStart.size();
    const std::size_t end = rest.find(kBoxEnd, content_at);
    if (end == std::string_view::npos) return boxes;
    const std::string_view content = rest.substr(content_at, end - content_at);
    GroundingBox box;
    if (!content.empty() && read_numbers(content, box.bbox)) {
      box.label = label_of(head);
      boxes.push_back(std::move(box));
    }
    rest = rest.substr(end + kBoxEnd.size());
  }
}

}  // namespace kiv::inference
