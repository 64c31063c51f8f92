// The narrow view of the keychain that API-key lookups need, and the one provider-key lookup.
//
// `SecretStore` is a secret by (service, account): `KeychainSecretStore` is the keychain itself
// (keychain.hpp); tests attach stand-ins. Implementations must be safe to call from any thread;
// their calls may block (the keychain runs a child process).
//
// `resolve_keychain_api_key(name, store)`:
// 1. the environment variable `name` when it is set, not empty and valid UTF-8 (a value of blanks
//    is returned unchanged);
// 2. else, with no store or an unavailable one (the probe), nothing, silently;
// 3. else the store's item (service "kiv", account `name`): a value that is not empty is returned
//    with the debug event "resolved API key from OS keychain" (target `kiv_secrets`, field
//    `env_var`); an empty value or no item gives nothing; a failing read gives nothing and the
//    warning "keychain lookup failed" (fields `env_var` and `error`, the error's text). No event
//    carries the key. Every call looks the name up again.
// The blocking form runs on the calling thread; `resolve_keychain_api_key_async` reads the
// environment in place and runs the store's part on the blocking pool of the calling worker's
// async runtime (in place when the caller is not on one).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/outcome.hpp"
#include "kiv/secrets/keychain.hpp"

namespace kiv::secrets {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether the store can be used at all (the availability probe).
  virtual bool available() const = 0;
  // The secret stored for (service, account): nullopt when there is none, a failure (the error's
  // text) when the store could not be read.
  virtual base::Outcome<std::optional<std::string>> read(std::string_view service,
                                                         std::string_view account) const = 0;
};

// The keychain behind the SecretStore view.
class KeychainSecretStore final : public SecretStore {
 public:
  explicit KeychainSecretStore(Keychain keychain) : keychain_(std::move(keychain)) {}
  static std::shared_ptr<KeychainSecretStore> from_environment() {
    return std::make_shared<KeychainSecretStore>(Keychain::from_environment());
  }
  bool available() const override;
  base::Outcome<std::optional<std::string>> read(std::string_view service, std::string_view account) const override;

 private:
  Keychain keychain_;
};

std::optional<std::string> resolve_keychain_api_key(std::string_view name, const SecretStore* store);

boost::asio::awaitable<std::optional<std::string>> resolve_keychain_api_key_async(
    std::string name, std::shared_ptr<const SecretStore> store);

}  // namespace kiv::secrets
