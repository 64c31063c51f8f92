// The reading error messages and the descriptions of unexpected values.
#include <limits>

#include "format.hpp"
#include "kiv/base/utf8.hpp"
#include "reader_core.hpp"

namespace kiv::json {

// The marker after fail() lets the compiler drop the return path, so an implementation of fail()
// must throw and not come back.
void Reader::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
  fail(detail::invalid_value(unexpected, expected));
  __builtin_unreachable();
}

std::string invalid_type_message(const Value& found, std::string_view expected, NullName null_name) {
  return invalid_type_error(found, expected, null_name).message;
}

// null_name only changes how a null is named. With the integer 5 found and "a string" expected,
// the message is "invalid type: integer `5`, expected a string", and the detail's found field
// holds just "integer".
ErrorDetail invalid_type_error(const Value& found, std::string_view expected, NullName null_name) {
  if (found.is_array()) return detail::invalid_type("sequence", expected);
  if (found.is_object()) return detail::invalid_type("map", expected);
  return detail::invalid_type(detail::describe(found, null_name), expected);
}

ErrorDetail described_invalid_type_error(std::string_view found, std::string_view expected) {
  return detail::invalid_type(found, expected);
}

ErrorDetail invalid_length_error(std::size_t length, std::string_view expected) {
  return detail::invalid_length(length, expected);
}

ErrorDetail missing_field_error(std::string_view name) { return detail::missing_field(name); }

ErrorDetail duplicate_field_error(std::string_view name) { return detail::duplicate_field(name); }

ErrorDetail unknown_variant_error(std::string_view name, const std::vector<std::string_view>& expected) {
  return detail::unknown_variant(name, expected);
}

namespace detail {

// The excerpt is escaped inside the quotes, while the note follows the closing quote, so a reader
// does not take it for part of the string.
void append_describe_string(std::string& out, std::string_view s) {
  out += "string ";
  append_debug_string(out, base::utf8::message_excerpt(s));
  out += base::utf8::excerpt_note(s);
}

std::string describe_u64(std::uint64_t v) {
  std::string out = "integer `";
  append_u64(out, v);
  out += '`';
  return out;
}

std::string describe_i64(std::int64_t v) {
  std::string out = "integer `";
  append_i64(out, v);
  out += '`';
  return out;
}

// The plain form keeps its decimal point, so 1.0 shows as `1.0` and cannot be mistaken for the
// integer `1` in a type mismatch.
std::string describe_f64(double v) {
  std::string out = "floating point `";
  append_float_plain(out, v);
  out += '`';
  return out;
}

std::string describe(const Value& v, NullName null_name) {
  switch (v.type()) {
    case Value::Type::null:
      return null_name == NullName::null ? "null" : "unit value";
    case Value::Type::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::unsigned_integer:
      return describe_u64(v.raw_u64());
    case Value::Type::negative_integer:
      return describe_i64(v.raw_i64());
    case Value::Type::floating:
      return describe_f64(v.raw_f64());
    case Value::Type::string: {
      std::string out;
      append_describe_string(out, *v.get_string());
      return out;
    }
    case Value::Type::array:
      return "sequence";
    case Value::Type::object:
      return "map";
  }
  // Reached only if type() holds none of the enumerators; the switch has no default.
  return "unit value";
}

namespace {

// "<m>, expected <expected>"
std::string expecting(std::string m, std::string_view expected) {
  m += ", expected ";
  m += expected;
  return m;
}

// What a description names without the value it quotes: "string \"x\"" is a "string",
// "integer `5`" an "integer"; a description that quotes nothing is all name.
std::string found_name(std::string_view description) {
  // The name ends at the space before the first quote sign. In "floating point `1.5`" the
  // backquote is at 15 and the space at 14, so the first 14 characters remain. Searching from the
  // front matters: quote signs within a quoted string come after the opening one and cannot move
  // the cut. Without a space before the sign, the whole description is kept.
  const std::size_t quote = description.find_first_of("`\"");
  if (quote == std::string_view::npos || quote == 0 || description[quote - 1] != ' ') return std::string(description);
  return std::string(description.substr(0, quote - 1));
}

// The detail carries the same facts twice: joined in the message for people, and apart in expected
// and found for code that should not have to parse the message.
ErrorDetail mismatch(ErrorKind kind, std::string_view head, std::string_view unexpected, std::string_view expected) {
  ErrorDetail error(kind, expecting(std::string(head) + std::string(unexpected), expected));
  error.expected = std::string(expected);
  error.found = found_name(unexpected);
  return error;
}

// "unknown <what> `name`, expected ..." or "..., there are no <what>s"
ErrorDetail unknown_name(ErrorKind kind, std::string_view what, std::string_view name,
                         const std::vector<std::string_view>& expected) {
  // For "variant", the name x and the names a and b, the message is "unknown variant `x`, expected
  // `a` or `b`"; with no names it is "unknown variant `x`, there are no variants". The message
  // shows an excerpt of the name, but member keeps all of it.
  std::string m = "unknown ";
  m += what;
  m += " `";
  m += base::utf8::message_excerpt(name);
  m += '`';
  m += base::utf8::excerpt_note(name);
  // Starts with an empty message because the text still lacks its ending, which depends on the
  // list of expected names.
  ErrorDetail error(kind, {});
  error.member = std::string(name);
  if (!expected.empty()) {
    error.expected = one_of(expected);
    error.message = expecting(std::move(m), error.expected);
    return error;
  }
  m += ", there are no ";
  m += what;
  m += 's';
  error.message = std::move(m);
  return error;
}

ErrorDetail naming_field(ErrorKind kind, std::string m, std::string_view name) {
  ErrorDetail error(kind, std::move(m));
  error.member = std::string(name);
  return error;
}

}  // namespace

ErrorDetail invalid_type(std::string_view unexpected, std::string_view expected) {
  return mismatch(ErrorKind::invalid_type, "invalid type: ", unexpected, expected);
}

ErrorDetail invalid_value(std::string_view unexpected, std::string_view expected) {
  return mismatch(ErrorKind::invalid_value, "invalid value: ", unexpected, expected);
}

// Sets no found field, as there is no value to name, only a count: "invalid length 2, expected
// struct P with 3 elements".
ErrorDetail invalid_length(std::size_t len, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(m, len);
  ErrorDetail error(ErrorKind::invalid_length, expecting(std::move(m), expected));
  error.expected = std::string(expected);
  return error;
}

ErrorDetail missing_field(std::string_view name) {
  // The name goes in whole here; finish_absent passes a field's declared name, not text from the
  // input.
  std::string m = "missing field `";
  m += name;
  m += '`';
  return naming_field(ErrorKind::missing_field, std::move(m), name);
}

ErrorDetail duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m += base::utf8::message_excerpt(name);
  m += '`';
  m += base::utf8::excerpt_note(name);
  return naming_field(ErrorKind::duplicate_field, std::move(m), name);
}

// Callers have to rule out an empty list, as unknown_name does; otherwise the result would be a
// bare "one of " with nothing after it.
std::string one_of(const std::vector<std::string_view>& names) {
  std::string m;
  if (names.size() == 1) {
    m += '`';
    m += names[0];
    m += '`';
  } else if (names.size() == 2) {
    m += '`';
    m += names[0];
    m += "` or `";
    m += names[1];
    m += '`';
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += '`';
      m += names[i];
      m += '`';
    }
  }
  return m;
}

ErrorDetail unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  return unknown_name(ErrorKind::unknown_variant, "variant", name, expected);
}

ErrorDetail unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  return unknown_name(ErrorKind::unknown_field, "field", name, expected);
}

// The views copy no text, so they hold only as long as the text behind the names of info does.
std::vector<std::string_view> enum_names(const TypeInfo& info) {
  std::vector<std::string_view> names;
  for (const auto& e : info.names) names.push_back(e.name);
  return names;
}

std::vector<std::string_view> tag_names(const TypeInfo& info) {
  std::vector<std::string_view> names;
  for (const auto& v : info.variants) names.push_back(v.tag);
  return names;
}

// An exact tag wins even when a fallback variant comes before it, because the fallback is only
// remembered until all tags have been compared. With several fallbacks the last one counts. The
// error thrown here has no position.
std::size_t variant_by_tag(const TypeInfo& info, std::string_view tag) {
  std::size_t fallback = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < info.variants.size(); ++i) {
    if (info.variants[i].tag == tag) return i;
    if (info.variants[i].fallback) fallback = i;
  }
  if (fallback != static_cast<std::size_t>(-1)) return fallback;
  throw Error(unknown_variant(tag, tag_names(info)));
}

// The bound is exclusive: with three names, index 2 is accepted and index 3 gives "invalid value:
// integer `3`, expected variant index 0 <= i < 3". The comparison is done in 64 bits before the
// cast to size_t.
std::size_t enum_by_index(const TypeInfo& info, std::uint64_t index) {
  if (index < info.names.size()) return static_cast<std::size_t>(index);
  std::string exp = "variant index 0 <= i < ";
  append_u64(exp, info.names.size());
  throw Error(invalid_value(describe_u64(index), exp));
}

// Unlike variant_by_tag this does not throw; the caller must test for the all-ones result before
// using it as an index. If a name occurs twice, the first position is returned.
std::size_t enum_by_name(const TypeInfo& info, std::string_view name) {
  for (std::size_t i = 0; i < info.names.size(); ++i)
    if (info.names[i].name == name) return i;
  return static_cast<std::size_t>(-1);
}

// An integer that does not fit is an invalid value, anything else an invalid type. With max 255,
// 256 and -1 both fail as values, while 1.0 fails as a type: floats are not converted, even whole
// ones.
std::uint64_t check_u64(const Value& n, std::uint64_t max, std::string_view expected) {
  switch (n.type()) {
    case Value::Type::unsigned_integer:
      if (n.raw_u64() > max) throw Error(invalid_value(describe_u64(n.raw_u64()), expected));
      return n.raw_u64();
    case Value::Type::negative_integer:
      throw Error(invalid_value(describe_i64(n.raw_i64()), expected));
    default:
      throw Error(invalid_type(describe(n), expected));
  }
}

// Relies on min <= 0 <= max, since an unsigned value is compared only with max and a negative one
// only with min. For -128 to 127, 128 fails in the first case and -129 in the second.
std::int64_t check_i64(const Value& n, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (n.type()) {
    case Value::Type::unsigned_integer:
      // Compared as unsigned so that values above the int64 range are caught before the cast
      // below. A negative max would turn into a huge bound here.
      if (n.raw_u64() > static_cast<std::uint64_t>(max)) throw Error(invalid_value(describe_u64(n.raw_u64()), expected));
      return static_cast<std::int64_t>(n.raw_u64());
    case Value::Type::negative_integer:
      if (n.raw_i64() < min) throw Error(invalid_value(describe_i64(n.raw_i64()), expected));
      return n.raw_i64();
    default:
      throw Error(invalid_type(describe(n), expected));
  }
}

}  // namespace detail
}  // namespace kiv::json
