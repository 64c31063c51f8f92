/*
 * Decodes the UTF-8 text into ICU's UTF-16 string, lower-cases it there by locale-independent
 * rules and encodes it back.
 */
#include "chromium/lower_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kiv::browser {

std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kiv::browser
