#pragma once
// The text arguments that a body converts itself, after every argument has been extracted:
// date-time texts (RFC 3339: a date, "T", "t" or one blank, a time with an optional fraction,
// and "Z" or a numeric offset hh:mm; kept as a UTC instant) and day texts ("%Y-%m-%d"). A text
// that does not parse raises ValueError "parse {role}: {the parser's message}" ("parse start:
// premature end of input"). Convert the start before the end.
#include <string>
#include <string_view>

#include "kiv/integrations/health/records.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::ffi_python::body {

kiv::json::Timestamp date_time_argument(std::string_view role, const std::string& text);
kiv::integrations::CalendarDate day_argument(std::string_view role, const std::string& text);

}  // namespace kiv::ffi_python::body
