// What the remote code needs of the accounts subsystem, as two narrow interfaces that subsystem
// implements and attaches:
// - `SecretStore` (kiv-secrets): a secret by (service, account), the operating system's keychain;
// - `AccountProvider`: the signed-in hosted account: its access token, its stored credentials,
//   the renewal of a refused token, its endpoint's base and whether it is there at all.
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

#include "kiv/auth/managed.hpp"
#include "kiv/auth/store.hpp"
#include "kiv/auth/token.hpp"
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
  std::optional<std::uint64_t> expires_at;  // Unix seconds; none: unknown
  std::string identity;                     // the account's identity (e-mail or subject)
  std::optional<std::string> api_base;
};

// The answer to a token the hosted service refused (kiv-auth's record): the token to retry with,
// or why there is none.
using auth::TokenRenewal;

class AccountProvider {
 public:
  virtual ~AccountProvider() = default;
  // The access token of the signed-in account, refreshed when needed; nullopt when no account
  // is usable.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  // The stored credentials: a failure text, nullopt (nobody signed in), or the account.
  virtual boost::asio::awaitable<base::Outcome<std::optional<ActiveCredentials>>> load_active_credentials() = 0;
  // After the hosted service refused `rejected`: one refresh of the stored token, or the token a
  // refresh in flight (in this process or another) stored meanwhile; never two refreshes of one
  // refresh token.
  virtual boost::asio::awaitable<TokenRenewal> renew_rejected_token(std::string rejected) = 0;
  // The two questions below may read the keychain and block while it answers: async code asks
  // them off the workers (`base::run_off_workers`).
  // The base URL of the hosted endpoint: the override, else the signed-in account's, else the
  // default; trailing slashes removed.
  virtual std::string api_base() const = 0;
  // Whether the override token or a signed-in account is there.
  virtual bool credentials_available() const = 0;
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
// ZEMBRIX_API_BASE when it counts (set, valid UTF-8, not blank), else the built-in default; the
// signed-in account's own base is the provider's `api_base`.
std::string managed_api_base_url();

// ZEMBRIX_ACCESS_TOKEN when set and not empty, else the provider's token; nullopt when neither.
boost::asio::awaitable<std::optional<std::string>> resolve_managed_access_token(AccountProvider* account);

// Unix time of the clock in whole seconds (0 before the epoch), as token expiries are measured.
using auth::unix_time_secs;

}  // namespace kiv::inference
