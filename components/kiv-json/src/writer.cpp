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

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The shortest digits of a finite d > 0 in about [1e-7, 1e15) whose shortest form has at most 15
// significant digits, as shortest_digits gives them; false (for every other d, and for some of
// those) when this quick way cannot tell.
//
// With E the exponent of d's decimal magnitude (10^E <= d < 10^(E+1)), decimals with at most 15
// significant digits from 10^E upwards are multiples of 10^(E-14), which is more than d * 1e-15
// and so more than the width of the interval of numbers that read back as d (one ulp at most,
// under d * 2.3e-16): at most one of those multiples reads back as d. When one does, it is the
// shortest form (a shorter form below 10^E would put 10^E itself in the interval). `upper`, the
// decimal exponent of d's binary upper bound, is E or E + 1; its multiples are among E's. The
// candidate is d * 10^(14-upper) rounded to an integer: when a multiple reads back as d, the
// exact product lies within 0.12 of it and the computed one within 0.12 of the exact one. It is
// checked with one division of exactly held operands, which rounds as reading the decimal does.
bool shortest_digits_short(double d, char* digits, int* ndigits, int* exp10) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;  // 2^e2 <= d < 2^(e2+1)
  const int upper = ((e2 + 1) * 78913) >> 18;                      // floor((e2 + 1) * log10(2))
  if (upper < -7 || upper > 14) return false;
  const int scale = 14 - upper;
  // The product lies in [5e13, 1e15), so it converts exactly.
  std::uint64_t j = static_cast<std::uint64_t>(d * kExactPow10[scale] + 0.5);
  // Its trailing zeros (at most 15, for 10^15) in halving steps.
  int zeros = 0;
  if (j % 100000000 == 0) {
    j /= 100000000;
    zeros += 8;
  }
  if (j % 10000 == 0) {
    j /= 10000;
    zeros += 4;
  }
  if (j % 100 == 0) {
    j /= 100;
    zeros += 2;
  }
  if (j % 10 == 0) {
    j /= 10;
    zeros += 1;
  }
  const int decimals = scale - zeros;
  const double back = decimals >= 0 ? static_cast<double>(j) / kExactPow10[decimals]
                                    : static_cast<double>(j) * kExactPow10[-decimals];
  if (back != d) return false;
  const auto res = std::to_chars(digits, digits + 20, j);
  *ndigits = static_cast<int>(res.ptr - digits);
  *exp10 = *ndigits - 1 - decimals;
  return true;
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero |d|.
// digits holds 1..17 characters without a point; the value is
// 0.d1d2... * 10^(exp+1), i.e. d1.d2d3... * 10^exp.
int shortest_digits(double d, char* digits, int* ndigits) {
  int exp10 = 0;
  if (shortest_digits_short(std::fabs(d), digits, ndigits, &exp10)) return exp10;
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

// The plain decimal text of digits * 10^exp (as shortest_digits gives them): its length, and the
// text written to out (room for that length).
std::size_t plain_size(int n, int exp) {
  if (exp >= 0) return n <= exp + 1 ? static_cast<std::size_t>(exp) + 3 : static_cast<std::size_t>(n) + 1;
  return static_cast<std::size_t>(n) + static_cast<std::size_t>(-exp) + 1;
}

char* put_plain(char* out, const char* digits, int n, int exp) {
  const auto count = [](int k) { return static_cast<std::size_t>(k); };
  if (exp >= 0) {
    if (n <= exp + 1) {
      std::memcpy(out, digits, count(n));
      out += n;
      std::memset(out, '0', count(exp + 1 - n));
      out += exp + 1 - n;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
    std::memcpy(out, digits, count(exp + 1));
    out += exp + 1;
    *out++ = '.';
    std::memcpy(out, digits + exp + 1, count(n - exp - 1));
    return out + (n - exp - 1);
  }
  std::memcpy(out, "0.", 2);
  out += 2;
  std::memset(out, '0', count(-exp - 1));
  out += -exp - 1;
  std::memcpy(out, digits, count(n));
  return out + n;
}

void append_plain(std::string& out, const char* digits, int n, int exp) {
  const std::size_t at = out.size();
  out.resize(at + plain_size(n, exp));
  put_plain(out.data() + at, digits, n, exp);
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
  // At most a sign, 17 digits, a point, "e-" and three exponent digits; plain forms stay shorter.
  char text[32];
  char* p = text;
  if (std::signbit(d)) *p++ = '-';
  if (d == 0) {
    std::memcpy(p, "0.0", 3);
    out.append(text, p + 3);
    return;
  }
  char digits[32];
  int n = 0;
  const int exp = detail::shortest_digits(d, digits, &n);
  if (exp >= -5 && exp <= 15) {
    p = detail::put_plain(p, digits, n, exp);
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    p = std::to_chars(p, text + sizeof text, exp < 0 ? -exp : exp).ptr;
  }
  out.append(text, p);
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

namespace detail {

namespace {

// The escapes of s from its first byte that needs one (at `special`) on, then the closing quote.
void append_escaped_rest(std::string& out, const char* p, std::size_t n, std::size_t special) {
  std::size_t clean = special;
  for (;;) {
    out.append(p, clean);
    if (clean == n) break;
    const auto c = static_cast<unsigned char>(p[clean]);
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
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    p += clean + 1;
    n -= clean + 1;
    clean = first_special(p, n);
  }
  out += '"';
}

}  // namespace

// Copies n <= 64 bytes with a few overlapping word moves instead of a call.
inline void copy_short(char* dst, const char* src, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Up to this length a text without escapes is written through one resize of the output, whose
// zero fill costs less than separate appends; longer ones are appended.
constexpr std::size_t kFramedInOneStep = 64;

void append_quoted_framed(std::string& out, std::string_view before, std::string_view s, std::string_view after) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const std::size_t special = first_special(p, n);
  if (special == n && n <= kFramedInOneStep) {
    // Nothing to escape in a short text (the usual case): everything in one step.
    const std::size_t at = out.size();
    out.resize(at + before.size() + n + 2 + after.size());
    char* dst = out.data() + at;
    for (char c : before) *dst++ = c;
    *dst++ = '"';
    copy_short(dst, p, n);
    dst += n;
    *dst++ = '"';
    for (char c : after) *dst++ = c;
    return;
  }
  out.reserve(out.size() + before.size() + n + 2 + after.size());
  out.append(before);
  out += '"';
  append_escaped_rest(out, p, n, special);
  out.append(after);
}

}  // namespace detail

void append_quoted(std::string& out, std::string_view s) { detail::append_quoted_framed(out, {}, s, {}); }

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
        detail::append_quoted_framed(out, first ? std::string_view() : std::string_view(","), k, ":");
        first = false;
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
  if (!after_key_ && depth_ > 0 && !pretty_) {
    // An array element: its comma goes with it.
    detail::append_quoted_framed(*out_, need_comma_ ? std::string_view(",") : std::string_view(), s, {});
    container_empty_ = false;
    need_comma_ = true;
    return;
  }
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
  if (pretty_) {
    if (need_comma_) *out_ += ',';
    newline_indent();
    detail::append_quoted_framed(*out_, {}, k, ": ");
  } else {
    detail::append_quoted_framed(*out_, need_comma_ ? std::string_view(",") : std::string_view(), k, ":");
  }
  after_key_ = true;
  container_empty_ = false;
}

void Writer::key(std::string_view k, std::string_view written) {
  if (pretty_) {
    key(k);
    return;
  }
  out_->append(need_comma_ ? written : written.substr(1));
  after_key_ = true;
  container_empty_ = false;
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() { open('['); }

void Writer::end_array() { close(']'); }

void append_debug_quoted(std::string& out, std::string_view s) { detail::append_debug_string(out, s); }

}  // namespace kiv::json
