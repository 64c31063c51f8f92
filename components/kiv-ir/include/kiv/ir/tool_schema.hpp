// Tool schema records: ToolSchema (a registered tool's name, description,
// parameter JSON Schema, result description and hints) and ToolRateLimit, with
// their JSON codecs.
//
// Records are plain values that own their members; distinct records may be
// used from different threads.
//
// JSON (kiv::json::read / from_value; writing is available too):
// - `name` is required; every other ToolSchema member has a default
//   (`parameters` {} when absent, while an explicit null stays null);
// - a ToolRateLimit needs both `max_calls` and `interval_secs`, and is refused
//   when it could never grant a call at a finite pace: `max_calls` 0, or an
//   `interval_secs` that is not positive or that makes max_calls /
//   interval_secs infinite. The message reads
//   "invalid value: max_calls 0, expected at least 1 call per interval" or
//   "invalid value: interval_secs X, expected a positive interval with a finite refill rate";
// - unknown members are skipped, duplicates fail, and both records also read
//   from a JSON array of their members in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ir {

// Cap on the rate of calls of one tool: `max_calls` per `interval_secs`.
struct ToolRateLimit {
  std::uint32_t max_calls = 0;
  double interval_secs = 0.0;

  bool operator==(const ToolRateLimit&) const = default;
};

struct ToolSchema {
  std::string name;                                     // required
  std::string description;
  kiv::json::Value parameters = kiv::json::Value::object();  // JSON Schema of an action's parameters
  std::optional<kiv::json::Value> returns;              // JSON null reads as none
  bool idempotent = false;
  std::optional<std::uint64_t> cache_ttl_secs;
  std::optional<ToolRateLimit> rate_limit;

  bool operator==(const ToolSchema&) const = default;
};

// ToolRateLimit has a hand-written codec (the record codec plus its range
// check); ToolSchema uses the record description.
void kiv_json_read(kiv::json::Reader& reader, ToolRateLimit& value);
void kiv_json_write(kiv::json::Writer& writer, const ToolRateLimit& value);
KIV_JSON_DECLARE(ToolSchema);

// The schema of a tool known by name alone: every other member at its default.
ToolSchema tool_schema_named(std::string name);

}  // namespace kiv::ir
