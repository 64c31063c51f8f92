// Test helpers: the bare message of a read from text and from a parsed value,
// for records whose text errors may or may not carry a position (variant
// members of a union read at the top level carry none).
#pragma once

#include <string>
#include <string_view>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference::testing {

template <class T>
std::string message_from_text(std::string_view text) {
  try {
    (void)kiv::json::read<T>(text);
  } catch (const kiv::json::Error& e) {
    return e.message();
  }
  return "ok";
}

template <class T>
std::string message_from_value(std::string_view text) {
  try {
    (void)kiv::json::from_value<T>(kiv::json::parse(text));
  } catch (const kiv::json::Error& e) {
    return e.message();
  }
  return "ok";
}

}  // namespace kiv::inference::testing
