// Codec of the classification entries and the classify reply.
#include "tasks/classify/classification.hpp"

#include "kiv/json/record.hpp"

namespace kiv::inference {

// The quoted names are the JSON keys, so changing one changes the reply, while renaming a C++
// member does not.
KIV_JSON_DEFINE(Classification, "Classification",
                field("label", &Classification::label),
                field("score", &Classification::score));

kiv::json::Value classifications_to_value(const std::vector<Classification>& entries) {
  return kiv::json::to_value(entries);
}

kiv::json::Value classify_reply(const std::vector<Classification>& entries) {
  kiv::json::Value reply = kiv::json::Value::object();
  // Set without a condition, so the key is present even when there are no entries.
  reply.set("classifications", classifications_to_value(entries));
  return reply;
}

}  // namespace kiv::inference
