// The reader of JSON text.
//
// Positions: an error "at" the reader points at the last character consumed;
// an error at a "peeked" character points at that character. Lines are
// 1-based; the column counts bytes since the last line feed (0 right after one).
// Depth: every array or object that is read as a value counts one level;
// reaching 128 levels fails. Skipped members are not counted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reader_core.hpp"

namespace kiv::json::detail {

class TextReader final : public ReaderCore {
 public:
  explicit TextReader(std::string_view text, bool limit_depth = true);

  Mode mode() const override { return Mode::text; }

  Kind peek() override;
  bool read_null() override;
  bool read_bool() override;
  std::uint64_t read_u64(std::uint64_t max, std::string_view expected) override;
  std::int64_t read_i64(std::int64_t min, std::int64_t max, std::string_view expected) override;
  double read_f64(std::string_view expected) override;
  void read_string(std::string& out, std::string_view expected) override;
  void read_value(Value& out) override;
  void skip_value() override;
  void begin_array(std::string_view expected) override;
  bool next_element() override;
  void begin_object(std::string_view expected) override;
  bool next_key(std::string& key) override;
  [[noreturn]] void fail(std::string message) override;
  [[noreturn]] void fail_invalid_type(std::string_view expected) override;

  bool begin_struct(std::string_view expected, bool object_only) override;
  bool next_key_view(std::string_view& key) override;
  void skip_unknown() override;
  void end_struct_array(std::size_t consumed, bool closed) override;
  void read_content(Content& out) override;
  std::size_t read_enum_index(const TypeInfo& info) override;
  std::size_t read_tagged_content(const TypeInfo& info, std::string_view expected, Content& rest) override;
  [[noreturn]] void rethrow_positioned(const Error& e) override;

  // Only whitespace may follow the value.
  void end_document();
  // True when the outermost value was read as a tagged union.
  bool root_tagged() const { return root_tagged_; }

 private:
  // Numbers as parsed: one of the three classes.
  struct Number {
    Value::Type type;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };

  int skip_ws();
  int begin_value();
  void take_colon();
  [[noreturn]] void error_at(std::size_t index, std::string message) const;
  [[noreturn]] void err(std::string message) const;       // at the last consumed char
  [[noreturn]] void peek_err(std::string message) const;  // at the next char
  void enter();                                          // depth check at a '[' or '{'
  void leave() { if (limit_depth_) ++remaining_depth_; }
  void expect_ident(const char* rest);
  Number parse_number();
  std::string_view parse_string();  // after the opening quote
  void parse_value(Value& out);
  void parse_content(Content& out);
  void skip_any();
  std::string describe_next_consuming();
  Value number_value(const Number& n) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;
  std::vector<bool> first_;  // per open container: no element read yet
  int remaining_depth_ = 128;
  bool limit_depth_ = true;
  bool pending_colon_ = false;
  bool root_tagged_ = false;
};

}  // namespace kiv::json::detail
