// Number and string text forms shared by the writer, the display form and the
// reader's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/json/value.hpp"

namespace kiv::json::detail {

// JSON text of a number value (integer in decimal, float by append_double).
void append_number(std::string& out, const Value& v);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// A float as messages show it: plain decimal without exponent, always with a
// decimal point ("1.0", "0.0000001", "10000000000000000.0").
void append_float_plain(std::string& out, double d);

// A text in double quotes with debug escapes: \" \\ \n \r \t \0, other control
// and non-printable characters as \u{hex}.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace kiv::json::detail
