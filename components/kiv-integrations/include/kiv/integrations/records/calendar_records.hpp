// The records that the calendar and contacts helpers print: events with their attendees,
// calendars, the answer of an event change, the calendar authorization state, contact
// containers and contacts.
//
// Read and written by the rules of app_records.hpp. Date-times are the texts of
// date_time.hpp (anything but a JSON string: invalid type, expected "an RFC 3339 formatted
// date and time string"), written in UTC with "Z". The written form holds every field, an
// empty optional as null, except that an `Attendee` leaves out its four texts when they are
// empty and a `CalendarEvent` leaves out an empty `status`. `AuthStatus` is only read.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::integrations {

// One participant of an event; every field may be absent, and its array form may stop
// anywhere.
struct Attendee {
  std::optional<std::string> name;
  std::optional<std::string> email;   // without its "mailto:" prefix
  std::optional<std::string> status;  // "accepted", "declined", ..., "unknown"
  std::optional<std::string> role;    // "required", "optional", "chair", "non_participant", "unknown"
  bool is_current_user = false;
  bool operator==(const Attendee&) const = default;
};
KIV_JSON_DECLARE(Attendee);

// One event occurrence (named "Event" in reading errors). In the array form `location`
// and `notes` must be present (null allowed).
struct CalendarEvent {
  std::string id;
  std::string calendar_id;
  std::string title;
  kiv::json::Timestamp start;
  kiv::json::Timestamp end;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::vector<Attendee> attendees;
  std::optional<std::string> status;  // "confirmed", "tentative", "canceled" or "none"
  bool operator==(const CalendarEvent&) const = default;
};
KIV_JSON_DECLARE(CalendarEvent);

// One event calendar.
struct Calendar {
  std::string id;
  std::string title;
  std::optional<std::string> source;
  std::optional<std::string> color;  // "#RRGGBB"
  bool writable = false;
  bool operator==(const Calendar&) const = default;
};
KIV_JSON_DECLARE(Calendar);

// The answer of an event create, update or delete (read without an envelope).
struct EventMutationResult {
  bool ok = false;
  std::optional<CalendarEvent> event;  // as saved after a create or update
  std::optional<std::string> reason;   // why the change failed; may be absent on failure too
  bool operator==(const EventMutationResult&) const = default;
};
KIV_JSON_DECLARE(EventMutationResult);

// The calendar authorization state; any text is accepted.
struct AuthStatus {
  std::string status;
  bool operator==(const AuthStatus&) const = default;
};
KIV_JSON_DECLARE(AuthStatus);

// One contacts container.
struct Container {
  std::string id;
  std::string name;
  std::optional<std::string> source;
  bool operator==(const Container&) const = default;
};
KIV_JSON_DECLARE(Container);

// One unified contact. Its array form needs all six values.
struct Contact {
  std::string id;
  std::optional<std::string> container_id;
  std::string display_name;
  std::vector<std::string> emails;
  std::vector<std::string> phone_numbers;
  std::optional<std::string> organization;
  bool operator==(const Contact&) const = default;
};
KIV_JSON_DECLARE(Contact);

}  // namespace kiv::integrations
