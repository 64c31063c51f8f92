// kiv::json codec — reading and writing typed values as JSON.
//
// Entry points (T is any type with a codec, see below):
//   T           read<T>(text[, null_name]) strict read from JSON text; errors carry " at line L column C"
//   void        read(text, T& out[, null_name])
//   T           from_value<T>(value)      read from an already parsed Value; errors carry no position
//   std::string write(const T&)           compact JSON text
//   void        write(std::string& out, const T&)          appends compact JSON text
//   std::string write_pretty(const T&)    two-space indented JSON text
//   Value       to_value(const T&)
// All of them throw kiv::json::Error on failure (writing never fails).
//
// Types with a codec: bool; std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t (unsigned long / unsigned long long), int, std::int64_t; double,
// float; std::string; Value; std::vector<T>; std::optional<T>;
// std::map<std::string, T> / std::unordered_map<std::string, T> (a key given twice
// keeps its later value); std::set<std::string>; and every record, enumeration
// or tagged union declared with KIV_JSON_DECLARE and defined with KIV_JSON_DEFINE,
// KIV_JSON_DEFINE_ENUM or KIV_JSON_DEFINE_TAGGED (see kiv/json/record.hpp).
//
// A type of your own can also get a hand-written codec: declare, in its
// namespace, the two functions that KIV_JSON_DECLARE declares
//   void kiv_json_read(kiv::json::Reader&, T&);
//   void kiv_json_write(kiv::json::Writer&, const T&);
// and implement them with the Reader / Writer operations below.
//
// Thread-safety: the free functions are reentrant; Reader and Writer objects
// belong to one call.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::json {

namespace detail {
struct TypeInfo;  // the description of a record, enumeration or tagged union
class ReaderCore;
}  // namespace detail

// How "invalid type: {}, expected {}" names a JSON null that was found where another kind
// was expected: "unit value" (the default) or "null" (the readers of the platform services'
// records). Every other description is the same either way.
enum class NullName : std::uint8_t { unit_value, null };

// "invalid type: {found}, expected {expected}" for a value already read: scalars as the
// reader describes them, arrays as "sequence", objects as "map".
std::string invalid_type_message(const Value& found, std::string_view expected,
                                 NullName null_name = NullName::unit_value);

// The errors the records' readers make, for readers written by hand: the same texts, with the
// kind, member, expectation and found part set. invalid_type_error describes `found` as
// invalid_type_message does; described_invalid_type_error takes the words for a found thing
// that is no value ("unit variant"). unknown_variant_error names the variants expected as the
// enumerations' readers do ("`a` or `b`", "one of `a`, `b`, `c`"), the name read quoted as a
// bounded excerpt.
ErrorDetail invalid_type_error(const Value& found, std::string_view expected,
                               NullName null_name = NullName::unit_value);
ErrorDetail described_invalid_type_error(std::string_view found, std::string_view expected);
ErrorDetail invalid_length_error(std::size_t length, std::string_view expected);  // "invalid length {n}, expected {}"
ErrorDetail missing_field_error(std::string_view name);                         // "missing field `{name}`"
ErrorDetail duplicate_field_error(std::string_view name);                       // "duplicate field `{name}`"
// "unknown variant `{name}`, expected {expected}"
ErrorDetail unknown_variant_error(std::string_view name, const std::vector<std::string_view>& expected);

// ---- Reader ----------------------------------------------------------------
//
// A pull reader over one JSON value. Implementations read from text (with
// positions, duplicate-member checks, depth limit), from a parsed Value, or
// from members buffered while looking for a union's tag. Every operation fails
// by throwing Error with the system's messages; "expected" texts are the
// expectation shown in "invalid type: {}, expected {}" (e.g. "u32",
// "a string", "a sequence", "struct Foo").
class Reader {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  virtual ~Reader() = default;

  // The kind of the next value, not consumed. From text, a character that
  // cannot start a value fails with the syntax error.
  virtual Kind peek() = 0;

  // Consumes null and answers true when the next value is null; otherwise
  // consumes nothing and answers false.
  virtual bool read_null() = 0;
  // "a boolean"
  virtual bool read_bool() = 0;
  // An integer without fraction/exponent in [0, max]; negatives and too large
  // values fail with "invalid value: integer `N`, expected <expected>",
  // fractions and other kinds with "invalid type: ...".
  virtual std::uint64_t read_u64(std::uint64_t max, std::string_view expected) = 0;
  // An integer without fraction/exponent in [min, max].
  virtual std::int64_t read_i64(std::int64_t min, std::int64_t max, std::string_view expected) = 0;
  // Any JSON number as f64.
  virtual double read_f64(std::string_view expected) = 0;
  virtual void read_string(std::string& out, std::string_view expected) = 0;
  std::string read_string(std::string_view expected = "a string") {
    std::string s;
    read_string(s, expected);
    return s;
  }
  // Any JSON value (objects keep the last of repeated keys).
  virtual void read_value(Value& out) = 0;
  // Skips one value of any kind.
  virtual void skip_value() = 0;

  // Arrays: begin_array fails with invalid type unless the next value is an
  // array; then call next_element() before each element and read the element;
  // next_element() answers false after the last one (and closes the array).
  virtual void begin_array(std::string_view expected) = 0;
  virtual bool next_element() = 0;

  // Objects / maps: begin_object fails with invalid type unless the next value
  // is an object; next_key() yields each member name in text order (from a
  // Value: in key order), then the member's value must be read or skipped;
  // answers false after the last member (and closes the object).
  virtual void begin_object(std::string_view expected) = 0;
  virtual bool next_key(std::string& key) = 0;

  // Fails with a message of the caller's own (e.g. a bad timestamp), with the
  // position convention of the source (text: the last character consumed).
  [[noreturn]] virtual void fail(ErrorDetail error) = 0;
  // Fails with "invalid type: <description of the next value>, expected <expected>".
  [[noreturn]] virtual void fail_invalid_type(std::string_view expected) = 0;
  // "invalid value: <unexpected>, expected <expected>" for a value already
  // read, e.g. invalid_value("integer `300`", "u8").
  [[noreturn]] void fail_invalid_value(std::string_view unexpected, std::string_view expected);

  // Used by the record machinery.
  virtual detail::ReaderCore& core() = 0;
};

// ---- Writer ----------------------------------------------------------------
//
// Appends JSON text to a caller-owned buffer. Commas and (in pretty mode)
// indentation are inserted automatically: call key() before each object
// member's value; array elements need nothing.
// With sorted keys, records write their members in ascending byte order of the
// names, as to_value would hold them; a hand-written codec that writes an
// object consults sorted_keys() to do the same.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(&out), pretty_(pretty) {}

  std::string& buffer() noexcept { return *out_; }
  bool pretty() const noexcept { return pretty_; }
  bool sorted_keys() const noexcept { return sorted_keys_; }
  void set_sorted_keys(bool sorted) noexcept { sorted_keys_ = sorted; }

  void null_value();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // shortest round-trip form, non-finite as null
  // A 32-bit float in the shortest form that reads back to the same float
  // (0.8f as 0.8; a whole number keeps ".0"), non-finite as null.
  void f32_shortest(float v);
  void string(std::string_view s);
  void value(const Value& v);  // object members in key byte order
  // Appends already formed JSON text as one value (the caller guarantees it is valid).
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view k);
  // The key `k` given also as its compact written form `written`: ',' then the key quoted,
  // escaped and followed by ':'. Unless the output is pretty it is appended as it is, without
  // the comma before the first member.
  void key(std::string_view k, std::string_view written);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent();
  void open(char bracket);
  void close(char bracket);

  std::string* out_;
  bool pretty_;
  bool sorted_keys_ = false;
  bool need_comma_ = false;
  bool after_key_ = false;
  int depth_ = 0;
  bool container_empty_ = false;
};

// ---- Codec trait -----------------------------------------------------------

template <class T, class Enable = void>
struct Codec {
  // Records, enums, unions and hand-written codecs: found by argument-dependent lookup.
  static void read(Reader& r, T& v) { kiv_json_read(r, v); }
  static void write(Writer& w, const T& v) { kiv_json_write(w, v); }
};

template <class T>
void read_into(Reader& r, T& v) {
  Codec<T>::read(r, v);
}
template <class T>
void write_to(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Runs one read over text / a Value: the whole text must hold one value.
namespace detail {
void read_text(std::string_view text, void (*fn)(Reader&, void*), void* target,
               NullName null_name = NullName::unit_value);
void read_value(const Value& value, void (*fn)(Reader&, void*), void* target);
Value parse_unlimited(std::string_view text);
template <class T>
void read_thunk(Reader& r, void* p) {
  Codec<T>::read(r, *static_cast<T*>(p));
}
}  // namespace detail

template <class T>
void read(std::string_view text, T& out, NullName null_name = NullName::unit_value) {
  detail::read_text(text, &detail::read_thunk<T>, &out, null_name);
}
template <class T>
T read(std::string_view text, NullName null_name = NullName::unit_value) {
  T out{};
  read(text, out, null_name);
  return out;
}
template <class T>
void from_value(const Value& value, T& out) {
  detail::read_value(value, &detail::read_thunk<T>, &out);
}
template <class T>
T from_value(const Value& value) {
  T out{};
  from_value(value, out);
  return out;
}

namespace detail {
// Appends v's text, compact or two-space indented.
template <class T>
void write_text(std::string& out, const T& v, bool pretty) {
  Writer w(out, pretty);
  Codec<T>::write(w, v);
}
template <class T>
std::string text_of(const T& v, bool pretty) {
  std::string out;
  write_text(out, v, pretty);
  return out;
}
}  // namespace detail

template <class T>
void write(std::string& out, const T& v) {
  detail::write_text(out, v, false);
}
template <class T>
std::string write(const T& v) {
  return detail::text_of(v, false);
}
// The compact text of to_value(v) (object members in key byte order at every
// depth), written directly where the type allows it.
template <class T>
std::string write_sorted(const T& v) {
  std::string out;
  Writer w(out);
  w.set_sorted_keys(true);
  Codec<T>::write(w, v);
  return out;
}
template <class T>
void write_pretty(std::string& out, const T& v) {
  detail::write_text(out, v, true);
}
template <class T>
std::string write_pretty(const T& v) {
  return detail::text_of(v, true);
}
namespace detail {
// Building a Value straight from a typed value, with the same result as parsing its written text.
// A part that cannot be built so (a string that is not valid UTF-8, which the text form refuses)
// throws NeedsText, and to_value then takes the text path for the whole value.
struct NeedsText {};
// Throws NeedsText unless `s` is valid UTF-8.
void check_text(std::string_view s);
// Throws NeedsText unless every string and key inside `v` is valid UTF-8.
void check_texts(const Value& v);
// `out` from the text of a hand-written codec (or a member's own writer).
void value_from_text(std::string_view text, Value& out);
// `out` from a record, enumeration or tagged union through its description.
void described_to_value(const TypeInfo& info, const void* obj, Value& out);

template <class T>
concept Described = requires { kiv_json_type_info(static_cast<const T*>(nullptr)); };

template <class T, class Enable = void>
struct ValueOf {
  static void build(const T& v, Value& out) {
    if constexpr (Described<T>) {
      described_to_value(kiv_json_type_info(static_cast<const T*>(nullptr)), &v, out);
    } else {
      std::string text;
      Writer w(text);
      Codec<T>::write(w, v);
      value_from_text(text, out);
    }
  }
};
template <class T>
void build_value(const T& v, Value& out) {
  ValueOf<T>::build(v, out);
}
}  // namespace detail

// Records and containers are built directly; the result equals parsing write(v).
template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else {
    Value out;
    try {
      detail::build_value(v, out);
    } catch (const detail::NeedsText&) {
      return detail::parse_unlimited(write(v));
    }
    return out;
  }
}

// ---- Built-in codecs -------------------------------------------------------

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& v) { v = r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  else if constexpr (sizeof(T) == 2) return "u16";
  else if constexpr (sizeof(T) == 4) return "u32";
  else return "u64";
}
template <class T>
constexpr std::string_view signed_name() {
  if constexpr (sizeof(T) == 1) return "i8";
  else if constexpr (sizeof(T) == 2) return "i16";
  else if constexpr (sizeof(T) == 4) return "i32";
  else return "i64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static void read(Reader& r, T& v) {
    v = static_cast<T>(r.read_u64(static_cast<std::uint64_t>(static_cast<T>(-1)), detail::unsigned_name<T>()));
  }
  static void write(Writer& w, T v) { w.u64(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>>> {
  static void read(Reader& r, T& v) {
    v = static_cast<T>(r.read_i64(static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                  static_cast<std::int64_t>(std::numeric_limits<T>::max()),
                                  detail::signed_name<T>()));
  }
  static void write(Writer& w, T v) { w.i64(v); }
};

template <>
struct Codec<double> {
  static void read(Reader& r, double& v) { v = r.read_f64("f64"); }
  static void write(Writer& w, double v) { w.f64(v); }
};

// f32: read as any JSON number and narrowed; written widened to f64
// (0.8f is written 0.800000011920929).
template <>
struct Codec<float> {
  static void read(Reader& r, float& v) { v = static_cast<float>(r.read_f64("f32")); }
  static void write(Writer& w, float v) { w.f64(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& v) { r.read_string(v, "a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static void read(Reader& r, Value& v) { r.read_value(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// Optional: null (and, as a record member, absence) means none.
template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& v) {
    if (r.read_null()) {
      v.reset();
      return;
    }
    v.emplace();
    Codec<T>::read(r, *v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null_value();
  }
};

namespace detail {
// Sequences are written element by element.
template <class Seq>
void write_sequence(Writer& w, const Seq& v) {
  w.begin_array();
  for (const auto& e : v) Codec<typename Seq::value_type>::write(w, e);
  w.end_array();
}

// Maps from text: a key given twice keeps its later value. Written in the
// container's iteration order (sorted for std::map).
template <class Map>
struct MapCodec {
  using T = typename Map::mapped_type;
  static void read(Reader& r, Map& v) {
    v.clear();
    r.begin_object("a map");
    std::string k;
    while (r.next_key(k)) {
      T item{};
      Codec<T>::read(r, item);
      v.insert_or_assign(k, std::move(item));
    }
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};
}  // namespace detail

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void read(Reader& r, std::vector<T, A>& v) {
    v.clear();
    r.begin_array("a sequence");
    while (r.next_element()) {
      v.emplace_back();
      Codec<T>::read(r, v.back());
    }
  }
  static void write(Writer& w, const std::vector<T, A>& v) { detail::write_sequence(w, v); }
};

template <class C>
struct Codec<std::set<std::string, C>> {
  static void read(Reader& r, std::set<std::string, C>& v) {
    v.clear();
    r.begin_array("a sequence");
    std::string s;
    while (r.next_element()) {
      Codec<std::string>::read(r, s);
      v.insert(s);
    }
  }
  static void write(Writer& w, const std::set<std::string, C>& v) { detail::write_sequence(w, v); }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> : detail::MapCodec<std::map<std::string, T, C, A>> {};

template <class T, class H, class E, class A>
struct Codec<std::unordered_map<std::string, T, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, T, H, E, A>> {};

namespace detail {
template <>
struct ValueOf<bool> {
  static void build(bool v, Value& out) { out = Value(v); }
};
template <class T>
struct ValueOf<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char>>> {
  static void build(T v, Value& out) { out = Value::from_u64(v); }
};
template <class T>
struct ValueOf<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>>> {
  static void build(T v, Value& out) { out = Value::from_i64(v); }
};
// Floats are written widened to f64, non-finite as null: as Value's own constructor does.
template <>
struct ValueOf<double> {
  static void build(double v, Value& out) { out = Value::from_f64(v); }
};
template <>
struct ValueOf<float> {
  static void build(float v, Value& out) { out = Value::from_f64(static_cast<double>(v)); }
};
template <>
struct ValueOf<std::string> {
  static void build(const std::string& v, Value& out) {
    check_text(v);
    out = Value(v);
  }
};
template <>
struct ValueOf<Value> {
  static void build(const Value& v, Value& out) {
    check_texts(v);
    out = v;
  }
};
template <class T>
struct ValueOf<std::optional<T>> {
  static void build(const std::optional<T>& v, Value& out) {
    if (v) ValueOf<T>::build(*v, out);
    else out = Value();
  }
};
template <class Seq>
void sequence_to_value(const Seq& v, Value& out) {
  Array items(v.size());
  std::size_t i = 0;
  for (const auto& e : v) ValueOf<typename Seq::value_type>::build(e, items[i++]);
  out = Value(std::move(items));
}
// Maps: a key met twice keeps its later value, as reading the text back would.
template <class Map>
void map_to_value(const Map& v, Value& out) {
  Object members;
  for (const auto& [k, e] : v) {
    check_text(k);
    auto it = members.lower_bound(k);
    if (it == members.end() || it->first != k)
      it = members.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple());
    ValueOf<typename Map::mapped_type>::build(e, it->second);
  }
  out = Value(std::move(members));
}
template <class T, class A>
struct ValueOf<std::vector<T, A>> {
  static void build(const std::vector<T, A>& v, Value& out) { sequence_to_value(v, out); }
};
template <class C>
struct ValueOf<std::set<std::string, C>> {
  static void build(const std::set<std::string, C>& v, Value& out) { sequence_to_value(v, out); }
};
template <class T, class C, class A>
struct ValueOf<std::map<std::string, T, C, A>> {
  static void build(const std::map<std::string, T, C, A>& v, Value& out) { map_to_value(v, out); }
};
template <class T, class H, class E, class A>
struct ValueOf<std::unordered_map<std::string, T, H, E, A>> {
  static void build(const std::unordered_map<std::string, T, H, E, A>& v, Value& out) { map_to_value(v, out); }
};
}  // namespace detail

}  // namespace kiv::json

// Declares the codec of a record, enumeration or tagged union in a header,
// in the namespace of Type. The definition (KIV_JSON_DEFINE...) goes in one .cpp.
#define KIV_JSON_DECLARE(Type)                                                  \
  void kiv_json_read(::kiv::json::Reader& kiv_json_reader, Type& kiv_json_value); \
  void kiv_json_write(::kiv::json::Writer& kiv_json_writer, const Type& kiv_json_value); \
  const ::kiv::json::detail::TypeInfo& kiv_json_type_info(const Type*)
