// Record descriptions of the mail, calendar and Messages argument records.
#include "kiv/integrations/records.hpp"

#include <cctype>

#include "kiv/json/record.hpp"

namespace kiv::integrations {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads `n` digits at s[i]; false when they are not all there.
bool digits(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!digit(s[i + k])) return false;
  return true;
}

[[noreturn]] void bad(std::string_view s, std::size_t i) {
  throw kiv::json::Error(i >= s.size() ? "premature end of input" : "input contains invalid characters");
}

void read_time(kiv::json::Reader& r, kiv::json::Timestamp& t) {
  const std::string text = r.read_string("a string");
  try {
    t = parse_date_time(text);
  } catch (const kiv::json::Error& e) {
    r.fail(e.message());
  }
}
void write_time(kiv::json::Writer& w, const kiv::json::Timestamp& t) { w.string(kiv::json::format_rfc3339(t)); }

void read_optional_time(kiv::json::Reader& r, std::optional<kiv::json::Timestamp>& t) {
  if (r.read_null()) {
    t.reset();
    return;
  }
  read_time(r, t.emplace());
}
void write_optional_time(kiv::json::Writer& w, const std::optional<kiv::json::Timestamp>& t) {
  if (t) write_time(w, *t);
  else w.null_value();
}

}  // namespace

kiv::json::Timestamp parse_date_time(std::string_view s) {
  // Date and time: "YYYY-MM-DD" then "T", "t" or one space, then "HH:MM:SS".
  if (!digits(s, 0, 4)) bad(s, s.size() < 4 ? s.size() : 0);
  if (s.size() < 19) bad(s, s.size());
  if (s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) bad(s, 4);
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') bad(s, 10);
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) bad(s, 11);
  std::string norm(s.substr(0, 10));
  norm += 'T';
  norm += s.substr(11, 8);
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == first) bad(s, i);
    norm += '.';
    norm += s.substr(first, std::min<std::size_t>(i - first, 9));
  }
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size()) bad(s, i);
  if (s[i] == 'Z' || s[i] == 'z') {
    norm += 'Z';
    ++i;
  } else if (s.size() - i >= 3 && std::tolower(static_cast<unsigned char>(s[i])) == 'u' &&
             std::tolower(static_cast<unsigned char>(s[i + 1])) == 't' &&
             std::tolower(static_cast<unsigned char>(s[i + 2])) == 'c') {
    norm += 'Z';
    i += 3;
  } else if (s[i] == '+' || s[i] == '-') {
    const char sign = s[i++];
    if (!digits(s, i, 2)) bad(s, i);
    const std::string_view hours = s.substr(i, 2);
    i += 2;
    if (i < s.size() && s[i] == ':') ++i;
    if (!digits(s, i, 2)) bad(s, i);
    const std::string_view minutes = s.substr(i, 2);
    i += 2;
    if (hours >= "24" || minutes >= "60") throw kiv::json::Error("input is out of range");
    norm += sign;
    norm += hours;
    norm += ':';
    norm += minutes;
  } else {
    bad(s, i);
  }
  if (i != s.size()) throw kiv::json::Error("trailing input");
  return kiv::json::parse_rfc3339(norm);
}

namespace mail {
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
KIV_JSON_DEFINE(EventCreateInput, "EventCreateInput",
                field("calendar_id", &EventCreateInput::calendar_id),
                field("title", &EventCreateInput::title),
                field("start", &EventCreateInput::start).with(&read_time, &write_time),
                field("end", &EventCreateInput::end).with(&read_time, &write_time),
                field("all_day", &EventCreateInput::all_day).or_default(),
                field("notes", &EventCreateInput::notes).or_default(),
                field("location", &EventCreateInput::location).or_default(),
                field("url", &EventCreateInput::url).or_default());

KIV_JSON_DEFINE(EventUpdateInput, "EventUpdateInput",
                field("event_id", &EventUpdateInput::event_id),
                field("title", &EventUpdateInput::title).or_default(),
                field("start", &EventUpdateInput::start).or_default().with(&read_optional_time, &write_optional_time),
                field("end", &EventUpdateInput::end).or_default().with(&read_optional_time, &write_optional_time),
                field("all_day", &EventUpdateInput::all_day).or_default(),
                field("notes", &EventUpdateInput::notes).or_default(),
                field("location", &EventUpdateInput::location).or_default(),
                field("url", &EventUpdateInput::url).or_default());
}  // namespace calendar

namespace messages {
KIV_JSON_DEFINE(SendRequest, "SendRequest",
                field("recipient", &SendRequest::recipient),
                field("body", &SendRequest::body),
                field("service_id", &SendRequest::service_id));
}  // namespace messages

}  // namespace kiv::integrations
