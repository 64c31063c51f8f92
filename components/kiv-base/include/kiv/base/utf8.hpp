// UTF-8 text: validation, decoding, lossy repair, encoding, Unicode white space and lower-casing.
//
// Every function here reads UTF-8 by the same rule, the well-formed byte sequences of the
// Unicode standard (table 3-7): no overlong forms (leads 0xC0 and 0xC1, E0 80..9F, F0 80..8F),
// no surrogates (ED A0..BF), nothing above U+10FFFF (F4 90.., leads F5..FF). An ill-formed
// sequence is taken as its maximal subpart: the longest start of a well-formed sequence, at least
// one byte, so a cut-short character counts as one error and a lone continuation byte as one.
// Lossy repair puts one U+FFFD in place of each maximal subpart (the "substitution of maximal
// subparts" of the Unicode standard and the WHATWG encoding standard).
//
// Byte strings are passed as std::string_view and may hold any bytes. All functions are pure
// and thread-safe; views returned point into the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::base::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One character read at a position.
struct Decoded {
  char32_t code_point = 0;  // U+FFFD when not valid
  std::size_t length = 0;   // bytes taken: the whole sequence, or the maximal ill-formed subpart (>= 1)
  bool valid = false;
};

// The character starting at s[i]; i < s.size().
Decoded decode(std::string_view s, std::size_t i) noexcept;

// Whether the bytes are well-formed UTF-8.
bool is_valid(std::string_view bytes) noexcept;

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD. Valid text comes
// back unchanged.
std::string lossy(std::string_view bytes);

// The character at `offset` (< s.size()) as a slice of s, for messages: one whole sequence, or
// the maximal ill-formed subpart found there.
std::string_view character_at(std::string_view s, std::size_t offset) noexcept;

// Appends the encoding of a code point (at most U+10FFFF, not a surrogate).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether the code point has the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without the Unicode white space at both ends. Ill-formed bytes count as content.
std::string_view trim_white_space(std::string_view text) noexcept;

// The Unicode default lower-case mapping of every character, with the full mappings (one
// character may become several; a capital sigma that ends a word becomes the final small sigma),
// independent of any locale. Ill-formed bytes are read as U+FFFD first (`lossy`). ASCII text
// takes a fast path with the same result.
std::string to_lower(std::string_view text);

// `text` with the ASCII letters A-Z lower-cased and every other byte kept: for protocol words
// (header names, format names, tags) where Unicode case rules do not apply.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal once their ASCII letters A-Z are lower-cased, every other byte
// compared as it is: for protocol words and provider names.
constexpr bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Unicode default upper-case mapping, full mappings (e.g. the sharp s becomes "SS"), as
// `to_lower` does it.
std::string to_upper(std::string_view text);

// Whether the code point has the Unicode Uppercase property (Lu and Other_Uppercase).
bool is_uppercase(char32_t c) noexcept;

// The first `max_bytes` bytes of `text`, moved back to the start of the character the limit
// falls inside, so that no character is split; no marker is added. Text no longer than the
// limit comes back whole. Only continuation bytes (10xxxxxx) are stepped over.
constexpr std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The last `max_bytes` bytes of `text`, moved forward to the start of the next character when the
// limit falls inside one; the mirror of cut_at_char_boundary.
constexpr std::string_view tail_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// Outside values in error messages: a message shows at most kMessageExcerptBytes of a value, so
// that a huge argument cannot make a huge message. A value within the limit is shown whole; a
// longer one by its start (cut at a character boundary) and a note of its length.
inline constexpr std::size_t kMessageExcerptBytes = 200;

// The part of `value` a message shows (quote or escape it as the message does).
constexpr std::string_view message_excerpt(std::string_view value,
                                           std::size_t limit = kMessageExcerptBytes) noexcept {
  return cut_at_char_boundary(value, limit);
}

// What a message writes right after the shown part: "" for a value shown whole, else
// " (first {shown} of {size} bytes)".
inline std::string excerpt_note(std::string_view value, std::size_t limit = kMessageExcerptBytes) {
  const std::string_view shown = message_excerpt(value, limit);
  if (shown.size() == value.size()) return {};
  return " (first " + std::to_string(shown.size()) + " of " + std::to_string(value.size()) + " bytes)";
}

// The shown part and its note, for a message that writes the value as it is.
inline std::string excerpt(std::string_view value, std::size_t limit = kMessageExcerptBytes) {
  std::string out(message_excerpt(value, limit));
  out += excerpt_note(value, limit);
  return out;
}

// The shown part between two `quote` characters (single quotes unless told), then its note:
// "'abc'" for a value shown whole, "'<its first 200 bytes>' (first 200 of N bytes)" for a longer one.
inline std::string quoted_excerpt(std::string_view value, char quote = '\'',
                                  std::size_t limit = kMessageExcerptBytes) {
  std::string out(1, quote);
  out += message_excerpt(value, limit);
  out += quote;
  out += excerpt_note(value, limit);
  return out;
}

// How `debug_quoted` writes the characters its users have long written differently.
struct DebugQuoting {
  // NUL as "\0"; else as "\u{0}".
  bool nul_as_zero = false;
  // The C1 controls U+0080..U+009F as "\u{..}"; else kept as they are.
  bool c1_controls = true;
  // Each ill-formed part (see above) as the escape "\u{fffd}"; else its bytes kept as they are.
  bool escape_ill_formed = false;
  // The line and paragraph separators U+2028 and U+2029, which readers that split lines as
  // Unicode says (Python's str.splitlines, JavaScript) take as line breaks, as "\u{2028}" and
  // "\u{2029}"; else kept as they are.
  bool line_separators = false;
};

// `text` in double quotes with backslash escapes, the way a debug form writes a string: the
// escapes \" and \\ and \n \r \t, the other C0 controls and DEL as "\u{..}" (lower-case hex,
// no leading zeros), NUL, the C1 controls, the line separators and ill-formed bytes as `how`
// says, every other character as it is. The caller cuts a long outside value to its excerpt
// first.
std::string debug_quoted(std::string_view text, const DebugQuoting& how = {});

// `text` as a name that stays one path component: ASCII letters, digits, "-" and "_" kept, every
// other character replaced by one `replacement` (a lead byte with the continuation bytes after it
// counts as one character; any other byte as one). The caller names the empty case.
std::string path_safe_name(std::string_view text, char replacement);

}  // namespace kiv::base::utf8
