// Classification results: one label with its score, and the reply object of a
// classify request ({"classifications": [...]}) built from them.
//
// A Classification is written as {"label": ..., "score": ...}, both members
// always present; a score that is NaN or infinite is written as null. Entries
// keep their order, duplicates included. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

struct Classification {
  std::string label;
  double score = 0.0;

  bool operator==(const Classification&) const = default;
};

KIV_JSON_DECLARE(Classification);

// The JSON array of the entries, one object per entry, in order.
kiv::json::Value classifications_to_value(const std::vector<Classification>& entries);
// The reply of a classify request: an object whose only member is
// "classifications", holding classifications_to_value(entries).
kiv::json::Value classify_reply(const std::vector<Classification>& entries);

}  // namespace kiv::inference
