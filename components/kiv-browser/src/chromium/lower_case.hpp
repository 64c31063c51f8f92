// Full Unicode lower-case mapping (root locale) of UTF-8 text, as the tree conditions of
// `wait_for` compare names. Ill-formed bytes become U+FFFD. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kiv::browser {

std::string lower_case(std::string_view text);

}  // namespace kiv::browser
