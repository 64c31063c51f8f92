// kiv::json::Error — the one error type of the JSON codec.
//
// what() is the full message as shown to users: the bare message, followed by
// " at line L column C" when the error was found while reading JSON text.
// Errors found while reading an already parsed Value carry no position.
// Plain value type; copying is cheap enough for error paths. Thread-safe as a value.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kiv::json {

class Error : public std::runtime_error {
 public:
  // An error without a position.
  explicit Error(std::string message);
  // An error at a position in JSON text (1-based line and column).
  Error(std::string message, std::size_t line, std::size_t column);

  // The message without the position suffix.
  const std::string& message() const noexcept { return message_; }
  // 1-based line and column; both 0 when the error has no position.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace kiv::json
