/*
 * Finds the credentials and the base address for managed and keychain-backed access, with an
 * absent result meaning that no credential was found.
 */
#include "kiv/inference/remote/accounts.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/inference/records/credentials.hpp"

namespace kiv::inference {

std::optional<std::string> keychain_password(const SecretStore* secrets, std::string_view service,
                                             std::string_view account) {
  if (secrets == nullptr) return std::nullopt;
  auto read = secrets->read(service, account);
  // A failed read, a missing entry and a blank one all look the same to the caller. Trimming
  // serves the test only: the password is returned with its white space.
  if (!read.ok() || !read.value() || base::utf8::trim_white_space(*read.value()).empty()) return std::nullopt;
  return std::move(read).value();
}

std::string managed_api_base_url() {
  return auth::managed_api_base_override().value_or(std::string(kDefaultManagedApiBase));
}

boost::asio::awaitable<std::optional<std::string>> resolve_managed_access_token(AccountProvider* account) {
  // The environment wins, even when an account provider is present.
  if (auto env = env_credential("ZEMBRIX_ACCESS_TOKEN")) co_return env;
  if (account == nullptr) co_return std::nullopt;
  co_return co_await account->access_token();
}

}  // namespace kiv::inference
