// kiv::json::Error — the one error type of the JSON codec.
//
// what() is the full message as shown to users: the bare message, followed by
// " at line L column C" when the error was found while reading JSON text.
// Errors found while reading an already parsed Value carry no position.
// The kind, the member named and the expectation are set where the error is
// made: code that decides on an error, or words its own message from one,
// reads them, never the message.
// Plain value type; copying is cheap enough for error paths. Thread-safe as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace kiv::json {

enum class ErrorKind : std::uint8_t {
  // The JSON text itself (syntax, nesting depth, trailing characters), or a message of a reader
  // of its own (a bad timestamp, a custom record).
  other,
  invalid_type,     // "invalid type: {found}, expected {expected}"
  invalid_value,    // "invalid value: {found}, expected {expected}"
  invalid_length,   // "invalid length {n}, expected {expected}"
  unknown_variant,  // "unknown variant `{member}`, expected {expected}" (or "..., there are no variants")
  unknown_field,    // "unknown field `{member}`, expected {expected}" (or "..., there are no fields")
  missing_field,    // "missing field `{member}`"
  duplicate_field,  // "duplicate field `{member}`"
};

// An error's parts before it gets a position: what readers fail with. A bare message is an
// error of kind `other`.
struct ErrorDetail {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  // missing_field, duplicate_field: the field's name; unknown_field, unknown_variant: the name
  // read, whole (the message quotes a bounded excerpt). Empty for the other kinds.
  std::string member;
  // invalid_*, unknown_*: what was expected ("one of `a`, `b`" for names); empty when nothing
  // was ("there are no fields").
  std::string expected;
  // invalid_type, invalid_value: what was found, without the value itself ("string",
  // "integer", "map", "sequence", "unit value", ... or a reader's own words). Empty otherwise.
  std::string found;

  ErrorDetail(std::string text) : message(std::move(text)) {}
  ErrorDetail(const char* text) : message(text) {}
  ErrorDetail(ErrorKind kind, std::string text) : kind(kind), message(std::move(text)) {}
};

class Error : public std::runtime_error {
 public:
  // An error without a position.
  explicit Error(ErrorDetail detail);
  // An error at a position in JSON text (1-based line and column).
  Error(ErrorDetail detail, std::size_t line, std::size_t column);

  // The message without the position suffix.
  const std::string& message() const noexcept { return detail_.message; }
  ErrorKind kind() const noexcept { return detail_.kind; }
  // See ErrorDetail.
  const std::string& member() const noexcept { return detail_.member; }
  const std::string& expected() const noexcept { return detail_.expected; }
  const std::string& found() const noexcept { return detail_.found; }
  const ErrorDetail& detail() const noexcept { return detail_; }
  // 1-based line and column; both 0 when the error has no position.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

 private:
  ErrorDetail detail_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace kiv::json
