// kiv::json timestamps — RFC 3339 text of instants.
//
// A Timestamp is a UTC instant with nanosecond resolution
// (std::chrono::system_clock::time_point on this platform), so it spans the
// years 1677 to 2262; text outside that span is "input is out of range".
// Reading accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (also 't'/'z' and a
// space instead of 'T'), any offset, and converts it to UTC. Writing is always UTC.
// The Codec<Timestamp> reads a JSON string this way and writes format_rfc3339(t)
// (the "Z" form with automatic fraction digits).
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/json/codec.hpp"

namespace kiv::json {

using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class FractionDigits : std::uint8_t {
  automatic,  // none when zero, else 3, 6 or 9: as few as represent it exactly
  none,       // seconds only (truncated)
  millis,     // always 3 digits (truncated)
  micros,     // always 6 digits (truncated)
  nanos,      // always 9 digits
};

// "2024-05-01T12:30:00.250Z"
std::string format_rfc3339(Timestamp t, FractionDigits digits = FractionDigits::automatic);
// The same instant with "+00:00" instead of "Z": "2024-05-01T12:30:00.250+00:00"
std::string format_rfc3339_offset(Timestamp t, FractionDigits digits = FractionDigits::automatic);
void append_rfc3339(std::string& out, Timestamp t, FractionDigits digits = FractionDigits::automatic,
                    bool use_z = true);

// Parses RFC 3339 text; throws Error (no position) with one of the messages
// "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
Timestamp parse_rfc3339(std::string_view text);
// Non-throwing form: false when the text is not a valid timestamp.
bool try_parse_rfc3339(std::string_view text, Timestamp& out) noexcept;

// The current time at nanosecond resolution.
Timestamp now();

template <>
struct Codec<Timestamp> {
  static void read(Reader& r, Timestamp& v);
  static void write(Writer& w, const Timestamp& v);
};

}  // namespace kiv::json
