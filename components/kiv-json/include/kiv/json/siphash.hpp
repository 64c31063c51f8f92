// kiv::json digests — SipHash-1-3 with a 128-bit key (zero by default), the
// 64-bit hasher behind content digests and cache keys.
// SipHasher13 is a value type used by one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/json/value.hpp"

namespace kiv::json {

// Streaming SipHash-1-3: writes are concatenated, finish() gives the digest.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
  void write(const void* data, std::size_t len) noexcept;
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t b) noexcept { write(&b, 1); }
  void write_u64_le(std::uint64_t v) noexcept;
  // A text as a hashed string: its bytes followed by one 0xFF byte.
  void write_str(std::string_view text) noexcept {
    write(text);
    write_u8(0xFF);
  }
  std::uint64_t finish() const noexcept;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::size_t length_ = 0;
};

// SipHash-1-3, zero keys, over exactly these bytes.
std::uint64_t siphash13(std::string_view bytes) noexcept;
// The content digest: SipHash-1-3, zero keys, over the text's bytes followed by 0xFF.
std::uint64_t content_digest(std::string_view text) noexcept;
// The digest of a JSON value: content_digest of its compact text (keys sorted).
std::uint64_t value_digest(const Value& v);
// Lowercase hexadecimal without leading zeros ("0" for zero).
std::string hex_digest(std::uint64_t digest);
// Lowercase hexadecimal, 16 digits with leading zeros.
std::string hex_digest16(std::uint64_t digest);

}  // namespace kiv::json
