// KeyModifier: the modifier keys held during a key press, with the DevTools modifier bit of each
// (Alt 1, Control 2, Meta 4, Shift 8), and the names a browse script gives them.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::browser {

enum class KeyModifier { Shift, Control, Alt, Meta };

// The DevTools `modifiers` bit of one modifier.
constexpr std::uint32_t modifier_bit(KeyModifier modifier) noexcept {
  switch (modifier) {
    case KeyModifier::Shift: return 8;
    case KeyModifier::Control: return 2;
    case KeyModifier::Alt: return 1;
    case KeyModifier::Meta: return 4;
  }
  return 0;
}

// The bitwise OR of the modifiers' bits; a modifier listed twice adds nothing, none gives 0.
std::uint32_t modifier_bits(const std::vector<KeyModifier>& modifiers) noexcept;

// The modifiers named, in order, compared in lower case: "shift"; "ctrl" or "control"; "alt";
// "meta", "cmd" or "command". Other names are dropped.
std::vector<KeyModifier> key_modifiers(const std::vector<std::string>& names);

}  // namespace kiv::browser
