// SHA-256, HMAC-SHA256, SHA-1 (only to check names others give by it) and hex encoding over
// OpenSSL's EVP interface.
//
// Byte strings are passed as std::string_view (any bytes, not only text). The free functions
// are pure and thread-safe. A `Sha256` hasher is owned by one thread at a time; distinct
// hashers may be used concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lowercase hex of arbitrary bytes.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Bytes of a hex text (either case). nullopt for an odd length or a character outside [0-9a-fA-F].
std::optional<std::string> hex_decode(std::string_view hex);

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Lowercase hex SHA-1. Not for anything secure: it checks content against names that other
// systems derive from it (git object ids).
std::string sha1_hex(std::string_view bytes);

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Incremental SHA-256. `finish` returns the digest and resets the hasher for a new message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace kiv::base
