// StateChange — the record of one state-store write, and its JSON-lines form.
//
// The store builds one record per write (a revert that removes a key
// included), keeps a copy in its in-memory journal, returns one to the writer
// and, when a journal file is attached, appends it to the file as one line of
// compact JSON:
//   {"key":"k","old_value":null,"new_value":{"a":1},"action_id":"a1",
//    "timestamp":"2025-01-01T00:00:00.250Z","version":1}
// "old_value" / "new_value" are null when absent; "ttl_secs" and "version" are
// left out when absent; the timestamp is RFC 3339 UTC with 0, 3, 6 or 9
// fraction digits (as few as represent it exactly).
//
// A plain value type; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::state {

struct StateChange {
  std::string key;                             // full key, tenant prefix included
  std::optional<kiv::json::Value> old_value;   // none when the key had no value
  std::optional<kiv::json::Value> new_value;   // none only when a revert removed the key
  std::string action_id;                       // the writer's action
  kiv::json::Timestamp timestamp{};            // when the record was built (UTC)
  std::optional<std::uint64_t> ttl_secs;       // never set by the store
  std::optional<std::uint64_t> version;        // the key's version after the write

  bool operator==(const StateChange&) const = default;
};

KIV_JSON_DECLARE(StateChange);

}  // namespace kiv::state
