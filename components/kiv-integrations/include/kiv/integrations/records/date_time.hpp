// Date-time texts of the platform records: an RFC 3339 date-time with its offset, kept as a
// UTC instant (the offset itself is not kept).
//
// Accepted: "YYYY-MM-DD", then "T", "t" or one blank, then "HH:MM:SS" with an optional
// fraction (digits past the ninth are ignored), then optional blanks and the offset: "Z" or
// "z", "UTC" in any letter case, or a sign ("+", "-" or the minus sign U+2212), two hour
// digits, a colon or blanks or nothing, and two minute digits. Only blanks may follow.
// Offsets of 24 hours or more are refused. Failures are kiv::json::Error without a position,
// with the texts "input contains invalid characters", "premature end of input",
// "trailing input" and "input is out of range".
//
// Two renderings, never failing: for Python (UTC with "Z") and for the calendar helper's
// range arguments (UTC with "+00:00"); both with no fraction on a whole second, else 3, 6
// or 9 digits, the fewest that hold it exactly.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::integrations {

kiv::json::Timestamp parse_date_time(std::string_view text);

// "2024-05-01T09:00:00.500Z"
std::string date_time_text(kiv::json::Timestamp t);
// "2024-05-01T09:00:00.500+00:00"
std::string helper_range_text(kiv::json::Timestamp t);

// Member codecs of the date-time kind (for record descriptions): read a JSON string and
// parse it (anything else: invalid type, expected "an RFC 3339 formatted date and time
// string"; a bad text: the parse error at the string); written as date_time_text.
void read_date_time(kiv::json::Reader& r, kiv::json::Timestamp& t);
void write_date_time(kiv::json::Writer& w, const kiv::json::Timestamp& t);
void read_optional_date_time(kiv::json::Reader& r, std::optional<kiv::json::Timestamp>& t);
void write_optional_date_time(kiv::json::Writer& w, const std::optional<kiv::json::Timestamp>& t);

}  // namespace kiv::integrations
