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

  KIV_JSON_READER_OVERRIDES;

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
  // A number's text, its syntax checked: sign, integer digits (sig; overflow
  // when they do not fit) and whether a fraction or an exponent follows.
  struct NumberText {
    const char* start;
    std::uint64_t sig;
    bool neg;
    bool overflow;
    bool is_float;
  };
  // How a comma followed by the end of its container (or of the text) is
  // reported: reading names a "trailing comma"; skipping reports what it finds.
  enum class Commas : std::uint8_t { reading, skipping };

  int skip_ws();
  int begin_value();
  void take_pending_colon() {
    if (pending_colon_) take_colon();
  }
  void take_colon();
  [[gnu::always_inline]] void expect_colon();  // the ':' after a member name
  [[noreturn]] void error_at(std::size_t index, ErrorDetail error) const;
  [[noreturn]] void err(ErrorDetail error) const;       // at the last consumed char
  [[noreturn]] void peek_err(ErrorDetail error) const;  // at the next char
  void enter();                                          // depth check at a '[' or '{'
  void leave() { if (limit_depth_) ++remaining_depth_; }
  // At a '[' or '{' read as a value: one level deeper, bracket consumed.
  void open() {
    enter();
    ++p_;
  }
  // The same for the pull operations, which keep the first-element state.
  void open_pulled() {
    open();
    first_.push_back(true);
  }
  void close_pulled() {
    first_.pop_back();
    leave();
  }
  // The separator both containers share, after the opening bracket: kClosed
  // after consuming kClose; otherwise the comma before all but the first item
  // is consumed and the next character answered (-1 at the end of the text).
  static constexpr int kClosed = -2;
  template <char kClose>
  [[gnu::always_inline]] int next_item(bool first);
  // The container protocol, after the opening bracket; `first` until an
  // element or member was read. Both answer false after consuming the
  // closing bracket. Otherwise next_in_array leaves the element at the next
  // character and next_in_object has consumed the opening quote of the
  // member's name (parse_string() reads it; the ':' comes next). Inlined:
  // they are the parsing loops' own code.
  template <Commas kCommas = Commas::reading>
  [[gnu::always_inline]] bool next_in_array(bool first);
  template <Commas kCommas = Commas::reading>
  [[gnu::always_inline]] bool next_in_object(bool first);
  void take_literal(const char* word);  // at its first letter: null, true or false
  NumberText scan_number();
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
  std::vector<char> first_;  // per open container: no element read yet (char: cheaper than vector<bool>)
  int remaining_depth_ = 128;
  bool limit_depth_ = true;
  bool pending_colon_ = false;
  bool root_tagged_ = false;
};

}  // namespace kiv::json::detail
