// Descriptions of the calendar and contacts records.
#include "kiv/integrations/records/calendar_records.hpp"

#include "kiv/integrations/records/date_time.hpp"
#include "kiv/json/record.hpp"

namespace kiv::integrations {

// Describes the calendar and contacts records as JSON keys bound to members, from attendees and
// events up to the result of changing an event. An event nests its attendees and a mutation result
// nests an event, so these descriptions work together when one is read or written. Event times
// pass through the shared date-time reader and writer, which keeps their accepted spellings the
// same as in the argument records.
KIV_JSON_DEFINE(Attendee, "Attendee",
                field("name", &Attendee::name).or_default().skip_if_none(),
                field("email", &Attendee::email).or_default().skip_if_none(),
                field("status", &Attendee::status).or_default().skip_if_none(),
                field("role", &Attendee::role).or_default().skip_if_none(),
                field("is_current_user", &Attendee::is_current_user).or_default());

// The message name is "Event", not the C++ name, so error texts built from it differ from the
// type. start and end must be strings holding a full date-time, even when all_day is set, since
// their reader refuses null.
KIV_JSON_DEFINE(CalendarEvent, "Event",
                field("id", &CalendarEvent::id),
                field("calendar_id", &CalendarEvent::calendar_id),
                field("title", &CalendarEvent::title),
                field("start", &CalendarEvent::start).with(&read_date_time, &write_date_time),
                field("end", &CalendarEvent::end).with(&read_date_time, &write_date_time),
                field("all_day", &CalendarEvent::all_day).or_default(),
                field("location", &CalendarEvent::location),
                field("notes", &CalendarEvent::notes),
                field("attendees", &CalendarEvent::attendees).or_default(),
                field("status", &CalendarEvent::status).or_default().skip_if_none());

KIV_JSON_DEFINE(Calendar, "Calendar",
                field("id", &Calendar::id),
                field("title", &Calendar::title),
                field("source", &Calendar::source),
                field("color", &Calendar::color),
                field("writable", &Calendar::writable));

// Only ok lacks or_default; event and reason may be left out of the input.
KIV_JSON_DEFINE(EventMutationResult, "EventMutationResult",
                field("ok", &EventMutationResult::ok),
                field("event", &EventMutationResult::event).or_default(),
                field("reason", &EventMutationResult::reason).or_default());

KIV_JSON_DEFINE(AuthStatus, "AuthStatus",
                field("status", &AuthStatus::status));

KIV_JSON_DEFINE(Container, "Container",
                field("id", &Container::id),
                field("name", &Container::name),
                field("source", &Container::source));

// The two lists carry or_default, while container_id and organization do not.
KIV_JSON_DEFINE(Contact, "Contact",
                field("id", &Contact::id),
                field("container_id", &Contact::container_id),
                field("display_name", &Contact::display_name),
                field("emails", &Contact::emails).or_default(),
                field("phone_numbers", &Contact::phone_numbers).or_default(),
                field("organization", &Contact::organization));

}  // namespace kiv::integrations
