// Codecs of the tool schema records.
#include "kiv/ir/tool_schema.hpp"

#include <cmath>
#include <utility>

#include "kiv/json/record.hpp"

namespace kiv::ir {

namespace {

// The members of a ToolRateLimit as the record codec reads them, before the
// range check that ToolRateLimit's own codec adds.
struct RateLimitFields {
  std::uint32_t max_calls = 0;
  double interval_secs = 0.0;
};
KIV_JSON_DECLARE(RateLimitFields);
KIV_JSON_DEFINE(RateLimitFields, "ToolRateLimit",
                field("max_calls", &RateLimitFields::max_calls),
                field("interval_secs", &RateLimitFields::interval_secs));

}  // namespace

// A token bucket refills at max_calls / interval_secs tokens per second; a
// limit that gives no positive finite refill rate would make callers wait
// forever (or for a negative or undefined time), so it is refused here.
void kiv_json_read(kiv::json::Reader& reader, ToolRateLimit& value) {
  RateLimitFields fields;
  kiv::json::read_into(reader, fields);
  if (fields.max_calls == 0) {
    reader.fail_invalid_value("max_calls 0", "at least 1 call per interval");
  }
  const double rate = static_cast<double>(fields.max_calls) / fields.interval_secs;
  if (!std::isfinite(fields.interval_secs) || !(fields.interval_secs > 0.0) || !std::isfinite(rate) ||
      !(rate > 0.0)) {
    reader.fail_invalid_value("interval_secs " + kiv::json::format_double(fields.interval_secs),
                              "a positive interval with a finite refill rate");
  }
  value.max_calls = fields.max_calls;
  value.interval_secs = fields.interval_secs;
}

void kiv_json_write(kiv::json::Writer& writer, const ToolRateLimit& value) {
  kiv::json::write_to(writer, RateLimitFields{value.max_calls, value.interval_secs});
}

KIV_JSON_DEFINE(ToolSchema, "ToolSchema",
                field("name", &ToolSchema::name),
                field("description", &ToolSchema::description).or_default(),
                field("parameters", &ToolSchema::parameters).default_fn([] { return kiv::json::Value::object(); }),
                field("returns", &ToolSchema::returns).or_default(),
                field("idempotent", &ToolSchema::idempotent).or_default(),
                field("cache_ttl_secs", &ToolSchema::cache_ttl_secs).or_default(),
                field("rate_limit", &ToolSchema::rate_limit).or_default());

ToolSchema tool_schema_named(std::string name) {
  ToolSchema schema;
  schema.name = std::move(name);
  return schema;
}

}  // namespace kiv::ir
