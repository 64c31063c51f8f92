/*
 * Implements the JSON value as a tagged union: type_ says which union member is live. Scalars and
 * the string sit inside the value itself, while arrays and objects are heap allocations it owns.
 * Construction, assignment and destruction all rest on destroy, copy_from and move_from, which
 * keep the tag and the storage in step. Of the accessors, the as_ forms throw on a wrong type, the
 * get_ forms and find answer empty, and the modifying ones turn a null into the container they
 * need. Equality and a debug-style display form walk the tree recursively.
 */
#include "kiv/json/value.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "format.hpp"
#include "kiv/base/no_destroy.hpp"

namespace kiv::json {

// Negative_integer is kept for values below zero, so 0 and 5 are stored as unsigned. Equality
// compares the types first and depends on this.
Value::Value(long long v) noexcept {
  if (v < 0) {
    type_ = Type::negative_integer;
    i_ = v;
  } else {
    type_ = Type::unsigned_integer;
    u_ = static_cast<std::uint64_t>(v);
  }
}

Value::Value(double v) noexcept {
  // JSON has no text for NaN or the infinities, so they become null.
  if (std::isfinite(v)) {
    type_ = Type::floating;
    d_ = v;
  } else {
    type_ = Type::null;
    u_ = 0;
  }
}

Value::Value(Array a) : type_(Type::array) { a_ = new Array(std::move(a)); }
Value::Value(Object o) : type_(Type::object) { o_ = new Object(std::move(o)); }

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

Value Value::object(std::initializer_list<std::pair<std::string, Value>> members) {
  Object o;
  // A repeated name keeps its last value.
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return Value(std::move(o));
}

Value::Value(const Value& other) : type_(Type::null) { copy_from(other); }
Value::Value(Value&& other) noexcept : type_(Type::null) { move_from(std::move(other)); }

// The copy is made before anything is released. If it throws, this value is unchanged, and
// assigning a value from one of its own elements works.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    swap(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(std::move(other));
  }
  return *this;
}

Value::~Value() { destroy(); }

void Value::destroy() noexcept {
  switch (type_) {
    case Type::string:
      // The string was built with placement new inside the union, so its destructor has to be
      // called by hand.
      s_.~basic_string();
      break;
    case Type::array:
      delete a_;
      break;
    case Type::object:
      delete o_;
      break;
    default:
      break;
  }
  // Back to null, so that a later destroy finds nothing to release.
  type_ = Type::null;
  u_ = 0;
}

// Overwrites the storage without releasing it, so this value must hold nothing when called.
// Containers are copied deeply.
void Value::copy_from(const Value& other) {
  switch (other.type_) {
    case Type::string:
      new (&s_) std::string(other.s_);
      break;
    case Type::array:
      a_ = new Array(*other.a_);
      break;
    case Type::object:
      o_ = new Object(*other.o_);
      break;
    default:
      // The union members share their storage, so copying u_ carries over a boolean or a number of
      // any class.
      u_ = other.u_;
      break;
  }
  // Set last: if an allocation above throws, the type still says null and no half-made member is
  // ever released.
  type_ = other.type_;
}

// Like copy_from, expects this value to hold nothing. The source ends up null, which leaves a
// moved array or object with a single owner.
void Value::move_from(Value&& other) noexcept {
  if (other.type_ == Type::string) {
    new (&s_) std::string(std::move(other.s_));
    // The moved-from string must still be destroyed here, because once the type is null destroy no
    // longer does it.
    other.s_.~basic_string();
  } else {
    u_ = other.u_;  // also carries the pointers and the other scalars
  }
  type_ = other.type_;
  other.type_ = Type::null;
  other.u_ = 0;
}

void Value::swap(Value& other) noexcept {
  Value tmp(std::move(other));
  other = std::move(*this);
  *this = std::move(tmp);
}

namespace {
[[noreturn]] void wrong_type(const char* what) { throw std::logic_error(std::string("json value is not ") + what); }
}  // namespace

bool Value::as_bool() const {
  if (type_ != Type::boolean) wrong_type("a boolean");
  return b_;
}
const std::string& Value::as_string() const {
  if (type_ != Type::string) wrong_type("a string");
  return s_;
}
std::string& Value::as_string() {
  if (type_ != Type::string) wrong_type("a string");
  return s_;
}
const Array& Value::as_array() const {
  if (type_ != Type::array) wrong_type("an array");
  return *a_;
}
Array& Value::as_array() {
  if (type_ != Type::array) wrong_type("an array");
  return *a_;
}
const Object& Value::as_object() const {
  if (type_ != Type::object) wrong_type("an object");
  return *o_;
}
Object& Value::as_object() {
  if (type_ != Type::object) wrong_type("an object");
  return *o_;
}
// Accepts every number class, unlike the other as_ functions, which want one exact type.
double Value::as_f64() const {
  auto d = get_f64();
  if (!d) wrong_type("a number");
  return *d;
}

// No conversion is tried: a negative integer or a floating 1.0 gives nullopt.
std::optional<std::uint64_t> Value::get_u64() const noexcept {
  if (type_ == Type::unsigned_integer) return u_;
  return std::nullopt;
}
std::optional<std::int64_t> Value::get_i64() const noexcept {
  if (type_ == Type::negative_integer) return i_;
  // Unsigned values fit up to 9223372036854775807; one more gives nullopt.
  if (type_ == Type::unsigned_integer && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(u_);
  return std::nullopt;
}
std::optional<double> Value::get_f64() const noexcept {
  switch (type_) {
    case Type::unsigned_integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(u_);
    case Type::negative_integer:
      return static_cast<double>(i_);
    case Type::floating:
      return d_;
    default:
      return std::nullopt;
  }
}

// nullptr means no such member or not an object. A member that is present and null gives a pointer
// to that null.
const Value* Value::find(std::string_view key) const noexcept {
  if (type_ != Type::object) return nullptr;
  auto it = o_->find(key);
  return it == o_->end() ? nullptr : &it->second;
}
Value* Value::find(std::string_view key) noexcept {
  if (type_ != Type::object) return nullptr;
  auto it = o_->find(key);
  return it == o_->end() ? nullptr : &it->second;
}

// A missing member is added as null, and a null value becomes an object first, so v["a"]["b"] on a
// null v creates both levels. Use find to look without inserting.
Value& Value::operator[](std::string_view key) {
  if (type_ == Type::null) *this = Value(Object{});
  if (type_ != Type::object) wrong_type("an object");
  auto it = o_->find(key);
  if (it != o_->end()) return it->second;
  return o_->emplace(std::string(key), Value()).first->second;
}

// Never inserts. A missing member, or a value that is no object, gives one shared null, so lookups
// can be chained.
const Value& Value::operator[](std::string_view key) const noexcept {
  static const base::NoDestroy<Value> null_value;  // read by threads that outlast exit()
  const Value* v = find(key);
  return v ? *v : *null_value;
}

Value& Value::operator[](std::size_t index) {
  if (type_ != Type::array) wrong_type("an array");
  // at() throws std::out_of_range past the end; unlike member access by name, an index never adds
  // an element.
  return a_->at(index);
}
const Value& Value::operator[](std::size_t index) const {
  if (type_ != Type::array) wrong_type("an array");
  return a_->at(index);
}

// Replaces a member of the same name and answers a reference to the stored value.
Value& Value::set(std::string key, Value v) {
  if (type_ == Type::null) *this = Value(Object{});
  if (type_ != Type::object) wrong_type("an object");
  return o_->insert_or_assign(std::move(key), std::move(v)).first->second;
}

bool Value::erase(std::string_view key) {
  if (type_ != Type::object) return false;
  auto it = o_->find(key);
  if (it == o_->end()) return false;
  o_->erase(it);
  return true;
}

// Taking v by value means an element of this same array can be passed, even if the array
// reallocates.
void Value::push_back(Value v) {
  if (type_ == Type::null) *this = Value(Array{});
  if (type_ != Type::array) wrong_type("an array");
  a_->push_back(std::move(v));
}

// Counts elements or members; a string gives 0, not its length.
std::size_t Value::size() const noexcept {
  if (type_ == Type::array) return a_->size();
  if (type_ == Type::object) return o_->size();
  return 0;
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Values of different number classes are never equal, so 1 and 1.0 differ.
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::null:
      return true;
    case Value::Type::boolean:
      return a.b_ == b.b_;
    case Value::Type::unsigned_integer:
      return a.u_ == b.u_;
    case Value::Type::negative_integer:
      return a.i_ == b.i_;
    case Value::Type::floating:
      return a.d_ == b.d_;
    case Value::Type::string:
      return a.s_ == b.s_;
    case Value::Type::array:
      return *a.a_ == *b.a_;
    case Value::Type::object:
      return *a.o_ == *b.o_;
  }
  return false;
}

// ---- display form ------------------------------------------------------------

void append_display(std::string& out, const Value& v) {
  // Appends to out and recurses into containers: an array of null and true gives "Array [Null,
  // Bool(true)]".
  switch (v.type()) {
    case Value::Type::null:
      out += "Null";
      return;
    case Value::Type::boolean:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Value::Type::unsigned_integer:
    case Value::Type::negative_integer:
    case Value::Type::floating:
      out += "Number(";
      detail::append_number(out, v);
      out += ')';
      return;
    case Value::Type::string:
      out += "String(";
      detail::append_debug_string(out, v.as_string());
      out += ')';
      return;
    case Value::Type::array: {
      out += "Array [";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, e);
      }
      out += ']';
      return;
    }
    case Value::Type::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        detail::append_debug_string(out, k);
        out += ": ";
        append_display(out, e);
      }
      out += '}';
      return;
    }
  }
}

std::string display(const Value& v) {
  std::string out;
  append_display(out, v);
  return out;
}

}  // namespace kiv::json
