// The events of the `claude` stream-json output: one JSON object per line of the tool's standard
// output, read by `parse_stream_line` into a `StreamEvent`.
//
// The tag is the member "type" and may stand anywhere in the object (members are buffered until
// it is known). An array whose first element is the tag and whose further elements are the
// payload's members in declaration order is read too (not for the system and result events,
// which keep every member they do not name in `extra`). Any other tag, including a known one in
// another letter case, is `OtherEvent`, its members read for syntax only.
//
// The records are only read, never written: the format belongs to the outside tool. An event owns
// all of its data; plain values, safe to move between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents {

struct SystemEventData {
  std::string subtype;
  std::string session_id;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::vector<std::string> tools;
  std::optional<std::string> permission_mode;
  std::optional<std::string> claude_code_version;
  std::map<std::string, kiv::json::Value> extra;  // every other member but "type", by name

  bool operator==(const SystemEventData&) const = default;
};

struct AssistantEventData {
  kiv::json::Value message;
  std::string session_id;
  std::string uuid;
  std::optional<std::string> parent_tool_use_id;

  bool operator==(const AssistantEventData&) const = default;
};

struct UserEventData {
  kiv::json::Value message;
  std::string session_id;
  std::string uuid;

  bool operator==(const UserEventData&) const = default;
};

struct ResultEventData {
  std::string subtype;
  bool is_error = false;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> duration_api_ms;
  std::optional<std::uint32_t> num_turns;
  std::optional<std::string> result;
  std::string session_id;
  std::optional<double> total_cost_usd;
  std::optional<std::string> stop_reason;
  std::optional<std::string> terminal_reason;
  kiv::json::Value usage;        // null when absent
  kiv::json::Value model_usage;  // null when absent
  std::map<std::string, kiv::json::Value> extra;

  bool operator==(const ResultEventData&) const = default;
};

struct RateLimitEventData {
  kiv::json::Value rate_limit_info;
  std::string session_id;
  std::string uuid;

  bool operator==(const RateLimitEventData&) const = default;
};

// Any tag but the five above; carries nothing.
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};

// Alternatives in tag order: "system", "assistant", "user", "result", "rate_limit_event", other.
using StreamEvent = std::variant<SystemEventData, AssistantEventData, UserEventData, ResultEventData,
                                 RateLimitEventData, OtherEvent>;

KIV_JSON_DECLARE(SystemEventData);
KIV_JSON_DECLARE(AssistantEventData);
KIV_JSON_DECLARE(UserEventData);
KIV_JSON_DECLARE(ResultEventData);
KIV_JSON_DECLARE(RateLimitEventData);
KIV_JSON_DECLARE(OtherEvent);
KIV_JSON_DECLARE(StreamEvent);

// What one line gave: nothing (a blank line), an event, or the reader's error. Errors about the
// JSON text or the tag end with " at line 1 column C"; errors about a payload's members have no
// position.
struct StreamLine {
  std::optional<StreamEvent> event;
  std::optional<kiv::json::Error> error;

  bool blank() const noexcept { return !event && !error; }
};

// Reads one line of stream-json output (its line ending, if passed, is trimmed with the rest of
// the Unicode white space at both ends). Pure; callable from any thread.
StreamLine parse_stream_line(std::string_view line);

}  // namespace kiv::external_agents
