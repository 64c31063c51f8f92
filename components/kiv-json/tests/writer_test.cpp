// The writer's number and string forms against plain references: floats against the shortest
// digits of std::to_chars, string literals against a byte-at-a-time escaper, over many values
// and at every length and position that the word-at-a-time scans treat differently.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"

namespace writer_test {

using kiv::json::append_quoted;
using kiv::json::format_double;

// The significant digits of a number text: no sign, point, exponent, leading or trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Doubles of every kind the writer meets: short decimals of all magnitudes (metering figures,
// prices, durations) with their neighbours, at every digit count and decimal exponent the short
// form can meet and at random, values next to powers of ten and two, and random bits.
std::vector<double> sample_doubles() {
  std::vector<double> out;
  std::mt19937_64 rng(20240501);
  const auto add_decimal = [&out](std::uint64_t mantissa, int exp10) {
    const double d = std::strtod((std::to_string(mantissa) + "e" + std::to_string(exp10)).c_str(), nullptr);
    out.push_back(d);
    out.push_back(std::nextafter(d, 0.0));
    out.push_back(std::nextafter(d, HUGE_VAL));
  };
  const auto random_mantissa = [&rng](int digits) {
    std::uint64_t mantissa = rng() % 100000000000000000ull;
    for (int k = digits; k < 17; ++k) mantissa /= 10;
    return mantissa;
  };
  for (int digits = 1; digits <= 17; ++digits)
    for (int exp10 = -20; exp10 < 20; ++exp10) add_decimal(random_mantissa(digits), exp10);
  for (int i = 0; i < 6000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    add_decimal(random_mantissa(digits), static_cast<int>(rng() % 40) - 20);
  }
  for (int e = -30; e <= 30; ++e) {
    const double p = std::pow(10.0, e);
    for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 9.999999999999999 * p,
                     9.9999999999999995 * p, 0.5 * p, 5.0 * p})
      out.push_back(d);
  }
  for (int e = -60; e <= 60; ++e) {
    const double p = std::ldexp(1.0, e);
    out.push_back(p);
    out.push_back(std::nextafter(p, 0.0));
    out.push_back(std::nextafter(p, HUGE_VAL));
  }
  for (int i = 0; i < 6000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) out.push_back(d);
  }
  return out;
}

TEST(Writer, FloatsHaveTheShortestDigitsAndReadBack) {
  int checked = 0;
  for (double d : sample_doubles()) {
    if (d == 0) continue;
    const std::string text = format_double(d);
    char ref[64];
    const auto res = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific);
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(ref, res.ptr - ref)))
        << text << " vs " << std::string_view(ref, res.ptr - ref);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    ASSERT_EQ(text.find_first_of(".e") != std::string::npos, true) << text;  // marked as a float
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// One byte at a time, the escapes of the JSON string form.
std::string reference_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(Writer, StringEscapesAtEveryLengthAndPosition) {
  // Bytes next to the ones that need escapes, and bytes above 0x7F, which are copied.
  const std::string plain_bytes = std::string("aZ~ /#!]^\x7f\x80\xc3\xa9\xff", 14);
  const std::string special_bytes = std::string("\"\\\n\r\t\b\f\x01\x1f\0", 10);
  std::mt19937_64 rng(7);
  for (std::size_t len = 0; len <= 70; ++len) {
    std::string base(len, 'x');
    for (char& c : base) c = plain_bytes[rng() % plain_bytes.size()];
    std::string out = "prefix";
    append_quoted(out, base);
    ASSERT_EQ(out, "prefix" + reference_quoted(base)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      std::string s = base;
      s[at] = special_bytes[rng() % special_bytes.size()];
      if (at + 3 < len) s[at + 3] = special_bytes[rng() % special_bytes.size()];
      out.clear();
      append_quoted(out, s);
      ASSERT_EQ(out, reference_quoted(s)) << "length " << len << " at " << at;
    }
  }
  // A text whose bytes all need escapes.
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\"\\";
  std::string out;
  append_quoted(out, all + all);
  EXPECT_EQ(out, reference_quoted(all + all));
}

}  // namespace
