// Grounding output: the labelled boxes that a vision-language model marks in
// its reply with "<|object_ref_start|>label<|object_ref_end|>" followed by
// "<|box_start|>coordinates<|box_end|>".
//
// `parse_grounding_output` takes the reply text and returns the boxes in order
// of appearance; it never fails. A label is the last object reference between
// the previous box and this one (trimmed of Unicode whitespace), else empty.
// A box holds the first four runs of ASCII digits of its content (anything else
// separates runs; "-" and "." too), each an unsigned 32-bit number; a box with
// fewer runs or a larger number is dropped; an unfinished box ends the parse.
// Coordinates are returned as written, not scaled. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::inference {

struct GroundingBox {
  std::string label;
  std::optional<float> confidence;  // never set by the parser
  std::array<std::uint32_t, 4> bbox{};

  bool operator==(const GroundingBox&) const = default;
};

std::vector<GroundingBox> parse_grounding_output(std::string_view text);

}  // namespace kiv::inference
