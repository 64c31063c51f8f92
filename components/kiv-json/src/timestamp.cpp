/*
 * Converts between nanosecond instants and RFC 3339 text. Formatting splits an instant into days
 * and seconds of the day, turns the days into a calendar date and writes fixed-width fields into a
 * caller's buffer. Parsing walks the text once with a single index, checks the ranges, and turns
 * the date back into days before subtracting the zone offset. The parser reports failure as a
 * message pointer, and the public wrappers turn that into an exception, a bool or a reader error.
 * The JSON codec reads and writes the same text as a quoted string.
 */
#include "kiv/json/timestamp.hpp"

#include <cstdint>
#include <cstring>

namespace kiv::json {

namespace {

using std::int64_t;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the year before.
  y -= m <= 2;
  // The 399 makes the division round down for negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: March 1 gives (0 + 2) / 5 + 0 = 0 and January 1 gives
  // (153 * 10 + 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year cycle has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, using the same March-based years and 400-year cycles.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take the leap days out before dividing by 365. The last term matters on the
  // final day of a cycle: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table directly.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : dim[m - 1];
}

// v must be below 100, or the first character is no longer a digit. Returns the position after the
// two digits.
char* put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

// The longest text: "YYYY-MM-DDTHH:MM:SS.fffffffff+00:00".
constexpr std::size_t kMaxTextBytes = 35;

// Writes the RFC 3339 text of t to out (room for kMaxTextBytes); returns its end.
char* put_rfc3339(char* out, Timestamp t, FractionDigits digits, bool use_z) {
  const int64_t ns_total = t.time_since_epoch().count();
  int64_t secs = ns_total / 1000000000;
  int64_t nanos = ns_total % 1000000000;
  // Division truncates toward zero, so instants before 1970 need a borrow to keep the fraction
  // positive. For -1 ns, nanos becomes 999999999 and secs -1; the same step on the days below then
  // gives 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Four digits are all the format has, and the clamp keeps both halves within the range of put2.
  const auto yy = static_cast<unsigned>(y < 0 ? 0 : (y > 9999 ? 9999 : y));
  out = put2(out, yy / 100);
  out = put2(out, yy % 100);
  *out++ = '-';
  out = put2(out, m);
  *out++ = '-';
  out = put2(out, d);
  *out++ = 'T';
  out = put2(out, static_cast<unsigned>(sod / 3600));
  *out++ = ':';
  out = put2(out, static_cast<unsigned>(sod / 60 % 60));
  *out++ = ':';
  out = put2(out, static_cast<unsigned>(sod % 60));
  int n = 0;
  switch (digits) {
    case FractionDigits::automatic:
      // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 ns takes 3, 1000
      // ns takes 6 and 1500 ns takes 9.
      n = nanos == 0 ? 0 : (nanos % 1000000 == 0 ? 3 : (nanos % 1000 == 0 ? 6 : 9));
      break;
    case FractionDigits::none:
      n = 0;
      break;
    case FractionDigits::millis:
      n = 3;
      break;
    case FractionDigits::micros:
      n = 6;
      break;
    case FractionDigits::nanos:
      n = 9;
      break;
  }
  if (n > 0) {
    *out++ = '.';
    auto f = static_cast<unsigned>(nanos);
    // Digits come out lowest first, so the loop runs over all nine and stores just those at
    // positions below n. The rest are cut off, not rounded: 1999999 ns in millis gives "001".
    for (int k = 8; k >= 0; --k) {
      if (k < n) out[k] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    out += n;
  }
  if (use_z) {
    *out++ = 'Z';
  } else {
    std::memcpy(out, "+00:00", 6);
    out += 6;
  }
  return out;
}

// Parses; answers nullptr on success or the message.
const char* parse(std::string_view s, Timestamp& out) {
  std::size_t i = 0;
  // Reads exactly n digits and moves i past them. Running out of text and meeting a wrong
  // character have different messages, and the chains below stop at the first one.
  auto digits = [&](int n, unsigned& v) -> const char* {
    v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size()) return "premature end of input";
      char c = s[i];
      if (c < '0' || c > '9') return "input contains invalid characters";
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return nullptr;
  };
  auto expect = [&](char c) -> const char* {
    if (i >= s.size()) return "premature end of input";
    if (s[i] != c) return "input contains invalid characters";
    ++i;
    return nullptr;
  };
  unsigned year, month, day, hour, minute, second;
  const char* e;
  if ((e = digits(4, year)) || (e = expect('-')) || (e = digits(2, month)) || (e = expect('-')) ||
      (e = digits(2, day)))
    return e;
  if (i >= s.size()) return "premature end of input";
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return "input contains invalid characters";
  ++i;
  if ((e = digits(2, hour)) || (e = expect(':')) || (e = digits(2, minute)) || (e = expect(':')) ||
      (e = digits(2, second)))
    return e;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth must still be digits but are dropped, so the value is truncated and
      // nanos cannot overflow.
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
      }
      ++n;
      ++i;
    }
    if (n == 0) return i >= s.size() ? "premature end of input" : "input contains invalid characters";
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return "premature end of input";
  int64_t offset = 0;
  char c = s[i];
  if (c == 'Z' || c == 'z') {
    ++i;
  } else if ((c == 'U' || c == 'u') && s.size() - i >= 3 && (s[i + 1] == 'T' || s[i + 1] == 't') &&
             (s[i + 2] == 'C' || s[i + 2] == 'c')) {
    i += 3;
  } else if (c == '+' || c == '-') {
    ++i;
    unsigned oh, om;
    if ((e = digits(2, oh))) return e;
    // The colon is optional, so "+05:30" and "+0530" are the same offset.
    if (i < s.size() && s[i] == ':') ++i;
    if ((e = digits(2, om))) return e;
    if (oh >= 24 || om >= 60) return "input is out of range";
    // The offset is what local time is ahead of UTC, so it is subtracted later: "+05:30" gives
    // 19800 seconds.
    offset = (c == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return "input contains invalid characters";
  }
  if (i != s.size()) return "trailing input";
  // Second 60 is accepted for leap seconds and simply carries over, so 23:59:60 is the same
  // instant as 00:00:00 of the next day. The month has to be checked before days_in_month uses it
  // as an index.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return "input is out of range";
  if (day > days_in_month(year, month)) return "input is out of range";
  const int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Instants are held as 64-bit nanoseconds since 1970 (years 1677 to 2262).
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) || __builtin_add_overflow(total, nanos, &total))
    return "input is out of range";
  // The one assignment to out, so a failed parse leaves the caller's value as it was.
  out = Timestamp(std::chrono::nanoseconds(total));
  return nullptr;
}

}  // namespace

void append_rfc3339(std::string& out, Timestamp t, FractionDigits digits, bool use_z) {
  // The buffer is not null-terminated; the end pointer from put_rfc3339 bounds the append.
  char text[kMaxTextBytes];
  out.append(text, put_rfc3339(text, t, digits, use_z));
}

std::string format_rfc3339(Timestamp t, FractionDigits digits) {
  std::string out;
  append_rfc3339(out, t, digits, true);
  return out;
}

std::string format_rfc3339_offset(Timestamp t, FractionDigits digits) {
  std::string out;
  append_rfc3339(out, t, digits, false);
  return out;
}

Timestamp parse_rfc3339(std::string_view text) {
  Timestamp t;
  if (const char* e = parse(text, t)) throw Error(e);
  return t;
}

// On false, out keeps its earlier value.
bool try_parse_rfc3339(std::string_view text, Timestamp& out) noexcept { return parse(text, out) == nullptr; }

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void Codec<Timestamp>::read(Reader& r, Timestamp& v) {
  std::string s;
  r.read_string(s, "a formatted date and time string or a unix timestamp");
  // The message goes through the reader's fail, which decides how the error is built.
  if (const char* e = parse(s, v)) r.fail(e);
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& v) {
  // The text needs no escapes: write it quoted as it is.
  char text[kMaxTextBytes + 2];
  text[0] = '"';
  char* end = put_rfc3339(text + 1, v, FractionDigits::automatic, true);
  *end++ = '"';
  w.raw(std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace kiv::json
