// kiv::json::Value — the generic JSON value, with its parser and writers.
//
// A Value is null, a boolean, a number, a string, an array or an object.
// Numbers keep their representation class apart: a non-negative integer
// (u64), a negative integer (i64) or a floating-point number (f64). The class
// takes part in equality, so Value(1) != Value(1.0). A non-negative signed
// integer is stored in the unsigned class, as a parsed "5" would be.
// Floating-point values are always finite: constructing one from NaN or an
// infinity yields null.
// Objects keep their members sorted by ascending byte order of the keys, hold
// each key once, and are written in that order.
//
// Values own their contents (deep copies on copy). Distinct Values may be used
// from different threads; one Value is not synchronised.
//
//   using kiv::json::Value;
//   Value v = Value::object({{"tool", "search"}, {"retries", 3}, {"tags", Value::array({"a", 1.5})}});
//   if (const Value* t = v.find("tool"); t && t->is_string()) use(t->as_string());
//   std::string text = kiv::json::to_string(v);   // {"retries":3,"tags":["a",1.5],"tool":"search"}
//   Value back = kiv::json::parse(text);          // throws kiv::json::Error
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/json/error.hpp"

namespace kiv::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // non-negative integer, held as u64
    negative_integer,  // negative integer, held as i64
    floating,          // finite f64
    string,
    array,
    object,
  };

  Value() noexcept : type_(Type::null) { u_ = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : type_(Type::boolean) { b_ = b; }
  Value(int v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long long v) noexcept;
  Value(unsigned v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v) noexcept : type_(Type::unsigned_integer) { u_ = v; }
  Value(double v) noexcept;  // non-finite -> null
  Value(float v) noexcept : Value(static_cast<double>(v)) {}
  Value(const char* s) : type_(Type::string) { new (&s_) std::string(s); }
  Value(std::string s) noexcept : type_(Type::string) { new (&s_) std::string(std::move(s)); }
  Value(std::string_view s) : type_(Type::string) { new (&s_) std::string(s); }
  Value(Array a);
  Value(Object o);

  // Builders: Value::array({1, "x"}), Value::object({{"k", 1}, {"j", true}}).
  // A key given twice in object() keeps its last value.
  static Value array(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<std::pair<std::string, Value>> members = {});
  // Exact number constructors (for generic code).
  static Value from_u64(std::uint64_t v) noexcept { return Value(static_cast<unsigned long long>(v)); }
  static Value from_i64(std::int64_t v) noexcept { return Value(static_cast<long long>(v)); }
  static Value from_f64(double v) noexcept { return Value(v); }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::null; }
  bool is_bool() const noexcept { return type_ == Type::boolean; }
  bool is_number() const noexcept {
    return type_ == Type::unsigned_integer || type_ == Type::negative_integer || type_ == Type::floating;
  }
  bool is_integer() const noexcept {
    return type_ == Type::unsigned_integer || type_ == Type::negative_integer;
  }
  bool is_unsigned() const noexcept { return type_ == Type::unsigned_integer; }
  bool is_negative() const noexcept { return type_ == Type::negative_integer; }
  bool is_float() const noexcept { return type_ == Type::floating; }
  bool is_string() const noexcept { return type_ == Type::string; }
  bool is_array() const noexcept { return type_ == Type::array; }
  bool is_object() const noexcept { return type_ == Type::object; }

  // Checked accessors: throw std::logic_error when the value has another type.
  bool as_bool() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();
  // Any number converted to f64 (for ordering comparisons); throws when not a number.
  double as_f64() const;

  // Lenient accessors: nullptr / nullopt when the value has another type.
  const bool* get_bool() const noexcept { return type_ == Type::boolean ? &b_ : nullptr; }
  const std::string* get_string() const noexcept { return type_ == Type::string ? &s_ : nullptr; }
  std::string* get_string() noexcept { return type_ == Type::string ? &s_ : nullptr; }
  const Array* get_array() const noexcept { return type_ == Type::array ? a_ : nullptr; }
  Array* get_array() noexcept { return type_ == Type::array ? a_ : nullptr; }
  const Object* get_object() const noexcept { return type_ == Type::object ? o_ : nullptr; }
  Object* get_object() noexcept { return type_ == Type::object ? o_ : nullptr; }
  // The integer as u64 / i64 when it is an integer representable in that type.
  std::optional<std::uint64_t> get_u64() const noexcept;
  std::optional<std::int64_t> get_i64() const noexcept;
  // Any number as f64.
  std::optional<double> get_f64() const noexcept;
  // Raw number access by class (precondition: the matching is_* holds).
  std::uint64_t raw_u64() const noexcept { return u_; }
  std::int64_t raw_i64() const noexcept { return i_; }
  double raw_f64() const noexcept { return d_; }

  // Objects: the member or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Objects: non-const operator[] inserts null when missing; a null Value
  // becomes an empty object first. Throws std::logic_error for other types.
  Value& operator[](std::string_view key);
  // Const operator[]: the member, or a shared null Value when missing or not an object.
  const Value& operator[](std::string_view key) const noexcept;
  // Arrays: element access (checked: throws std::out_of_range / std::logic_error).
  Value& operator[](std::size_t index);
  const Value& operator[](std::size_t index) const;
  Value& operator[](int index) { return (*this)[static_cast<std::size_t>(index)]; }
  const Value& operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }
  // Objects: inserts or replaces; a null Value becomes an empty object first.
  Value& set(std::string key, Value v);
  // Objects: removes the member; answers whether it was there.
  bool erase(std::string_view key);
  // Arrays: appends; a null Value becomes an empty array first.
  void push_back(Value v);

  // Number of elements (array) or members (object); 0 for every other type.
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Exact equality: same type, numbers of the same class with equal value,
  // objects with equal key sets and values, arrays element by element.
  friend bool operator==(const Value& a, const Value& b) noexcept;
  friend bool operator!=(const Value& a, const Value& b) noexcept { return !(a == b); }

  void swap(Value& other) noexcept;

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Type type_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array* a_;
    Object* o_;
  };
};

// ---- Parsing ---------------------------------------------------------------

// Parses exactly one JSON value (surrounding space, tab, LF, CR allowed).
// Nesting deeper than 127 arrays/objects fails with "recursion limit exceeded".
// A key given twice in an object keeps its last value.
// Throws Error with the position of the failure.
Value parse(std::string_view text);

// ---- Writing ---------------------------------------------------------------

// Compact JSON text: no whitespace, object members in key byte order.
std::string to_string(const Value& v);
void append(std::string& out, const Value& v);
// Pretty JSON text: two-space indentation, "key": value, empty containers as
// [] and {}, no trailing newline.
std::string to_string_pretty(const Value& v);
void append_pretty(std::string& out, const Value& v);

// Appends s as a JSON string literal: quotes; \" \\ \n \r \t \b \f escaped;
// other control characters as \u00XX with lowercase hex; "/" and non-ASCII
// bytes are copied unchanged.
void append_quoted(std::string& out, std::string_view s);
// Appends a float in its JSON form: shortest text that reads back to the same
// value, always marked as a float ("1.0"); plain decimal for decimal exponents
// from -5 up to 15 ("0.00001", "123456789012345.0"), scientific otherwise
// ("1e+16", "1.5e-7", "1e-6"); NaN and infinities as null.
void append_double(std::string& out, double d);
std::string format_double(double d);

// ---- Display form used in messages ----------------------------------------

// The debug display of a value: Null, Bool(true), Number(5), Number(-2),
// Number(5.0), String("x\"y"), Array [Number(1), Bool(true)],
// Object {"a": Number(1), "b": Null}. Empty containers: "Array []", "Object {}".
std::string display(const Value& v);
void append_display(std::string& out, const Value& v);
// A text in double quotes as that display writes strings: \" \\ \n \r \t \0 escaped, other
// control and non-printable characters as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view s);

// Order-insensitive hashing is not offered; see kiv/json/siphash.hpp for the
// digest of a value's canonical text.

}  // namespace kiv::json
