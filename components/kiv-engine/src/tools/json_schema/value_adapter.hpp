// A valijson adapter over kiv::json::Value, so that schemas and instances are
// read in place without conversion. Private to the engine: include it only
// through json_schema.cpp, which defines VALIJSON_USE_EXCEPTIONS first so that
// valijson reports problems by throwing instead of aborting.
//
// Numbers: integers that fit in i64 are integers; floats and unsigned integers
// above the i64 range are doubles. Adapters borrow the Value they wrap; the
// Value must outlive them.
#pragma once

#ifndef VALIJSON_USE_EXCEPTIONS
#error "define VALIJSON_USE_EXCEPTIONS before including this header"
#endif

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include <valijson/exceptions.hpp>
#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>

#include "kiv/base/no_destroy.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine::json_schema {

// Declared ahead because the types depend on each other: the containers name the iterators, the
// iterators yield adapters, and the adapter's base class needs the finished containers. Members
// that need a complete type are defined at the end of the header.
class ValueAdapter;
class ValueArrayIterator;
class ValueObjectIterator;

using ValueObjectMember = std::pair<std::string, ValueAdapter>;

namespace detail {
// One shared empty array for default-constructed ValueArray objects, whose reference member must
// bind to something that outlives them. It is created on first use.
inline const kiv::json::Value& empty_array() {
  static const base::NoDestroy<kiv::json::Value> v(kiv::json::Value::array());
  return *v;
}
// The same for objects; a default-constructed ValueWrapper uses it too.
inline const kiv::json::Value& empty_object() {
  static const base::NoDestroy<kiv::json::Value> v(kiv::json::Value::object());
  return *v;
}
// Decides between integer and double for the whole adapter. 9223372036854775807 still fits, while
// 9223372036854775808 does not and is treated as a double.
inline bool fits_i64(const kiv::json::Value& v) {
  return v.is_negative() ||
         (v.is_unsigned() && v.raw_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}
}  // namespace detail

// A view of a JSON array that valijson iterates; it copies no elements. The reference member means
// that a view can be copied but not assigned.
class ValueArray {
 public:
  using const_iterator = ValueArrayIterator;
  using iterator = ValueArrayIterator;

  ValueArray() : value_(detail::empty_array()) {}
  explicit ValueArray(const kiv::json::Value& value) : value_(value) {
    // The check lets begin() and end() call as_array() without testing the type again.
    if (!value.is_array()) valijson::throwRuntimeError("Value is not an array.");
  }
  ValueArrayIterator begin() const;
  ValueArrayIterator end() const;
  std::size_t size() const { return value_.size(); }

 private:
  const kiv::json::Value& value_;
};

// The counterpart for JSON objects, with lookup by member name in addition to iteration.
class ValueObject {
 public:
  using const_iterator = ValueObjectIterator;
  using iterator = ValueObjectIterator;

  ValueObject() : value_(detail::empty_object()) {}
  explicit ValueObject(const kiv::json::Value& value) : value_(value) {
    if (!value.is_object()) valijson::throwRuntimeError("Value is not an object.");
  }
  ValueObjectIterator begin() const;
  ValueObjectIterator end() const;
  ValueObjectIterator find(const std::string& name) const;
  std::size_t size() const { return value_.size(); }

 private:
  const kiv::json::Value& value_;
};

// A value that valijson can keep after the adapter is gone, such as the constants of an enum.
// Unlike the adapter types it owns its value instead of borrowing it.
class ValueFrozen : public valijson::adapters::FrozenValue {
 public:
  explicit ValueFrozen(kiv::json::Value value) : value_(std::move(value)) {}
  // Returns a new object with its own copy of the value; the caller takes ownership.
  FrozenValue* clone() const override { return new ValueFrozen(value_); }
  // Defined after ValueAdapter, because the comparison creates one.
  bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

 private:
  kiv::json::Value value_;
};

// The value wrapper that BasicAdapter builds on.
class ValueWrapper {
 public:
  // A wrapper without a value presents itself as an empty object, not as null.
  ValueWrapper() : value_(detail::empty_object()) {}
  explicit ValueWrapper(const kiv::json::Value& value) : value_(value) {}

  // Copies the borrowed value into a heap object that the caller must own.
  valijson::adapters::FrozenValue* freeze() const { return new ValueFrozen(value_); }

  opt::optional<ValueArray> getArrayOptional() const {
    // The type is tested first, so the throwing check in the ValueArray constructor is not
    // reached; a value of another type gives an empty optional.
    if (value_.is_array()) return opt::make_optional(ValueArray(value_));
    return {};
  }
  // Like the other getters with an output argument, returns false on a type mismatch and leaves
  // `result` untouched.
  bool getArraySize(std::size_t& result) const {
    if (!value_.is_array()) return false;
    result = value_.size();
    return true;
  }
  bool getBool(bool& result) const {
    if (!value_.is_bool()) return false;
    result = value_.as_bool();
    return true;
  }
  // Succeeds only for values classed as doubles: 3.5 does and so does 18446744073709551615,
  // converted to floating point, but the integer 3 is refused and must be read with getInteger.
  bool getDouble(double& result) const {
    if (!isDouble()) return false;
    result = value_.as_f64();
    return true;
  }
  bool getInteger(std::int64_t& result) const {
    if (!isInteger()) return false;
    // Negative values are read in signed form, the others in unsigned form. The cast cannot
    // overflow, because isInteger() has already limited the unsigned value to the signed range.
    result = value_.is_negative() ? value_.raw_i64() : static_cast<std::int64_t>(value_.raw_u64());
    return true;
  }
  opt::optional<ValueObject> getObjectOptional() const {
    if (value_.is_object()) return opt::make_optional(ValueObject(value_));
    return {};
  }
  bool getObjectSize(std::size_t& result) const {
    if (!value_.is_object()) return false;
    result = value_.size();
    return true;
  }
  bool getString(std::string& result) const {
    if (!value_.is_string()) return false;
    result = value_.as_string();
    return true;
  }
  // Tells valijson that the values carry real JSON types, unlike formats in which everything is
  // text.
  static bool hasStrictTypes() { return true; }
  bool isArray() const { return value_.is_array(); }
  bool isBool() const { return value_.is_bool(); }
  // Must stay the complement of isInteger() for numbers: an unsigned value is either an integer
  // or, above the signed range, a double, never both.
  bool isDouble() const { return value_.is_float() || (value_.is_unsigned() && !detail::fits_i64(value_)); }
  bool isInteger() const { return detail::fits_i64(value_); }
  bool isNull() const { return value_.is_null(); }
  bool isNumber() const { return value_.is_number(); }
  bool isObject() const { return value_.is_object(); }
  bool isString() const { return value_.is_string(); }

 private:
  const kiv::json::Value& value_;
};

// BasicAdapter supplies the adapter interface and builds it on the types named here; this class
// adds only the constructors.
class ValueAdapter
    : public valijson::adapters::BasicAdapter<ValueAdapter, ValueArray, ValueObjectMember, ValueObject, ValueWrapper> {
 public:
  ValueAdapter() : BasicAdapter() {}
  explicit ValueAdapter(const kiv::json::Value& value) : BasicAdapter(ValueWrapper{value}) {}
};

// Walks a JSON array and produces an adapter for each element on demand. It is valid only as long
// as the underlying array iterator.
class ValueArrayIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = ValueAdapter;
  using difference_type = ValueAdapter;
  using pointer = ValueAdapter*;
  using reference = ValueAdapter&;

  explicit ValueArrayIterator(kiv::json::Array::const_iterator it) : it_(it) {}
  // Returns a fresh adapter by value. The adapter refers to the element and not to this iterator,
  // so it stays usable after the iterator has moved on.
  ValueAdapter operator*() const { return ValueAdapter(*it_); }
  // Since there is no stored adapter to point to, the proxy holds the temporary one for the
  // duration of the member access.
  valijson::adapters::DerefProxy<ValueAdapter> operator->() const {
    return valijson::adapters::DerefProxy<ValueAdapter>(**this);
  }
  bool operator==(const ValueArrayIterator& other) const { return it_ == other.it_; }
  bool operator!=(const ValueArrayIterator& other) const { return it_ != other.it_; }
  const ValueArrayIterator& operator++() {
    ++it_;
    return *this;
  }
  ValueArrayIterator operator++(int) {
    ValueArrayIterator pre(it_);
    ++it_;
    return pre;
  }
  const ValueArrayIterator& operator--() {
    --it_;
    return *this;
  }
  // Moves by n elements without a bounds check; the caller must stay between begin() and end().
  void advance(std::ptrdiff_t n) { it_ += n; }

 private:
  kiv::json::Array::const_iterator it_;
};

// Walks the members of a JSON object in the order of the underlying container, yielding a name and
// an adapter for each.
class ValueObjectIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = ValueObjectMember;
  using difference_type = ValueObjectMember;
  using pointer = ValueObjectMember*;
  using reference = ValueObjectMember&;

  explicit ValueObjectIterator(kiv::json::Object::const_iterator it) : it_(it) {}
  // The pair is built on each access: the name is copied into it, while the member's value is only
  // borrowed.
  ValueObjectMember operator*() const { return ValueObjectMember(it_->first, ValueAdapter(it_->second)); }
  valijson::adapters::DerefProxy<ValueObjectMember> operator->() const {
    return valijson::adapters::DerefProxy<ValueObjectMember>(**this);
  }
  bool operator==(const ValueObjectIterator& other) const { return it_ == other.it_; }
  bool operator!=(const ValueObjectIterator& other) const { return it_ != other.it_; }
  const ValueObjectIterator& operator++() {
    ++it_;
    return *this;
  }
  ValueObjectIterator operator++(int) {
    ValueObjectIterator pre(it_);
    ++it_;
    return pre;
  }
  const ValueObjectIterator& operator--() {
    --it_;
    return *this;
  }

 private:
  kiv::json::Object::const_iterator it_;
};

// Wraps the owned value in a temporary adapter, so frozen values follow the same comparison rules
// as live ones, with `strict` passed through.
inline bool ValueFrozen::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
  return ValueAdapter(value_).equalTo(other, strict);
}
inline ValueArrayIterator ValueArray::begin() const { return ValueArrayIterator(value_.as_array().begin()); }
inline ValueArrayIterator ValueArray::end() const { return ValueArrayIterator(value_.as_array().end()); }
inline ValueObjectIterator ValueObject::begin() const { return ValueObjectIterator(value_.as_object().begin()); }
inline ValueObjectIterator ValueObject::end() const { return ValueObjectIterator(value_.as_object().end()); }
// The container's iterator is passed on as it is, so that valijson can compare it with end() to
// detect an absent member.
inline ValueObjectIterator ValueObject::find(const std::string& name) const {
  return ValueObjectIterator(value_.as_object().find(name));
}

}  // namespace kiv::engine::json_schema

// valijson looks up an adapter's document type through this trait, so the specialization must be
// visible where populateSchema is instantiated with ValueAdapter.
template <>
struct valijson::adapters::AdapterTraits<kiv::engine::json_schema::ValueAdapter> {
  using DocumentType = kiv::json::Value;
  static std::string adapterName() { return "KivJsonValueAdapter"; }
};
