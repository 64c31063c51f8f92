// The grounding token grammar of model replies.
#include "kiv/inference/tasks/grounding/grounding.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kBoxStart = "<|box_start|>";
constexpr std::string_view kBoxEnd = "<|box_end|>";
constexpr std::string_view kRefStart = "<|object_ref_start|>";
constexpr std::string_view kRefEnd = "<|object_ref_end|>";

std::string label_of(std::string_view head) {
  const std::size_t ref = head.rfind(kRefStart);
  if (ref == std::string_view::npos) return {};
  const std::size_t after = ref + kRefStart.size();
  const std::size_t end = head.find(kRefEnd, after);
  if (end == std::string_view::npos) return {};
  return std::string(base::utf8::trim_white_space(head.substr(after, end - after)));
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
