/*
 * Reads JSON text through a single cursor, p_, that moves forward over the caller's buffer. Two
 * styles share it: recursive parsing into a Value or Content tree, and pull calls such as
 * begin_array and next_element, which keep one first-item flag per open container in first_.
 * Strings come back as views that may point into the shared scratch_ buffer, so they must be used
 * or copied before the next string is parsed. After next_key_view the colon is still unread, and
 * the following value read consumes it. Syntax errors are thrown with a line and column worked out
 * from the cursor.
 */
#include "text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "format.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::json::detail {

namespace {

// Takes an int so that the -1 which skip_ws returns at the end of the text can be passed in and is
// simply not a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Just the four whitespace characters of JSON; std::isspace would also let through vertical tab
// and form feed.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps pointers into text without copying it, so the buffer must outlive the reader and the
// string views it hands out.
TextReader::TextReader(std::string_view text, bool limit_depth)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), limit_depth_(limit_depth) {}

// ---- positions and errors ------------------------------------------------------

void TextReader::error_at(std::size_t index, ErrorDetail error) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (const char* q = begin_; q < begin_ + index; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw Error(std::move(error), line, column);
}

// Reports at the cursor, for errors found after the offending byte has been consumed.
void TextReader::err(ErrorDetail error) const { error_at(static_cast<std::size_t>(p_ - begin_), std::move(error)); }

// Reports as if the next byte had been consumed, for errors found while only looking at it. In "[1
// 2]" the missing comma is noticed at offset 3 and reported at column 4. At the end of the text
// the index is capped to the text length.
void TextReader::peek_err(ErrorDetail error) const {
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  std::size_t idx = static_cast<std::size_t>(p_ - begin_) + 1;
  error_at(idx < len ? idx : len, std::move(error));
}

void TextReader::fail(ErrorDetail error) { err(std::move(error)); }

// Throws the same detail again with the cursor's present position attached.
void TextReader::rethrow_positioned(const Error& e) { err(e.detail()); }

// ---- low level -------------------------------------------------------------------

inline int TextReader::skip_ws() {
  // Leaves the byte it returns unconsumed; -1 means the end of the text, which no byte value can
  // be mistaken for because bytes are read as unsigned.
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (!is_ws(c)) return c;
    ++p_;
  }
  return -1;
}

inline void TextReader::expect_colon() {
  int c = skip_ws();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c < 0) peek_err("EOF while parsing an object");
  peek_err("expected `:`");
}

void TextReader::take_colon() {
  // Cleared before the colon is looked for, so one key never asks for two colons.
  pending_colon_ = false;
  expect_colon();
}

inline int TextReader::begin_value() {
  take_pending_colon();
  return skip_ws();
}

void TextReader::enter() {
  // The container that brings the counter to 0 is refused: with 3 left, two more levels open and
  // the third fails. When limit_depth_ is false the short circuit leaves the counter untouched.
  if (limit_depth_ && --remaining_depth_ == 0) peek_err("recursion limit exceeded");
}

template <char kClose>
inline int TextReader::next_item(bool first) {
  // Moves to the next item and returns its first byte unconsumed, or kClosed once the closing
  // bracket is consumed. After a comma it returns whatever follows, which may be -1 or the closing
  // bracket itself, so the callers have to deal with both.
  constexpr const char* eof = kClose == ']' ? "EOF while parsing a list" : "EOF while parsing an object";
  int c = skip_ws();
  if (c == kClose) {
    ++p_;
    return kClosed;
  }
  if (!first) {
    if (c == ',') {
      ++p_;
      return skip_ws();
    }
    if (c < 0) peek_err(eof);
    peek_err(kClose == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  }
  if (c < 0) peek_err(eof);
  return c;
}

template <TextReader::Commas kCommas>
inline bool TextReader::next_in_array(bool first) {
  int c = next_item<']'>(first);
  if (c == kClosed) return false;
  // In reading mode "[1,]" is reported here as a trailing comma. In skipping mode the bracket is
  // left for skip_any, which reports "expected value" instead.
  if constexpr (kCommas == Commas::reading) {
    if (c == ']') peek_err("trailing comma");
    if (c < 0) peek_err("EOF while parsing a value");
  }
  return true;
}

template <TextReader::Commas kCommas>
inline bool TextReader::next_in_object(bool first) {
  int c = next_item<'}'>(first);
  if (c == kClosed) return false;
  if (c != '"') {
    if constexpr (kCommas == Commas::reading) {
      if (c == '}') peek_err("trailing comma");
      if (c < 0) peek_err("EOF while parsing a value");
    } else {
      if (c < 0) peek_err("EOF while parsing an object");
    }
    peek_err("key must be a string");
  }
  // Consumes the opening quote, since parse_string expects to start on the first byte of the
  // contents.
  ++p_;
  return true;
}

void TextReader::take_literal(const char* word) {
  // The caller has already matched the first letter. What follows the word is not checked here: in
  // "nullx" the literal is accepted and the x fails in whatever reads next.
  ++p_;
  for (const char* r = word + 1; *r; ++r) {
    if (p_ == end_) err("EOF while parsing a value");
    char c = *p_++;
    if (c != *r) err("expected ident");
  }
}

inline TextReader::NumberText TextReader::scan_number() {
  // Checks the grammar and gathers the integer digits; conversion is left to parse_number. The
  // cursor must be on '-' or a digit, because the first byte is read without an end check.
  NumberText t{p_, 0, false, false, false};
  if (*p_ == '-') {
    t.neg = true;
    ++p_;
    if (p_ == end_) err("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(*p_))) {
      ++p_;
      err("invalid number");
    }
  }
  if (*p_ == '0') {
    ++p_;
    // Rejects leading zeros such as "01"; a lone 0 may be followed only by a fraction, an exponent
    // or the end of the number.
    if (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) peek_err("invalid number");
  } else {
    while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so sig never wraps. With sig at 1844674407370955161 a next digit
      // of 5 still fits and gives the largest 64-bit value, while 6 sets overflow. Once overflow
      // is set it stays set and sig no longer means anything.
      if (t.sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) t.overflow = true;
      else t.sig = t.sig * 10 + d;
      ++p_;
    }
  }
  if (p_ < end_ && *p_ == '.') {
    t.is_float = true;
    ++p_;
    if (p_ == end_) peek_err("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(*p_))) peek_err("invalid number");
    while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    t.is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) err("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(*p_))) {
      ++p_;
      err("invalid number");
    }
    while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
  }
  return t;
}

TextReader::Number TextReader::parse_number() {
  // Integers that fit keep their exact value as unsigned or negative; fractions, exponents and
  // integers outside the 64-bit ranges become doubles.
  const NumberText t = scan_number();
  Number n{Value::Type::floating, 0, 0, 0.0};
  if (!t.is_float && !t.overflow) {
    if (!t.neg) {
      n.type = Value::Type::unsigned_integer;
      n.u = t.sig;
      return n;
    }
    // "-0" becomes a double, because an integer could not keep the sign of zero.
    if (t.sig == 0) {
      n.d = -0.0;
      return n;
    }
    // The magnitude may reach 2^63, one more than the largest positive value, so that
    // -9223372036854775808 stays an integer. Negating in unsigned arithmetic avoids signed
    // overflow: 5 wraps to 2^64 - 5, which casts to -5.
    if (t.sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.type = Value::Type::negative_integer;
      n.i = static_cast<std::int64_t>(0 - t.sig);
      return n;
    }
  }
  double d = 0;
  auto res = std::from_chars(t.start, p_, d);
  // from_chars reports the same error for too large and too small and leaves d unset. strtod tells
  // them apart: 1e400 gives infinity and is refused, while 1e-400 gives a value at or near zero
  // and is accepted. The copy supplies the terminating null that strtod needs.
  if (res.ec == std::errc::result_out_of_range) {
    std::string tmp(t.start, p_);
    d = std::strtod(tmp.c_str(), nullptr);
    if (std::isinf(d)) err("number out of range");
  }
  n.d = d;
  return n;
}

Value TextReader::number_value(const Number& n) const {
  switch (n.type) {
    case Value::Type::unsigned_integer:
      return Value::from_u64(n.u);
    case Value::Type::negative_integer:
      return Value::from_i64(n.i);
    default:
      return Value(n.d);
  }
}

std::string_view TextReader::parse_string() {
  // Starts just after the opening quote and consumes the closing one. Without escapes the result
  // points straight into the input; otherwise it points into scratch_, which a later string with
  // escapes overwrites.
  const char* start = p_;
  unsigned char high = 0;
  // Fast path: no escapes.
  while (end_ - p_ >= 8) {
    std::uint64_t w;
    // memcpy because p_ may be unaligned. A word flagged by special_in_word is not consumed; the
    // byte loop below goes through it again.
    std::memcpy(&w, p_, 8);
    if (special_in_word(w)) break;
    high |= static_cast<unsigned char>(((w & kHigh) != 0) ? 0x80 : 0);
    p_ += 8;
  }
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view s(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      // The UTF-8 check runs only when some byte had its top bit set, as pure ASCII is valid by
      // definition.
      if (high & 0x80) {
        if (!kiv::base::utf8::is_valid(s)) err("invalid unicode code point");
      }
      return s;
    }
    if (c == '\\' || c < 0x20) break;
    high |= c;
    ++p_;
  }
  // Slow path: escapes or an error.
  scratch_.assign(start, p_);
  // The part scanned so far is already in scratch_, and p_ stands on an escape, a control
  // character or the end of the text.
  for (;;) {
    if (p_ == end_) error_at(static_cast<std::size_t>(end_ - begin_), "EOF while parsing a string");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      // Checked over the whole unescaped string, because here no record was kept of which bytes
      // were non-ASCII.
      if (!kiv::base::utf8::is_valid(scratch_))
        err("invalid unicode code point");
      return scratch_;
    }
    if (c < 0x20) {
      ++p_;
      err("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      // Copies the stretch up to the next special byte in one append instead of byte by byte.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      scratch_.append(run, p_);
      continue;
    }
    ++p_;
    if (p_ == end_) error_at(static_cast<std::size_t>(end_ - begin_), "EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        auto hex4 = [this]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (p_ == end_) error_at(static_cast<std::size_t>(end_ - begin_), "EOF while parsing a string");
            int h = hex_val(static_cast<unsigned char>(*p_++));
            if (h < 0) err("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t n = hex4();
        // A low surrogate is only valid as the second half of a pair, so meeting one first is an
        // error.
        if (n >= 0xDC00 && n <= 0xDFFF) err("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (p_ == end_) error_at(static_cast<std::size_t>(end_ - begin_), "EOF while parsing a string");
          if (*p_ != '\\') err("unexpected end of hex escape");
          ++p_;
          if (p_ == end_) error_at(static_cast<std::size_t>(end_ - begin_), "EOF while parsing a string");
          if (*p_ != 'u') err("unexpected end of hex escape");
          ++p_;
          std::uint32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) err("lone leading surrogate in hex escape");
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        kiv::base::utf8::append(scratch_, n);
        break;
      }
      default:
        err("invalid escape");
    }
  }
}

// Recurses once per nesting level. Arrays and objects are built in locals and moved into out after
// their closing bracket, so an error inside one leaves the previous contents of out in place.
void TextReader::parse_value(Value& out) {
  int c = skip_ws();
  switch (c) {
    case -1:
      peek_err("EOF while parsing a value");
    case 'n':
      take_literal("null");
      out = Value();
      return;
    case 't':
      take_literal("true");
      out = Value(true);
      return;
    case 'f':
      take_literal("false");
      out = Value(false);
      return;
    case '"': {
      ++p_;
      std::string_view s = parse_string();
      // When out already holds a string, assigning into it can reuse its storage.
      if (std::string* str = out.get_string()) str->assign(s);
      else out = Value(std::string(s));
      return;
    }
    case '[': {
      open();
      Array arr;
      for (bool first = true; next_in_array(first); first = false) {
        arr.emplace_back();
        parse_value(arr.back());
      }
      leave();
      out = Value(std::move(arr));
      return;
    }
    case '{': {
      open();
      Object obj;
      std::string key;
      for (bool first = true; next_in_object(first); first = false) {
        key.assign(parse_string());
        expect_colon();
        // The value is parsed directly into its entry. A repeated key finds the entry already
        // there and parses over it, so {"a":1,"a":2} ends with 2.
        auto it = obj.try_emplace(obj.end(), key);
        parse_value(it->second);
      }
      leave();
      out = Value(std::move(obj));
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        out = number_value(parse_number());
        return;
      }
      peek_err("expected value");
  }
}

void TextReader::parse_content(Content& out) {
  // Unlike the object branch of parse_value, this appends an item for every pair, so the order of
  // the text and repeated keys are both preserved.
  int c = skip_ws();
  if (c == '[') {
    open();
    out.kind = Content::Kind::array;
    for (bool first = true; next_in_array(first); first = false) {
      out.items.emplace_back();
      parse_content(out.items.back());
    }
    leave();
    return;
  }
  if (c == '{') {
    open();
    out.kind = Content::Kind::object;
    for (bool first = true; next_in_object(first); first = false) {
      out.items.emplace_back();
      out.items.back().key.assign(parse_string());
      expect_colon();
      parse_content(out.items.back());
    }
    leave();
    return;
  }
  out.kind = Content::Kind::scalar;
  parse_value(out.scalar);
}

// Skips one value without counting depth, checking its syntax.
void TextReader::skip_any() {
  // An explicit stack replaces recursion, so nesting uses heap memory rather than call depth.
  std::string stack;  // enclosing '[' / '{'
  for (;;) {
    int c = skip_ws();
    bool first = false;  // an opening bracket was just read
    switch (c) {
      case -1:
        peek_err("EOF while parsing a value");
      case 'n':
        take_literal("null");
        break;
      case 't':
        take_literal("true");
        break;
      case 'f':
        take_literal("false");
        break;
      case '"':
        ++p_;
        parse_string();
        break;
      case '[':
      case '{':
        stack.push_back(static_cast<char>(c));
        ++p_;
        first = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          scan_number();  // syntax only: a number too large for f64 is still skipped
          break;
        }
        peek_err("expected value");
    }
    // Up to the next value: past the containers this value completes.
    for (;;) {
      // In [1,{}] the 1 leads on to the comma and back out to read {. The empty object then closes
      // and is popped, the array finds its ] and is popped too, and the empty stack ends the skip.
      if (stack.empty()) return;
      if (stack.back() == '[') {
        if (next_in_array<Commas::skipping>(first)) break;
      } else if (next_in_object<Commas::skipping>(first)) {
        parse_string();
        expect_colon();
        break;
      }
      stack.pop_back();
      // The enclosing container has now completed an item, so a comma is required before another;
      // left true, "[[] 1]" would pass.
      first = false;
    }
  }
}

std::string TextReader::describe_next_consuming() {
  int c = begin_value();
  // For a container only the opening bracket is looked at and nothing of it is consumed. Other
  // values are parsed in full, so the error that follows is placed after them.
  if (c == '[') return "sequence";
  if (c == '{') return "map";
  Value v;
  parse_value(v);
  return describe(v, null_name());
}

// At the end of the text this fails with "EOF while parsing a value" (no
// "invalid type"): the callers rely on it.
void TextReader::fail_invalid_type(std::string_view expected) {
  // A malformed value throws its own syntax error here, before a type mismatch can be reported.
  std::string unexpected = describe_next_consuming();
  err(invalid_type(unexpected, expected));
}

// ---- Reader ---------------------------------------------------------------------

Reader::Kind TextReader::peek() {
  // Judges by the first byte alone, so "nul" is reported as null and fails only when read.
  // Whitespace and a pending colon are consumed, the value is not, so calling it repeatedly is
  // fine.
  int c = begin_value();
  switch (c) {
    case -1:
      peek_err("EOF while parsing a value");
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      if (c == '-' || is_digit(c)) return Kind::number;
      peek_err("expected value");
  }
}

bool TextReader::read_null() {
  int c = begin_value();
  // On false the value is still unread and the colon already taken, so another read call can
  // follow directly.
  if (c != 'n') return false;
  take_literal("null");
  return true;
}

bool TextReader::read_bool() {
  int c = begin_value();
  if (c == 't') {
    take_literal("true");
    return true;
  }
  if (c == 'f') {
    take_literal("false");
    return false;
  }
  fail_invalid_type("a boolean");
}

std::uint64_t TextReader::read_u64(std::uint64_t max, std::string_view expected) {
  int c = begin_value();
  if (c == '-' || is_digit(c)) {
    Number n = parse_number();
    // The common case returns without building a Value. Anything else goes to check_u64, and an
    // error from it is thrown again with the position just past the number.
    if (n.type == Value::Type::unsigned_integer && n.u <= max) return n.u;
    try {
      return check_u64(number_value(n), max, expected);
    } catch (const Error& e) {
      err(e.detail());
    }
  }
  fail_invalid_type(expected);
}

std::int64_t TextReader::read_i64(std::int64_t min, std::int64_t max, std::string_view expected) {
  int c = begin_value();
  if (c == '-' || is_digit(c)) {
    Number n = parse_number();
    try {
      return check_i64(number_value(n), min, max, expected);
    } catch (const Error& e) {
      err(e.detail());
    }
  }
  fail_invalid_type(expected);
}

double TextReader::read_f64(std::string_view expected) {
  int c = begin_value();
  if (c == '-' || is_digit(c)) {
    Number n = parse_number();
    switch (n.type) {
      case Value::Type::unsigned_integer:
        // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(n.u);
      case Value::Type::negative_integer:
        return static_cast<double>(n.i);
      default:
        return n.d;
    }
  }
  fail_invalid_type(expected);
}

void TextReader::read_string(std::string& out, std::string_view expected) {
  int c = begin_value();
  if (c == '"') {
    ++p_;
    out.assign(parse_string());
    return;
  }
  fail_invalid_type(expected);
}

void TextReader::read_value(Value& out) {
  take_pending_colon();
  parse_value(out);
}

void TextReader::skip_value() {
  take_pending_colon();
  skip_any();
}

void TextReader::begin_array(std::string_view expected) {
  if (begin_value() != '[') fail_invalid_type(expected);
  open_pulled();
}

bool TextReader::next_element() {
  // Needs a container opened by a pull call, since it uses the innermost flag. Once it has
  // returned false that container is closed, and a further call would act on the enclosing one.
  char& first = first_.back();
  if (!next_in_array(first)) {
    close_pulled();
    return false;
  }
  first = false;
  return true;
}

void TextReader::begin_object(std::string_view expected) {
  if (begin_value() != '{') fail_invalid_type(expected);
  open_pulled();
}

bool TextReader::next_key_view(std::string_view& key) {
  char& first = first_.back();
  if (!next_in_object(first)) {
    close_pulled();
    return false;
  }
  // The view may point into scratch_, so a caller that needs the key after reading the value must
  // copy it first.
  key = parse_string();
  first = false;
  // The colon is left for the next value read, so a missing one is reported there and not by this
  // call.
  pending_colon_ = true;
  return true;
}

bool TextReader::next_key(std::string& key) { return copy_next_key(*this, key); }

// ---- record machinery ----------------------------------------------------------------

bool TextReader::begin_struct(std::string_view expected, bool object_only) {
  // Returns true for an object and false for an array, which tells the caller whether fields come
  // by name or by position. With object_only set, an array is a type error.
  int c = begin_value();
  if (c == '{' || (c == '[' && !object_only)) {
    open_pulled();
    return c == '{';
  }
  fail_invalid_type(expected);
}

void TextReader::skip_unknown() { skip_value(); }

void TextReader::end_struct_array(std::size_t, bool closed) {
  // closed means that the end of the array was already consumed. Otherwise it has to end here: for
  // two fields, "[1,2,3]" fails at the 3 with "trailing characters".
  if (closed) return;
  int c = skip_ws();
  if (c == ']') {
    ++p_;
    close_pulled();
    return;
  }
  if (c == ',') {
    ++p_;
    c = skip_ws();
    if (c == ']') peek_err("trailing comma");
    peek_err("trailing characters");
  }
  if (c < 0) peek_err("EOF while parsing a list");
  peek_err("expected `,` or `]`");
}

void TextReader::read_content(Content& out) {
  take_pending_colon();
  parse_content(out);
}

// Accepts "Name", {"Name":null} and, if the type allows it, a plain number as the index.
std::size_t TextReader::read_enum_index(const TypeInfo& info) {
  int c = begin_value();
  if (c == '"') {
    ++p_;
    std::string_view name = parse_string();
    std::size_t idx = enum_by_name(info, name);
    if (idx == static_cast<std::size_t>(-1)) err(unknown_variant(name, enum_names(info)));
    return idx;
  }
  if (c == '{') {
    // The object is opened and closed within this call, so it needs no entry in first_.
    open();
    c = skip_ws();
    std::size_t idx = 0;
    if (c == '"') {
      ++p_;
      std::string_view name = parse_string();
      idx = enum_by_name(info, name);
      if (idx == static_cast<std::size_t>(-1)) err(unknown_variant(name, enum_names(info)));
    } else {
      fail_invalid_type("variant identifier");
    }
    expect_colon();
    c = skip_ws();
    if (c == 'n') {
      take_literal("null");
    } else {
      fail_invalid_type("unit");
    }
    // Exactly one pair is allowed, so a comma here is an error as well.
    c = skip_ws();
    if (c == '}') {
      ++p_;
      leave();
      return idx;
    }
    if (c < 0) err("EOF while parsing an object");
    err("expected value");
  }
  if (info.enum_accepts_index && (c == '-' || is_digit(c))) {
    Number n = parse_number();
    // Only a non-negative whole number can be an index; -1 and 1.0 are both reported as invalid
    // types.
    if (n.type == Value::Type::unsigned_integer) {
      try {
        return enum_by_index(info, n.u);
      } catch (const Error& e) {
        err(e.detail());
      }
    }
    err(invalid_type(describe(number_value(n)), "variant index"));
  }
  if (c < 0) peek_err("EOF while parsing a value");
  peek_err("expected value");
}

std::size_t TextReader::read_tagged_content(const TypeInfo& info, std::string_view expected, Content& rest) {
  int c = begin_value();
  // With no pulled container open, this value is the document root. read_text then lets errors
  // that carry no position pass through unchanged.
  if (first_.empty()) root_tagged_ = true;
  auto read_tag = [&]() -> std::size_t {
    if (begin_value() == '"') {
      ++p_;
      std::string_view tag = parse_string();
      try {
        return variant_by_tag(info, tag);
      } catch (const Error& e) {
        err(e.detail());
      }
    }
    fail_invalid_type("variant identifier");
  };
  if (c == '{') {
    open_pulled();
    rest.kind = Content::Kind::object;
    std::size_t idx = 0;
    bool have_tag = false;
    std::string_view key;
    // The tag may stand anywhere among the keys. With the tag named "t", {"x":1,"t":"A","y":2}
    // leaves x and y in rest, in that order, for the chosen variant to read afterwards.
    while (next_key_view(key)) {
      if (key == info.tag) {
        if (have_tag) err(duplicate_field(info.tag));
        idx = read_tag();
        have_tag = true;
        continue;
      }
      rest.items.emplace_back();
      // Copied before the value is read, because a string inside the value could overwrite the
      // buffer that key points to.
      rest.items.back().key.assign(key);
      read_content(rest.items.back());
    }
    if (!have_tag) err(missing_field(info.tag));
    return idx;
  }
  if (c == '[') {
    open_pulled();
    rest.kind = Content::Kind::array;
    // In array form the tag must be the first element, so an empty array counts as a missing tag.
    if (!next_element()) err(missing_field(info.tag));
    std::size_t idx = read_tag();
    while (next_element()) {
      rest.items.emplace_back();
      parse_content(rest.items.back());
    }
    return idx;
  }
  fail_invalid_type(expected);
}

void TextReader::end_document() {
  int c = skip_ws();
  // Only whitespace may follow the value.
  if (c >= 0) peek_err("trailing characters");
}

// ---- entry points ------------------------------------------------------------------------

void read_text(std::string_view text, void (*fn)(Reader&, void*), void* target, NullName null_name) {
  TextReader r(text);
  r.set_null_name(null_name);
  try {
    fn(r, target);
  } catch (const Error& e) {
    // Errors raised by fn without a position get the cursor's, which is where reading stopped.
    // Those that already have one are passed on untouched.
    if (!e.has_position() && !r.root_tagged()) r.rethrow_positioned(e);
    throw;
  }
  r.end_document();
}

Value parse_unlimited(std::string_view text) {
  // Passing false turns off the countdown in enter(), so nesting depth is not checked.
  TextReader r(text, false);
  Value v;
  r.read_value(v);
  r.end_document();
  return v;
}

}  // namespace kiv::json::detail

namespace kiv::json {

Value parse(std::string_view text) {
  detail::TextReader r(text);
  Value v;
  r.read_value(v);
  // Without this call "1 2" would be accepted as 1.
  r.end_document();
  return v;
}

}  // namespace kiv::json
