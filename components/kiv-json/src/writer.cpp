// The compact and pretty writers, number and string forms.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "format.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::json {
namespace detail {

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |d|.
// digits holds 1..17 characters without a point; the value is
// 0.d1d2... * 10^(exp+1), i.e. d1.d2d3... * 10^exp.
int shortest_digits(double d, char* digits, int* ndigits) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool neg = false;
    if (*p == '+') ++p;
    else if (*p == '-') {
      neg = true;
      ++p;
    }
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  // Trailing zeros never appear in shortest form except for a single "0".
  while (n > 1 && digits[n - 1] == '0') --n;
  *ndigits = n;
  return exp;
}

void append_plain(std::string& out, const char* digits, int n, int exp) {
  if (exp >= 0) {
    if (n <= exp + 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  }
}

bool escaped_in_debug(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;              // combining diacritical marks
  if (cp >= 0x600 && cp <= 0x605) return true;
  if (cp >= 0x1AB0 && cp <= 0x1AFF) return true;
  if (cp >= 0x1DC0 && cp <= 0x1DFF) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp >= 0x20D0 && cp <= 0x20FF) return true;
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;            // private use
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;            // variation selectors
  if (cp >= 0xFE20 && cp <= 0xFE2F) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return true;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;          // tags, variation selectors supplement
  if (cp >= 0xF0000) return true;                           // supplementary private use
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

// The sign of a finite d, then "0.0" for zero (answering false) or its
// shortest digits (as shortest_digits).
inline bool start_float(std::string& out, double d, char* digits, int* n, int* exp) {
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return false;
  }
  *exp = shortest_digits(d, digits, n);
  return true;
}

// 0: copy, 1: needs an escape.
struct EscapeTable {
  bool esc[256];
  constexpr EscapeTable() : esc() {
    for (int i = 0; i < 256; ++i) esc[i] = i < 0x20 || i == '"' || i == '\\';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_number(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::unsigned_integer:
      append_u64(out, v.raw_u64());
      break;
    case Value::Type::negative_integer:
      append_i64(out, v.raw_i64());
      break;
    case Value::Type::floating:
      append_double(out, v.raw_f64());
      break;
    default:
      break;
  }
}

void append_float_plain(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    return;
  }
  char digits[32];
  int n = 0;
  int exp = 0;
  if (start_float(out, d, digits, &n, &exp)) append_plain(out, digits, n, exp);
}

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const kiv::base::utf8::Decoded d = kiv::base::utf8::decode(s, i);
    const std::size_t len = d.length;
    const long cp = d.valid ? static_cast<long>(d.code_point) : -1;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      case -1:
        out += kiv::base::utf8::kReplacement;  // one U+FFFD for each ill-formed part
        break;
      default:
        if (escaped_in_debug(cp)) {
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += '}';
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
}

}  // namespace detail

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char digits[32];
  int n = 0;
  int exp = 0;
  if (!detail::start_float(out, d, digits, &n, &exp)) return;
  if (exp >= -5 && exp <= 15) {
    detail::append_plain(out, digits, n, exp);
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  detail::append_i64(out, exp < 0 ? -exp : exp);
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!detail::special_in_word(w)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (!detail::kEscape.esc[c]) {
      ++p;
      continue;
    }
    out.append(run, p);
    // The escapes written out here rather than shared with append_debug_string:
    // a shared helper costs this loop measurably.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', detail::kHex[c >> 4], detail::kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out += '"';
}

namespace {

void append_compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null:
      out += "null";
      return;
    case Value::Type::boolean:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Type::unsigned_integer:
    case Value::Type::negative_integer:
    case Value::Type::floating:
      detail::append_number(out, v);
      return;
    case Value::Type::string:
      append_quoted(out, *v.get_string());
      return;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e);
      }
      out += ']';
      return;
    }
    case Value::Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.get_object()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, k);
        out += ':';
        append_compact(out, e);
      }
      out += '}';
      return;
    }
  }
}

void write_generic(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::array:
      w.begin_array();
      for (const Value& e : *v.get_array()) write_generic(w, e);
      w.end_array();
      return;
    case Value::Type::object:
      w.begin_object();
      for (const auto& [k, e] : *v.get_object()) {
        w.key(k);
        write_generic(w, e);
      }
      w.end_object();
      return;
    default:
      w.value(v);
  }
}

}  // namespace

void append(std::string& out, const Value& v) { append_compact(out, v); }

std::string to_string(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

void append_pretty(std::string& out, const Value& v) {
  Writer w(out, true);
  write_generic(w, v);
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  append_pretty(out, v);
  return out;
}

// ---- Writer ----------------------------------------------------------------

void Writer::newline_indent() {
  *out_ += '\n';
  out_->append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (need_comma_) *out_ += ',';
    if (pretty_) newline_indent();
    container_empty_ = false;
  }
}

void Writer::null_value() {
  before_value();
  *out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  before_value();
  *out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  before_value();
  detail::append_u64(*out_, v);
  need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
  before_value();
  detail::append_i64(*out_, v);
  need_comma_ = true;
}

void Writer::f64(double v) {
  before_value();
  append_double(*out_, v);
  need_comma_ = true;
}

void Writer::f32_shortest(float v) {
  if (!std::isfinite(v)) {
    null_value();
    return;
  }
  // The float's shortest digits, taken as a double, print as those digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
  *res.ptr = '\0';
  f64(std::strtod(buf, nullptr));
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(*out_, s);
  need_comma_ = true;
}

void Writer::value(const Value& v) {
  if (pretty_ && (v.is_array() || v.is_object())) {
    write_generic(*this, v);
    return;
  }
  before_value();
  append_compact(*out_, v);
  need_comma_ = true;
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_->append(json_text);
  need_comma_ = true;
}

inline void Writer::open(char bracket) {
  before_value();
  *out_ += bracket;
  ++depth_;
  need_comma_ = false;
  container_empty_ = true;
}

inline void Writer::close(char bracket) {
  --depth_;
  if (pretty_ && !container_empty_) newline_indent();
  *out_ += bracket;
  need_comma_ = true;
  container_empty_ = false;
}

void Writer::begin_object() { open('{'); }

void Writer::key(std::string_view k) {
  if (need_comma_) *out_ += ',';
  if (pretty_) newline_indent();
  append_quoted(*out_, k);
  *out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  container_empty_ = false;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() { open('['); }

void Writer::end_array() { close(']'); }

}  // namespace kiv::json
