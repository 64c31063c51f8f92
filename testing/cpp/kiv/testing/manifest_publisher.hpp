// A publisher for tests: an Ed25519 key pair made for the test and a signer of agent manifests
// following the publishers' rule (the signature over the manifest's signing payload). Link
// OpenSSL::Crypto.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "kiv/json/base64.hpp"
#include "kiv/registry/manifest.hpp"

namespace kiv::testing {

class Publisher {
 public:
  Publisher() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    key_id_ = kiv::json::base64_encode(raw);
  }
  const std::string& key_id() const { return key_id_; }

  std::string sign_bytes(const std::string& bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return sig;
  }

  registry::AgentManifest sign(registry::AgentManifest m) const {
    m.publisher = registry::PublisherInfo{.key_id = key_id_};
    m.publisher->signature = kiv::json::base64_encode(sign_bytes(registry::manifest_signing_payload(m).value()));
    return m;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string key_id_;
};

}  // namespace kiv::testing
