// The date-time kind of the platform records.
#include "kiv/integrations/records/date_time.hpp"

#include <cctype>

namespace kiv::integrations {

namespace {

// Converts between date-time texts and timestamps for the platform records. Parsing accepts
// several loose spellings, checks them character by character and rebuilds one strict text, which
// the JSON core then turns into a timestamp. The reader and writer functions wrap this for JSON
// strings, with a null form for optional times. ASCII digits are tested directly, so the locale
// plays no part.
bool digit(char c) { return c >= '0' && c <= '9'; }

// True when `n` digits stand at s[i].
bool digits(std::string_view s, std::size_t i, std::size_t n) {
  // Too short a text gives false rather than an error, so callers choose what to report.
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!digit(s[i + k])) return false;
  return true;
}

[[noreturn]] void bad(std::string_view s, std::size_t i) {
  // The position alone selects the message, so callers must pass the index of the first offending
  // character.
  throw kiv::json::Error(i >= s.size() ? "premature end of input" : "input contains invalid characters");
}

// One of `allowed` at s[i].
void need(std::string_view s, std::size_t i, std::string_view allowed) {
  if (i >= s.size() || allowed.find(s[i]) == std::string_view::npos) bad(s, i);
}

void need_digits(std::string_view s, std::size_t i, std::size_t n) {
  // Goes one character at a time so that the first failure decides the message: "20" is premature,
  // "20x" is invalid.
  for (std::size_t k = i; k < i + n; ++k)
    if (k >= s.size() || !digit(s[k])) bad(s, k);
}

bool letter(std::string_view s, std::size_t i, char lower) {
  // The cast matters because std::tolower is undefined for negative char values, which bytes above
  // 127 can be.
  return i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == lower;
}

constexpr std::string_view kMinusSign = "\xE2\x88\x92";  // U+2212

}  // namespace

kiv::json::Timestamp parse_date_time(std::string_view s) {
  // The date and the time, rebuilt in the strict form the JSON core reads; a text that stops
  // early is "premature", one with a wrong character "invalid".
  need_digits(s, 0, 4);
  // need and need_digits test fixed positions without moving a cursor; each call relies on the
  // earlier ones having covered the characters before it.
  need(s, 4, "-");
  need_digits(s, 5, 2);
  need(s, 7, "-");
  need_digits(s, 8, 2);
  need(s, 10, "Tt ");
  need_digits(s, 11, 2);
  need(s, 13, ":");
  need_digits(s, 14, 2);
  need(s, 16, ":");
  need_digits(s, 17, 2);
  // The separator at index 10 is replaced by T: "2024-05-01 10:20:30" becomes
  // "2024-05-01T10:20:30".
  std::string norm(s.substr(0, 10));
  norm += 'T';
  norm += s.substr(11, 8);
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < s.size() && digit(s[i])) ++i;
    // A dot needs at least one digit after it.
    if (i == first) bad(s, i);
    norm += '.';
    // Digits past the ninth are cut off, not rounded, though the scan above has still consumed
    // them.
    norm += s.substr(first, std::min<std::size_t>(i - first, 9));
  }
  while (i < s.size() && s[i] == ' ') ++i;
  // A zone is required; a text without one counts as premature.
  if (i >= s.size()) bad(s, i);
  if (s[i] == 'Z' || s[i] == 'z') {
    norm += 'Z';
    ++i;
  } else if (letter(s, i, 'u') && letter(s, i + 1, 't') && letter(s, i + 2, 'c')) {
    norm += 'Z';
    i += 3;
  } else if (s[i] == '+' || s[i] == '-' || s.substr(i, kMinusSign.size()) == kMinusSign) {
    // The three-byte minus sign and the ASCII hyphen both become '-', so the rebuilt text stays
    // ASCII.
    const char sign = s[i] == '+' ? '+' : '-';
    i += s[i] == '+' || s[i] == '-' ? 1 : kMinusSign.size();
    if (!digits(s, i, 2)) bad(s, i);
    const std::string_view hours = s.substr(i, 2);
    i += 2;
    // Accepts "+05:30", "+0530" and "+05 30"; spaces are skipped only where no colon stands.
    // Minutes are required in each form.
    if (i < s.size() && s[i] == ':') {
      ++i;
    } else {
      while (i < s.size() && s[i] == ' ') ++i;
    }
    if (!digits(s, i, 2) || s[i] > '5') bad(s, i);
    const std::string_view minutes = s.substr(i, 2);
    i += 2;
    // Comparing as text works because both sides are exactly two digits. "23" passes and "24" is
    // out of range.
    if (hours >= "24") throw kiv::json::Error("input is out of range");
    norm += sign;
    norm += hours;
    norm += ':';
    norm += minutes;
  } else {
    bad(s, i);
  }
  while (i < s.size() && s[i] == ' ') ++i;
  if (i != s.size()) throw kiv::json::Error("trailing input");
  // Month, day and time of day were checked only for being digits, so their ranges are left to
  // this call.
  return kiv::json::parse_rfc3339(norm);
}

std::string date_time_text(kiv::json::Timestamp t) { return kiv::json::format_rfc3339(t); }

std::string helper_range_text(kiv::json::Timestamp t) { return kiv::json::format_rfc3339_offset(t); }

void read_date_time(kiv::json::Reader& r, kiv::json::Timestamp& t) {
  // Checked before read_string so that a wrong type is reported with the expected form.
  if (r.peek() != kiv::json::Reader::Kind::string) r.fail_invalid_type("an RFC 3339 formatted date and time string");
  const std::string text = r.read_string();
  try {
    t = parse_date_time(text);
  } catch (const kiv::json::Error& e) {
    // Parsing knows nothing of the reader, so its error is raised again through the reader. The
    // target is not assigned when parsing fails.
    r.fail(e.message());
  }
}

void write_date_time(kiv::json::Writer& w, const kiv::json::Timestamp& t) {
  std::string text;
  kiv::json::append_rfc3339(text, t);
  w.string(text);
}

void read_optional_date_time(kiv::json::Reader& r, std::optional<kiv::json::Timestamp>& t) {
  // A null clears an earlier value; anything else must satisfy read_date_time.
  if (r.read_null()) {
    t.reset();
    return;
  }
  read_date_time(r, t.emplace());
}

void write_optional_date_time(kiv::json::Writer& w, const std::optional<kiv::json::Timestamp>& t) {
  if (t) write_date_time(w, *t);
  else w.null_value();
}

}  // namespace kiv::integrations
