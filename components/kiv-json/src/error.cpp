/*
 * Turns an ErrorDetail into an exception: the base copies the message, with any position added,
 * before the detail is moved into detail_.
 */
#include "kiv/json/error.hpp"

#include <utility>

namespace kiv::json {

Error::Error(ErrorDetail detail) : std::runtime_error(detail.message), detail_(std::move(detail)) {}

Error::Error(ErrorDetail detail, std::size_t line, std::size_t column)
    : std::runtime_error(detail.message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      detail_(std::move(detail)),
      line_(line),
      column_(column) {}

}  // namespace kiv::json
