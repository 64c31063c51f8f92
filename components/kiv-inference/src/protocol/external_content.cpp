#include "protocol/external_content.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv::inference {

namespace {

namespace utf8 = base::utf8;

// Position after the Unicode white space that starts at `i`.
std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto d = utf8::decode(s, i);
    if (!d.valid || !utf8::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return i;
}

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The length of a closing marker "</external-content>" at `i` (any letter case, white space
// allowed after "<", after "/" and before ">"), or 0.
std::size_t closing_marker_at(std::string_view s, std::size_t i) {
  constexpr std::string_view kWord = "external-content";
  if (s[i] != '<') return 0;
  std::size_t j = skip_white_space(s, i + 1);
  if (j >= s.size() || s[j] != '/') return 0;
  j = skip_white_space(s, j + 1);
  if (s.size() - j < kWord.size() || !equals_ascii_folded(s.substr(j, kWord.size()), kWord)) return 0;
  j = skip_white_space(s, j + kWord.size());
  if (j >= s.size() || s[j] != '>') return 0;
  return j + 1 - i;
}

}  // namespace

std::string wrap_external_content(std::string_view text) {
  std::string out;
  out.reserve(kExternalContentNotice.size() + text.size() + 48);
  out += kExternalContentNotice;
  out += "\n<external-content>\n";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = text.find('<', i);
    if (next == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, next - i);
    if (const std::size_t n = closing_marker_at(text, next); n != 0) {
      out += "[/external-content]";
      i = next + n;
    } else {
      out += '<';
      i = next + 1;
    }
  }
  out += "\n</external-content>";
  return out;
}

}  // namespace kiv::inference
