// Argument records of the mail, calendar and Messages integrations:
//   mail::SendRequest        one mail to send (or save as a draft)
//   calendar::EventCreateInput / EventUpdateInput  one event to create / change
//   messages::SendRequest    one message to send through Messages
//
// Read from one JSON text: an object (exact names, any order, unknown members
// ignored, a member given twice refused, null only for "or null" members) or an
// array of the members in order; a member past the array's end takes its
// default or counts as not given when it has one, else the array fails with
// "invalid length {position}, expected struct ... with N elements". Errors end
// with " at line L column C".
//
// Written (for the scripts and helper programs that perform the actions) as
// compact JSON with every member in order, members not given as null,
// date-times in UTC ("2024-05-01T08:00:00Z").
//
// Date-times are the date-time texts of records/date_time.hpp.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/integrations/records/date_time.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::integrations {

namespace mail {

struct SendRequest {
  std::string account_id;  // empty: the mail application's default account
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool draft_only = false;
  bool operator==(const SendRequest&) const = default;
};
KIV_JSON_DECLARE(SendRequest);

}  // namespace mail

namespace calendar {

struct EventCreateInput {
  std::string calendar_id;
  std::string title;
  kiv::json::Timestamp start;
  kiv::json::Timestamp end;
  bool all_day = false;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
  bool operator==(const EventCreateInput&) const = default;
};
KIV_JSON_DECLARE(EventCreateInput);

// Members not given leave that property of the event unchanged.
struct EventUpdateInput {
  std::string event_id;
  std::optional<std::string> title;
  std::optional<kiv::json::Timestamp> start;
  std::optional<kiv::json::Timestamp> end;
  std::optional<bool> all_day;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  std::optional<std::string> url;
  bool operator==(const EventUpdateInput&) const = default;
};
KIV_JSON_DECLARE(EventUpdateInput);

}  // namespace calendar

namespace messages {

// In the array form all three positions are required (`service_id` may be null).
struct SendRequest {
  std::string recipient;
  std::string body;
  std::optional<std::string> service_id;
  bool operator==(const SendRequest&) const = default;
};
KIV_JSON_DECLARE(SendRequest);

}  // namespace messages

}  // namespace kiv::integrations
