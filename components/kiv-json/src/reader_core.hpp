// The reader implementations behind kiv::json::Reader and what the record
// machinery needs of them.
//
// Three sources:
//   TextReader     JSON text: positions, duplicate checks, depth limit 127.
//   ValueReader    an already parsed Value: no positions, keys in byte order.
//   ContentReader  members buffered while a union's tag or a flattened
//                  record's members were collected: keeps order and repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::json::detail {

// Buffered JSON: scalars as Values; arrays and objects keep order and
// repeats. An object's members are its items, each carrying its key.
struct Content {
  enum class Kind : std::uint8_t { scalar, array, object };
  Kind kind = Kind::scalar;
  Value scalar;
  std::string key;  // the member name, for an item of an object
  std::vector<Content> items;
};

// Converts buffered content to a Value (a repeated key keeps its last value).
Value content_to_value(Content&& c);
// Converts a Value to content (objects in key order).
void value_to_content(const Value& v, Content& out);

enum class Mode : std::uint8_t { text, value, content };

class ReaderCore : public Reader {
 public:
  ReaderCore& core() override { return *this; }
  virtual Mode mode() const = 0;

  // How an unexpected null is named in this read's messages.
  NullName null_name() const { return null_name_; }
  void set_null_name(NullName n) { null_name_ = n; }

  // Enters a record: the next value must be an object (answers true) or,
  // unless object_only, an array (answers false). Anything else fails with
  // "invalid type: ..., expected <expected>".
  virtual bool begin_struct(std::string_view expected, bool object_only) = 0;
  // Object members: the next name (valid until the next call), or false after
  // the last member (the object is then closed).
  virtual bool next_key_view(std::string_view& key) = 0;
  // Skips the value of a member that names no field (text: not counted
  // toward the depth limit).
  virtual void skip_unknown() = 0;
  // Array form: checks the end of the array after `consumed` elements were
  // read; `closed` when next_element() already answered false.
  virtual void end_struct_array(std::size_t consumed, bool closed) = 0;
  // Buffers the next value (depth counted).
  virtual void read_content(Content& out) = 0;
  // Enumerations: "name" or {"name": null}; answers the value's index.
  virtual std::size_t read_enum_index(const TypeInfo& info) = 0;
  // Internally tagged unions: reads the whole object or array, answers the
  // variant index and the remaining members (object) or elements (array).
  virtual std::size_t read_tagged_content(const TypeInfo& info, std::string_view expected, Content& rest) = 0;
  // Re-raises an error without position at the current position (text only).
  [[noreturn]] virtual void rethrow_positioned(const Error& e) = 0;

 private:
  NullName null_name_ = NullName::unit_value;
};

// The operations of Reader and ReaderCore that every reader implements.
#define KIV_JSON_READER_OVERRIDES                                                                     \
  Kind peek() override;                                                                               \
  bool read_null() override;                                                                          \
  bool read_bool() override;                                                                          \
  std::uint64_t read_u64(std::uint64_t max, std::string_view expected) override;                      \
  std::int64_t read_i64(std::int64_t min, std::int64_t max, std::string_view expected) override;      \
  double read_f64(std::string_view expected) override;                                                \
  void read_string(std::string& out, std::string_view expected) override;                             \
  void read_value(Value& out) override;                                                               \
  void skip_value() override;                                                                         \
  void begin_array(std::string_view expected) override;                                               \
  bool next_element() override;                                                                       \
  void begin_object(std::string_view expected) override;                                              \
  bool next_key(std::string& key) override;                                                           \
  [[noreturn]] void fail(ErrorDetail error) override;                                                 \
  [[noreturn]] void fail_invalid_type(std::string_view expected) override;                            \
  bool begin_struct(std::string_view expected, bool object_only) override;                            \
  bool next_key_view(std::string_view& key) override;                                                 \
  void skip_unknown() override;                                                                       \
  void end_struct_array(std::size_t consumed, bool closed) override;                                  \
  void read_content(Content& out) override;                                                           \
  std::size_t read_enum_index(const TypeInfo& info) override;                                         \
  std::size_t read_tagged_content(const TypeInfo& info, std::string_view expected, Content& rest) override; \
  [[noreturn]] void rethrow_positioned(const Error& e) override

// next_key() of a reader R: the name next_key_view() gives, copied.
template <class R>
bool copy_next_key(R& r, std::string& key) {
  std::string_view k;
  if (!r.R::next_key_view(k)) return false;
  key.assign(k);
  return true;
}

// ---- Messages ----------------------------------------------------------------

// Description of a value in "invalid type: {}, expected {}".
std::string describe(const Value& scalar, NullName null_name = NullName::unit_value);
void append_describe_string(std::string& out, std::string_view s);
std::string describe_u64(std::uint64_t v);
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);

ErrorDetail invalid_type(std::string_view unexpected, std::string_view expected);
ErrorDetail invalid_value(std::string_view unexpected, std::string_view expected);
ErrorDetail invalid_length(std::size_t len, std::string_view expected);
ErrorDetail missing_field(std::string_view name);
ErrorDetail duplicate_field(std::string_view name);
ErrorDetail unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
ErrorDetail unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& names);

std::vector<std::string_view> enum_names(const TypeInfo& info);
std::vector<std::string_view> tag_names(const TypeInfo& info);

// Looks a variant tag up: an index or the unknown-variant error.
std::size_t variant_by_tag(const TypeInfo& info, std::string_view tag);
// An enumeration value given by position (enum_accepts_index): the index or
// the invalid-value error.
std::size_t enum_by_index(const TypeInfo& info, std::uint64_t index);
// Same for an enumeration name; npos when unknown.
std::size_t enum_by_name(const TypeInfo& info, std::string_view name);

// Shared checks of number values against an integer type.
std::uint64_t check_u64(const Value& number, std::uint64_t max, std::string_view expected);
std::int64_t check_i64(const Value& number, std::int64_t min, std::int64_t max, std::string_view expected);

// Reads a record from content (a struct variant, a flattened record).
void read_record_from_content(Content&& content, const TypeInfo& info, void* obj, std::string_view struct_name,
                              std::string_view array_name, NullName null_name);

}  // namespace kiv::json::detail
