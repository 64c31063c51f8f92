// ClassifyRequest: the parameters of the inference tool "classify" (one text,
// its candidate labels, an optional model). Read from a JSON object, or from
// an array of all three fields (the model may be null there but not left off).
// Read only. A plain value; safe to share read-only between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::inference {

struct ClassifyRequest {
  std::string text;
  std::vector<std::string> labels;
  std::optional<std::string> model;
  bool operator==(const ClassifyRequest&) const = default;
};
KIV_JSON_DECLARE(ClassifyRequest);

}  // namespace kiv::inference
