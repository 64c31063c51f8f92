// EmbedRequest: the parameters of the inference tool "embed" (texts to embed,
// optional model and query instruction, whether the texts are queries). Read
// from a JSON object or an array whose first element (the texts) is required.
// Read only. A plain value; safe to share read-only between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::inference {

struct EmbedRequest {
  std::vector<std::string> texts;
  std::optional<std::string> model;
  std::optional<std::string> instruction;
  bool is_query = false;
  bool operator==(const EmbedRequest&) const = default;
};
KIV_JSON_DECLARE(EmbedRequest);

}  // namespace kiv::inference
