/*
 * Copies text in one left-to-right pass, putting REDACTED in place of URL user information and the
 * values of known credential parameters. Each step either consumes a whole match or copies one
 * byte.
 */
#include "kiv/base/redact.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::base {

namespace {

// Byte length of the Unicode white-space character at `pos`, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t pos) {
  // Callers advance byte by byte, so an invalid decode counts as no white space.
  const utf8::Decoded d = utf8::decode(s, pos);
  return d.valid && utf8::is_white_space(d.code_point) ? d.length : 0;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  // Names are matched in a copy lower-cased byte for byte, so that positions stay the same.
  const std::string lower = utf8::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i >= 3 && text.substr(i - 3, 3) == "://") {
      std::size_t end = i;
      while (end < n) {
        const char c = text[end];
        if (c == '#' || c == ')' || c == '/' || c == '?' || whitespace_at(text, end) != 0) break;
        ++end;
      }
      const std::string_view authority = text.substr(i, end - i);
      // The last '@' is used, so a password containing '@' is covered whole: "://u:p@q@host"
      // becomes "://REDACTED@host".
      const std::size_t at = authority.rfind('@');
      if (at != std::string_view::npos) {
        out += "REDACTED@";
        i += at + 1;
        continue;
      }
    }
    const bool parameter_position = i == 0 || ((text[i - 1] == '&' || text[i - 1] == '?') && n - i >= 3);
    if (parameter_position) {
      bool matched = false;
      for (std::string_view name : kCredentialParameters) {
        // The '=' must follow the name directly, so a longer name that merely starts with a listed
        // one is left alone.
        if (std::string_view(lower).substr(i).starts_with(name) && i + name.size() < n && text[i + name.size()] == '=') {
          out.append(text.substr(i, name.size() + 1));
          out += "REDACTED";
          // The delimiter that ends the value is not consumed; a copied '&' then lets the next
          // parameter match.
          i += name.size() + 1;
          while (i < n && text[i] != '&' && text[i] != ')' && whitespace_at(text, i) == 0) ++i;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace kiv::base
