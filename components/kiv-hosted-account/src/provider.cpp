/*
 * Adapts kiv-auth to the account interface that the inference component calls. Token, renewal,
 * base and availability requests are forwarded as they are; only loaded credentials are converted,
 * through inference_credentials. Failures and a missing account pass through as distinct results.
 */
#include "kiv/hosted_account/provider.hpp"

#include "kiv/auth/managed.hpp"
#include "kiv/auth/token.hpp"
#include "kiv/secrets/secret_store.hpp"

namespace kiv::hosted_account {

inference::ActiveCredentials inference_credentials(const auth::ActiveCredentials& stored) {
  inference::ActiveCredentials out;
  out.access_token = stored.access_token;
  out.refresh_token = stored.refresh_token;
  if (stored.expires_at != 0) out.expires_at = stored.expires_at;
  // The account id stands in only when no e-mail is stored; an e-mail that is present but empty is
  // kept.
  out.identity = stored.email.value_or(stored.account_id);
  out.api_base = stored.api_base;
  return out;
}

boost::asio::awaitable<std::optional<std::string>> HostedAccountProvider::access_token() {
  co_return co_await auth::resolve_managed_access_token();
}

boost::asio::awaitable<base::Outcome<std::optional<inference::ActiveCredentials>>>
HostedAccountProvider::load_active_credentials() {
  using R = base::Outcome<std::optional<inference::ActiveCredentials>>;
  auto loaded = co_await auth::load_active_credentials();
  if (!loaded.ok()) co_return R::failure_of(std::move(loaded));
  // Having no active account is a success with no value, so a caller can tell it from a store that
  // could not be read.
  if (!loaded.value()) co_return R::success(std::nullopt);
  co_return R::success(inference_credentials(*loaded.value()));
}

boost::asio::awaitable<inference::TokenRenewal> HostedAccountProvider::renew_rejected_token(std::string rejected) {
  co_return co_await auth::renew_rejected_token(std::move(rejected));
}

std::string HostedAccountProvider::api_base() const { return auth::managed_api_base_url(); }

bool HostedAccountProvider::credentials_available() const { return auth::managed_credentials_available(); }

inference::AccountServices hosted_account_services() {
  return inference::AccountServices{secrets::KeychainSecretStore::from_environment(),
                                    std::make_shared<HostedAccountProvider>()};
}

}  // namespace kiv::hosted_account
