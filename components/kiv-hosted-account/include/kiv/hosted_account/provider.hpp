// The signed-in hosted account as the inference component reaches it: kiv-inference's
// `AccountProvider` answered by kiv-auth.
// - `access_token`: `auth::resolve_managed_access_token` (override, remembered, stored, refreshed);
// - `load_active_credentials`: the store's active account through the credential coordinator,
//   its expiry 0 read as unknown and its identity the e-mail, else the account id;
// - `renew_rejected_token`: `auth::renew_rejected_token`, which joins a refresh in flight;
// - `api_base`, `credentials_available`: `auth::managed_api_base_url` and
//   `auth::managed_credentials_available` (blocking: they read the keychain).
//
// `hosted_account_services()` is what an inference service is given to reach the account and the
// keychain: kiv-secrets' keychain view and this provider, both from the environment.
//
// Holds no state of its own (the process-wide state is kiv-auth's); thread-safe.
#pragma once

#include <memory>

#include "kiv/inference/remote/accounts.hpp"

namespace kiv::hosted_account {

class HostedAccountProvider final : public inference::AccountProvider {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override;
  boost::asio::awaitable<base::Outcome<std::optional<inference::ActiveCredentials>>> load_active_credentials() override;
  boost::asio::awaitable<inference::TokenRenewal> renew_rejected_token(std::string rejected) override;
  std::string api_base() const override;
  bool credentials_available() const override;
};

// The stored account as the inference component reads it.
inference::ActiveCredentials inference_credentials(const auth::ActiveCredentials& stored);

inference::AccountServices hosted_account_services();

}  // namespace kiv::hosted_account
