// The manifest's signing payload and the Ed25519 check of its publisher signature.
//
// OpenSSL answers a verification only with pass or fail, so the two faults with reasons of their
// own are found first: a key that is no point of the curve, and a scalar S not below the group
// order. Whatever OpenSSL then refuses is a signature that does not satisfy the equation.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "kiv/json/base64.hpp"
#include "kiv/registry/manifest.hpp"

namespace kiv::registry {

// `missing_publisher` is the one kind that drops `message`; `verify_manifest_signature` leaves it
// empty there. The return after the switch covers a `kind` value outside the listed enumerators.
std::string ManifestError::display() const {
  switch (kind) {
    case ManifestErrorKind::invalid_toml:
      return "manifest is not valid TOML: " + message;
    case ManifestErrorKind::invalid_json:
      return "manifest is not valid JSON: " + message;
    case ManifestErrorKind::validation:
      return "manifest validation failed: " + message;
    case ManifestErrorKind::signature:
      return "signature verification failed: " + message;
    case ManifestErrorKind::publisher_key:
      return "publisher key is malformed: " + message;
    case ManifestErrorKind::missing_publisher:
      return "missing publisher info on signed manifest";
    case ManifestErrorKind::bundle_io:
      return "bundle I/O error: " + message;
  }
  return message;
}

// The signed text is the manifest's own JSON with only the signature taken out, so a signature
// never has to cover itself. Everything else in `publisher`, the `key_id` included, stays in the
// payload and is bound by the signature. Signer and checker must arrive at the same bytes, so a
// change in how a manifest is written as JSON invalidates signatures made earlier.
ManifestResult<std::string> manifest_signing_payload(const AgentManifest& manifest) {
  // The reset below works on a copy, since the caller's manifest must keep its signature for the
  // check.
  AgentManifest copy = manifest;
  if (copy.publisher) copy.publisher->signature.reset();
  try {
    return kiv::json::write(copy);
  } catch (const kiv::json::Error& e) {
    return ManifestError{ManifestErrorKind::invalid_json, e.message()};
  }
}

kiv::base::Outcome<std::string> decode_publisher_base64(std::string_view text) {
  std::string bytes;
  std::string message;
  if (!kiv::json::try_base64_decode(text, bytes, &message)) {
    return kiv::base::Outcome<std::string>::failure(std::move(message));
  }
  return kiv::base::Outcome<std::string>::success(std::move(bytes));
}

namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// `BN_hex2bn` allocates the number itself when the pointer it is given holds null; the returned
// `Bn` then owns it.
Bn bn_from_hex(const char* hex) {
  BIGNUM* out = nullptr;
  BN_hex2bn(&out, hex);
  return Bn(out);
}

// Whether the 32 bytes decode to a point of the curve: with y the low 255 bits (little-endian),
// x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a square root.
bool decompresses(const std::string& key) {
  std::array<unsigned char, 32> y_bytes{};
  for (std::size_t i = 0; i < 32; ++i) y_bytes[i] = static_cast<unsigned char>(key[i]);
  // The top bit of the last byte carries the sign of x and is not part of y. It has no bearing on
  // whether a root exists, so it is cleared: a last byte of 0xED counts as 0x6D.
  y_bytes[31] &= 0x7F;
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // The field prime 2^255 - 19; the low byte is 0xed because 256 - 19 = 237.
  const Bn p = bn_from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  const Bn d = bn_from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  Bn y(BN_lebin2bn(y_bytes.data(), 32, nullptr));
  const Bn one = bn();
  BN_one(one.get());
  const Bn yy = bn(), u = bn(), v = bn(), ratio = bn(), exponent = bn(), legendre = bn();
  // 32 bytes can hold a y at or above p, which is reduced here and not refused: p + 1 is treated
  // as 1.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), yy.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // From here `v` holds the inverse of the denominator. A null result means there is no quotient
  // to test, and the key is reported as one that does not decompress.
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(ratio.get(), u.get(), v.get(), p.get(), ctx.get());
  // A zero ratio (y = 1 gives u = 0) has the root x = 0. It needs its own answer because the power
  // below would yield 0, not 1.
  if (BN_is_zero(ratio.get())) return true;
  // Euler's criterion: ratio^((p-1)/2) is 1 exactly for squares.
  BN_sub(exponent.get(), p.get(), one.get());
  // p - 1 is even, so the one-bit shift halves it exactly.
  BN_rshift1(exponent.get(), exponent.get());
  BN_mod_exp(legendre.get(), ratio.get(), exponent.get(), p.get(), ctx.get());
  return BN_is_one(legendre.get());
}

// Whether the scalar S (little-endian) is below the group order L = 2^252 + 2774...8493.
bool canonical_scalar(std::string_view s) {
  static constexpr std::array<unsigned char, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The bytes are little-endian, so the walk starts at the most significant one and the first
  // difference decides. A last byte of 0x0f is below 0x10 and accepts at once, 0x11 refuses at
  // once, and 0x10 moves on to byte 30. The caller must pass at least 32 bytes.
  for (std::size_t i = 32; i-- > 0;) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte != kOrder[i]) return byte < kOrder[i];
  }
  return false;  // equal to L
}

bool openssl_verifies(const std::string& key, const std::string& signature, const std::string& payload) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL takes no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The call can also return a value other than 0 or 1 on an error, so only an exact 1 counts as
  // verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

ManifestError fault(ManifestErrorKind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

// An empty result means the signature verified. The checks run from key to signature to payload to
// equation, and the first failure is returned, so a manifest with several faults reports the
// earliest one in that order.
std::optional<ManifestError> verify_manifest_signature(const AgentManifest& manifest) {
  using enum ManifestErrorKind;
  if (!manifest.publisher) return fault(missing_publisher, "");
  const PublisherInfo& publisher = *manifest.publisher;
  if (!publisher.key_id) return fault(publisher_key, "missing key_id");
  if (!publisher.signature) return fault(signature, "missing signature");

  const auto key = decode_publisher_base64(*publisher.key_id);
  if (!key.ok()) return fault(publisher_key, "key_id base64: " + key.error());
  // This must come before `decompresses`, which reads 32 bytes without looking at the length.
  if (key.value().size() != 32) return fault(publisher_key, "key_id must be 32 bytes");
  if (!decompresses(key.value())) return fault(publisher_key, "signature error: Cannot decompress Edwards point");

  const auto sig = decode_publisher_base64(*publisher.signature);
  if (!sig.ok()) return fault(signature, "signature base64: " + sig.error());
  // The 64 bytes are the point R followed by the scalar S, 32 bytes each; the `substr(32)` below
  // depends on this length.
  if (sig.value().size() != 64) return fault(signature, "signature must be 64 bytes");

  const auto payload = manifest_signing_payload(manifest);
  if (!payload.ok()) return payload.error();

  if (!canonical_scalar(std::string_view(sig.value()).substr(32))) {
    return fault(signature, "signature error: Cannot use scalar with high-bit set");
  }
  if (!openssl_verifies(key.value(), sig.value(), payload.value())) {
    return fault(signature, "signature error: Verification equation was not satisfied");
  }
  return std::nullopt;
}

}  // namespace kiv::registry
