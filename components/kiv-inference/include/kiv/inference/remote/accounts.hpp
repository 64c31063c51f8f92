// What the remote code needs of the accounts subsystem, as two narrow interfaces that subsystem
// implements and attaches:
// - `SecretStore` (kiv-secrets): a secret by (service, account), the operating system's keychain;
// - `AccountProvider`: the signed-in hosted account: its access token, its stored credentials,
//   a token refresh and the commit of refreshed tokens.
// With neither attached only the environment is read.
//
// The lookups built on them (`resolve_keychain_api_key`, `resolve_managed_access_token`, ...)
// never fail: a failing store counts as "nothing found" and is reported as a diagnostic.
//
// Implementations must be safe to call from any thread; `AccountServices` is a plain value of
// shared handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/auth/store.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/outcome.hpp"
#include "kiv/secrets/secret_store.hpp"

namespace kiv::inference {

// The keychain view and the provider-key lookup belong to kiv-secrets.
using secrets::kKeychainService;
using secrets::resolve_keychain_api_key;
using secrets::resolve_keychain_api_key_async;
using secrets::SecretStore;

// The signed-in account as stored.
struct ActiveCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::string identity;                    // the account's identity (e-mail or subject)
  std::optional<std::string> api_base;
};

// What a token refresh returns.
struct RefreshedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;
};

class AccountProvider {
 public:
  virtual ~AccountProvider() = default;
  // The access token of the signed-in account, refreshed when needed; nullopt when no account
  // is usable.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  // The stored credentials: a failure text, nullopt (nobody signed in), or the account.
  virtual boost::asio::awaitable<base::Outcome<std::optional<ActiveCredentials>>> load_active_credentials() = 0;
  // The refresh-token grant.
  virtual boost::asio::awaitable<base::Outcome<RefreshedTokens>> refresh(std::string refresh_token,
                                                                        std::string identity,
                                                                        std::optional<std::string> api_base) = 0;
  // Stores refreshed tokens; the flag asks the caller to read the credentials again and use
  // that access token instead of the refreshed one.
  virtual boost::asio::awaitable<base::Outcome<bool>> commit(RefreshedTokens tokens) = 0;
};

// The account services attached to the inference service (both may be null).
struct AccountServices {
  std::shared_ptr<const SecretStore> secrets;
  std::shared_ptr<AccountProvider> account;
};

// The keychain entry (service, account) when the store is attached and holds one that is not
// blank; failures count as none.
std::optional<std::string> keychain_password(const SecretStore* secrets, std::string_view service,
                                             std::string_view account);

// The built-in base URL of the maker's hosted API, the same the account store gives accounts
// stored without one.
using auth::kDefaultManagedApiBase;
// ZEMBRIX_API_BASE when set, else the built-in default.
std::string managed_api_base_url();

// ZEMBRIX_ACCESS_TOKEN when set and not empty, else the provider's token; nullopt when neither.
boost::asio::awaitable<std::optional<std::string>> resolve_managed_access_token(AccountProvider* account);

// Unix time of the clock in whole seconds (0 before the epoch).
std::int64_t unix_time_secs(const base::Clock& clock);

}  // namespace kiv::inference
