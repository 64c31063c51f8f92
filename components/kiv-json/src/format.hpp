// Number and string text forms shared by the writer, the display form and the
// reader's messages; the string scan shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kiv/json/value.hpp"

namespace kiv::json::detail {

// JSON text of a number value (integer in decimal, float by append_double).
void append_number(std::string& out, const Value& v);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// A float as messages show it: plain decimal without exponent, always with a
// decimal point ("1.0", "0.0000001", "10000000000000000.0").
void append_float_plain(std::string& out, double d);

// Appends before, s as a JSON string literal (as append_quoted), then after.
void append_quoted_framed(std::string& out, std::string_view before, std::string_view s, std::string_view after);

// A text in double quotes with debug escapes: \" \\ \n \r \t \0, other control
// and non-printable characters as \u{hex}.
void append_debug_string(std::string& out, std::string_view s);

// Strings eight bytes at a time: w holds eight bytes of a string.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;  // the bytes' top bits

// The top bit of each byte of w that is '"', '\\' or below 0x20 (one a JSON string cannot hold
// as it is); the lowest one set marks the first such byte exactly (a borrow only runs upwards
// from a byte that is itself flagged).
inline std::uint64_t special_bits(std::uint64_t w) {
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh;
}

// Any byte of w that special_bits flags.
inline bool special_in_word(std::uint64_t w) { return special_bits(w) != 0; }

// The position of the first byte of p[0, n) that a JSON string cannot hold as it is, or n.
// Reads only inside p[0, n).
inline std::size_t first_special(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    auto specials = [&](const char* at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x);  // x <= 0x1F
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    for (; i + 16 <= n; i += 16) {
      if (const unsigned m = specials(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    if (i == n) return n;
    // The last 16 bytes, without the ones already looked at.
    const unsigned m = specials(p + n - 16) >> (16 - (n - i));
    return m != 0 ? i + static_cast<std::size_t>(__builtin_ctz(m)) : n;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t m = special_bits(w)) return i + static_cast<std::size_t>(__builtin_ctzll(m) / 8);
  }
  if (i < n && n >= 8) {
    // The last 8 bytes, without the ones already looked at.
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    const std::uint64_t m = special_bits(w) >> (8 * (8 - (n - i)));
    return m != 0 ? i + static_cast<std::size_t>(__builtin_ctzll(m) / 8) : n;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace kiv::json::detail
