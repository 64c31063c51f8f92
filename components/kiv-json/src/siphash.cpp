/*
 * Computes 64-bit SipHash-1-3 digests (one mixing round per eight-byte word, three at the end) and
 * prints them as hex. SipHasher13 takes bytes in pieces of whatever size, keeping fewer than eight
 * unprocessed bytes in tail_ between writes, and finish() folds that tail in with the length. The
 * free functions wrap one hasher per call.
 */
#include "kiv/json/siphash.hpp"

#include <cstring>

#include "format.hpp"

namespace kiv::json {

namespace {

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Assembles the word from single bytes, so digests do not depend on the host's byte order and p
// needs no alignment.
inline std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, std::size_t len) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Fill the pending word first.
  while (ntail_ > 0 && ntail_ < 8 && len > 0) {
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
    ++ntail_;
    ++p;
    --len;
  }
  // A full tail must be mixed before the loop below, which reads whole words straight from the
  // input and would otherwise hash them out of order.
  if (ntail_ == 8) {
    v3_ ^= tail_;
    sipround(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    ntail_ = 0;
  }
  while (len >= 8) {
    std::uint64_t m = load_le(p);
    v3_ ^= m;
    sipround(v0_, v1_, v2_, v3_);
    v0_ ^= m;
    p += 8;
    len -= 8;
  }
  while (len > 0) {
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
    ++ntail_;
    ++p;
    --len;
  }
}

void SipHasher13::write_u64_le(std::uint64_t v) noexcept {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

// Works on copies of the state, so a caller can go on writing and call it again.
std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The tail has at most seven bytes, leaving the top byte free for the length modulo 256: after
  // "abc" b is 0x0300000000636261.
  const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xFF) << 56) | tail_;
  v3 ^= b;
  sipround(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes) noexcept {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

std::uint64_t content_digest(std::string_view text) noexcept {
  SipHasher13 h;
  h.write_str(text);
  return h.finish();
}

std::uint64_t value_digest(const Value& v) { return content_digest(to_string(v)); }

// No leading zeros: 0x1f gives "1f", and the do-while makes 0 give "0" rather than an empty
// string. Digits are produced lowest first, then appended in reverse.
std::string hex_digest(std::uint64_t digest) {
  static constexpr char hex[] = "0123456789abcdef";
  char buf[16];
  int n = 0;
  do {
    buf[n++] = hex[digest & 15];
    digest >>= 4;
  } while (digest);
  std::string out;
  while (n) out += buf[--n];
  return out;
}

std::string hex_digest16(std::uint64_t digest) {
  std::string s = hex_digest(digest);
  return std::string(16 - s.size(), '0') + s;
}

}  // namespace kiv::json
