/*
 * Decodes, checks, repairs, trims, case-maps and quotes UTF-8 text that may be ill-formed. Nearly
 * all of it rests on scan(), whose signed result gives both validity and how far to move on, so
 * loops advance by at least one byte even over bad input. ICU supplies the Unicode case mapping
 * and properties, while ASCII text avoids it where case is mapped.
 */
#include "kiv/base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace kiv::base::utf8 {

namespace {

// The top bit of each of eight bytes; a word that has none of them set is pure ASCII, whatever the
// byte order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the well-formed sequence starting at s[i] (1 to 4), or minus the length of its
// maximal ill-formed subpart (-1 to -3).
inline int scan(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80;  // range of the second byte; later bytes are always 80..BF
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;  // a continuation byte, an overlong lead (C0, C1) or a lead above F4
  }
  int taken = 1;
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + 1 + static_cast<std::size_t>(k);
    if (at >= n) return -taken;
    const unsigned char b = s[at];
    if (b < lo || b > hi) return -taken;
    // Only the second byte has a narrowed range, so the bounds widen again after it.
    lo = 0x80;
    hi = 0xBF;
    ++taken;
  }
  return taken;
}

inline const unsigned char* bytes_of(std::string_view s) noexcept {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Decoded decode(std::string_view s, std::size_t i) noexcept {
  const unsigned char* p = bytes_of(s);
  const int n = scan(p, s.size(), i);
  // Bad input yields U+FFFD with the length to skip; `valid` tells it from a real U+FFFD in the
  // text.
  if (n < 0) return Decoded{0xFFFD, static_cast<std::size_t>(-n), false};
  char32_t cp = p[i];
  if (n > 1) {
    // Strips the length marker from the lead byte, then each later byte adds six bits. E2 82 AC
    // gives 2, then 0x82, then 0x20AC.
    cp &= n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (p[i + static_cast<std::size_t>(k)] & 0x3F);
  }
  return Decoded{cp, static_cast<std::size_t>(n), true};
}

bool is_valid(std::string_view bytes) noexcept {
  const unsigned char* s = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      // ASCII runs a word at a time.
      ++i;
      // `i` never exceeds `n`, so the unsigned subtraction cannot wrap. A word with a non-ASCII
      // byte ends the run, and the outer loop goes on byte by byte.
      while (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if ((w & kHighBits) != 0) break;
        i += 8;
      }
      continue;
    }
    const int len = scan(s, n, i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  const unsigned char* s = bytes_of(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = scan(s, bytes.size(), i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // One replacement stands for one whole ill-formed subpart: E2 82 followed by 'A' gives a
      // single replacement and then 'A'.
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// The view covers one character, or the ill-formed subpart found there; `offset` must lie inside
// `s`.
std::string_view character_at(std::string_view s, std::size_t offset) noexcept {
  return s.substr(offset, decode(s, offset).length);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const Decoded d = decode(text, 0);
    if (!d.valid || !is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte (at most four
    // back); the bytes from there must be exactly one well-formed character.
    std::size_t back = 1;
    while (back < 4 && back < text.size() && (bytes_of(text)[text.size() - back] & 0xC0) == 0x80) ++back;
    const Decoded d = decode(text, text.size() - back);
    // The length check rejects stray continuation bytes. For 'A' followed by 80, `back` is 2 but
    // the decoded 'A' has length 1, so trimming stops and the bad byte stays.
    if (!d.valid || d.length != back || !is_white_space(d.code_point)) break;
    text.remove_suffix(back);
  }
  return text;
}

namespace {

// Maps every character with the root locale's full case mapping; ASCII text takes a fast path.
template <bool Upper>
std::string map_case(std::string_view text) {
  bool ascii = true;
  for (const unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if constexpr (Upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      } else {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  // Ill-formed parts become replacement characters before ICU sees the text, so such input does
  // not keep its bytes.
  const std::string repaired = lossy(text);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<std::int32_t>(repaired.size())));
  if constexpr (Upper) {
    // The root locale keeps results independent of the process locale. Full mapping works on the
    // whole string and can change its length: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  out.reserve(repaired.size());
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case<false>(text); }

std::string to_upper(std::string_view text) { return map_case<true>(text); }

// Bytes outside A to Z stay as they are, so length and UTF-8 validity are preserved.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_uppercase(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }

std::string path_safe_name(std::string_view text, char replacement) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : replacement;
    ++i;
    // Skips the continuation bytes after a lead, so a multi-byte character yields one replacement.
    // With '_' as replacement, "a/é.txt" becomes "a___txt": one each for the slash, the letter and
    // the dot. A stray continuation byte gets a replacement of its own.
    if (c >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text, const DebugQuoting& how) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_escape = [](std::string& out, std::uint32_t c) {
    out += "\\u{";
    char digits[8];
    int n = 0;
    do {
      digits[n++] = kHex[c & 0xF];
      c >>= 4;
    } while (c != 0);
    while (n > 0) out += digits[--n];
    out += '}';
  };
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    const char32_t c = d.code_point;
    // Comes before the tests on `c`, which is U+FFFD for bad bytes. A well-formed U+FFFD in the
    // text is copied unchanged.
    if (!d.valid) {
      if (how.escape_ill_formed) {
        out += "\\u{fffd}";
      } else {
        out.append(text, i, d.length);
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0 && how.nul_as_zero) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F || (how.c1_controls && c >= 0x80 && c <= 0x9F) ||
               (how.line_separators && (c == 0x2028 || c == 0x2029))) {
      append_escape(out, static_cast<std::uint32_t>(c));
    } else {
      out.append(text, i, d.length);
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace kiv::base::utf8
