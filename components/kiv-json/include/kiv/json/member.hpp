// Members of JSON objects that may be absent or of another type, read without throwing; and the
// optional text written as a string or null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/value.hpp"

namespace kiv::json {

// The member `key` of `object` when it is a string; nullptr when it is absent, of another type, or
// `object` is no object.
inline const std::string* string_member(const Value& object, std::string_view key) noexcept {
  const Value* member = object.find(key);
  return member != nullptr ? member->get_string() : nullptr;
}

// The text of the member `key`, or "" when there is no string member of that name.
inline std::string string_member_or_empty(const Value& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  return text != nullptr ? *text : std::string();
}

// A copy of the value's text when it is a string; nullopt for any other value or none.
inline std::optional<std::string> optional_string(const Value* value) {
  const std::string* text = value != nullptr ? value->get_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The text as a JSON string, or null when there is none.
inline Value optional_text(std::optional<std::string_view> text) {
  return text ? Value(std::string(*text)) : Value();
}

}  // namespace kiv::json
