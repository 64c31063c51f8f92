#pragma once
// The helpers every bridge function uses, over the result shape of result.hpp.
//
// A bridge function takes texts and plain values, calls one working component and answers
// with a Result: usually the compact JSON text of its answer (BridgeResult), or a
// BridgeError. decode<T>(text[, role]) reads one JSON argument with the reader's own
// message, optionally in the form "invalid {role} JSON: {message}"; write_json(value)
// writes compact JSON and turns a writer failure into a runtime error with the writer's
// message; decode_optional<T> does the same for an argument that may be absent. Pure
// functions: safe on any thread.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/ffi_common/result.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {

// Reads `text` as one T. The failure is a value error whose message is the reader's (with
// its line and column when the text is not JSON), or "invalid {role} JSON: {}" when a role
// is given.
template <class T>
Result<T> decode(std::string_view text, std::string_view role = {}) {
  try {
    return kiv::json::read<T>(text);
  } catch (const kiv::json::Error& e) {
    if (role.empty()) return value_error(e.what());
    return value_error("invalid " + std::string(role) + " JSON: " + e.what());
  }
}

// An optional argument: none when the text is absent, else decode<T>(text, role).
template <class T>
Result<std::optional<T>> decode_optional(std::optional<std::string_view> text, std::string_view role) {
  if (!text) return std::optional<T>();
  Result<T> value = decode<T>(*text, role);
  if (!value) return std::move(value).error();
  return std::optional<T>(std::move(*value));
}

// The compact JSON text of `value`; a writer failure is a runtime error with its message.
template <class T>
BridgeResult write_json(const T& value) {
  try {
    return kiv::json::write(value);
  } catch (const std::exception& e) {
    return runtime_error(e.what());
  }
}

// An owned copy of an optional text argument.
inline std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The JSON text {"code": code, "message": message} of an answer that reports a failure as data.
inline std::string error_object(std::string_view code, std::string_view message) {
  return kiv::json::to_string(kiv::json::Value::object({{"code", code}, {"message", message}}));
}

}  // namespace kiv::ffi_common
