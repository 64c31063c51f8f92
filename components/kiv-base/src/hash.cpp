#include "kiv/base/hash.hpp"

// The incremental hasher uses the SHA-256 functions themselves: through EVP every new message
// frees and allocates the digest's context again, which costs about as much as hashing a short
// text. They are deprecated in OpenSSL 3 in favour of EVP, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace kiv::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL ") + what + " failed");
}

// SHA-256 fetched from the default provider once: the per-call lookup behind EVP_sha256()
// costs about as much as hashing a short text.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

struct Sha256::Ctx {
  SHA256_CTX sha;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (SHA256_Init(&ctx_->sha) != 1) openssl_failure("SHA-256 init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && SHA256_Update(&ctx_->sha, bytes.data(), bytes.size()) != 1) {
    openssl_failure("SHA-256 update");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (SHA256_Final(digest.data(), &ctx_->sha) != 1) openssl_failure("SHA-256 final");
  if (SHA256_Init(&ctx_->sha) != 1) openssl_failure("SHA-256 init");
  return digest;
}

std::string Sha256::finish_hex() {
  const auto digest = finish();
  return hex_encode(std::span<const std::uint8_t>(digest));
}

std::string sha1_hex(std::string_view bytes) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != digest.size()) {
    openssl_failure("SHA-1");
  }
  return hex_encode(std::span<const std::uint8_t>(digest));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, sha256_md(), nullptr) != 1 ||
      len != digest.size()) {
    openssl_failure("SHA-256");
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_encode(std::span<const std::uint8_t>(digest));
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int len = 0;
  // HMAC() treats a null key pointer as "no key"; pass a valid pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), digest.data(),
           &len) == nullptr ||
      len != digest.size()) {
    openssl_failure("HMAC-SHA256");
  }
  return digest;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  const auto digest = hmac_sha256(key, message);
  return hex_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace kiv::base
