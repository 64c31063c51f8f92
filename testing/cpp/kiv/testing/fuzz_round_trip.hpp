// For fuzz targets: reading a record from arbitrary text must either fail with a message or
// give a record whose written text reads back and writes to the same text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/record.hpp"

namespace kiv::testing {

// The record read from `text`, or none when it does not read; aborts when a record read from
// it does not write and read back to the same text.
template <class T>
std::optional<T> read_and_round_trip(std::string_view text) {
  std::optional<T> record;
  try {
    record = kiv::json::read<T>(text);
  } catch (const kiv::json::Error& e) {
    if (e.message().empty()) std::abort();
    return std::nullopt;
  }
  const std::string out = kiv::json::write(*record);
  const T again = kiv::json::read<T>(out);  // must not throw
  if (kiv::json::write(again) != out) std::abort();
  return record;
}

}  // namespace kiv::testing
