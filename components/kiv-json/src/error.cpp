#include "kiv/json/error.hpp"

#include <utility>

namespace kiv::json {

Error::Error(std::string message) : std::runtime_error(message), message_(std::move(message)) {}

Error::Error(std::string message, std::size_t line, std::size_t column)
    : std::runtime_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

}  // namespace kiv::json
