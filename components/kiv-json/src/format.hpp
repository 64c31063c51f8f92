// Number and string text forms shared by the writer, the display form and the
// reader's messages; the string scan shared by the reader and the writer.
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

// Strings eight bytes at a time: w holds eight bytes of a string.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;  // the bytes' top bits

// Any byte of w equal to '"', '\\' or below 0x20 (one a JSON string cannot hold as it is).
inline bool special_in_word(std::uint64_t w) {
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  std::uint64_t t = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
  return (t & kHigh) != 0;
}

}  // namespace kiv::json::detail
