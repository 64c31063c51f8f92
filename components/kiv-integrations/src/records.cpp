// Record descriptions of the mail, calendar and Messages argument records.
#include "kiv/integrations/records.hpp"

#include "kiv/json/record.hpp"

namespace kiv::integrations {

namespace mail {
// Binds JSON keys to the members of the argument records for mail, calendar and Messages, so that
// the JSON core can map between text and struct. Each key is spelled like its member. Dates go
// through the reader and writer pairs of the date-time kind, and or_default marks the members that
// a caller may leave out.
KIV_JSON_DEFINE(SendRequest, "SendRequest",
                field("account_id", &SendRequest::account_id),
                field("to", &SendRequest::to),
                field("cc", &SendRequest::cc).or_default(),
                field("bcc", &SendRequest::bcc).or_default(),
                field("subject", &SendRequest::subject),
                field("body", &SendRequest::body),
                field("draft_only", &SendRequest::draft_only).or_default());
}  // namespace mail

namespace calendar {
// Both times use the non-optional pair, so a null start or end is refused as a wrong type, just as
// a number would be.
KIV_JSON_DEFINE(EventCreateInput, "EventCreateInput",
                field("calendar_id", &EventCreateInput::calendar_id),
                field("title", &EventCreateInput::title),
                field("start", &EventCreateInput::start).with(&read_date_time, &write_date_time),
                field("end", &EventCreateInput::end).with(&read_date_time, &write_date_time),
                field("all_day", &EventCreateInput::all_day).or_default(),
                field("notes", &EventCreateInput::notes).or_default(),
                field("location", &EventCreateInput::location).or_default(),
                field("url", &EventCreateInput::url).or_default());

// Only event_id lacks or_default. The optional pair maps a JSON null to an empty time and an empty
// time back to null, so start and end can be given singly.
KIV_JSON_DEFINE(EventUpdateInput, "EventUpdateInput",
                field("event_id", &EventUpdateInput::event_id),
                field("title", &EventUpdateInput::title).or_default(),
                field("start", &EventUpdateInput::start).or_default().with(&read_optional_date_time, &write_optional_date_time),
                field("end", &EventUpdateInput::end).or_default().with(&read_optional_date_time, &write_optional_date_time),
                field("all_day", &EventUpdateInput::all_day).or_default(),
                field("notes", &EventUpdateInput::notes).or_default(),
                field("location", &EventUpdateInput::location).or_default(),
                field("url", &EventUpdateInput::url).or_default());
}  // namespace calendar

namespace messages {
// Shares its C++ name and its message name with the mail record; the namespace separates the
// types, but the quoted name alone does not tell them apart.
KIV_JSON_DEFINE(SendRequest, "SendRequest",
                field("recipient", &SendRequest::recipient),
                field("body", &SendRequest::body),
                field("service_id", &SendRequest::service_id));
}  // namespace messages

}  // namespace kiv::integrations
