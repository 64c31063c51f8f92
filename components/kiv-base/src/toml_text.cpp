/*
 * Writes text as a double-quoted TOML basic string, appending to what the output already holds;
 * bytes from 0x80 up pass through unchecked.
 */
#include "kiv/base/toml_text.hpp"

namespace kiv::base {

void append_toml_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_toml_string(out, text);
  return out;
}

}  // namespace kiv::base
