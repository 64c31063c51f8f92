// The time-limit settings of the account store: a positive whole number of milliseconds (at most
// a day), else the built-in value.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kiv::auth::detail {

inline std::chrono::milliseconds milliseconds_setting(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view view(text);
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), ms);
  if (ec != std::errc{} || end != view.data() + view.size() || ms == 0 || ms > 86'400'000) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace kiv::auth::detail
