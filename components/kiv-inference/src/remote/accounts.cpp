#include "kiv/inference/remote/accounts.hpp"

#include <chrono>
#include <cstdlib>

#include "kiv/base/utf8.hpp"
#include "kiv/inference/records/credentials.hpp"

namespace kiv::inference {

std::optional<std::string> keychain_password(const SecretStore* secrets, std::string_view service,
                                             std::string_view account) {
  if (secrets == nullptr) return std::nullopt;
  auto read = secrets->read(service, account);
  if (!read.ok() || !read.value() || base::utf8::trim_white_space(*read.value()).empty()) return std::nullopt;
  return std::move(read).value();
}

std::string managed_api_base_url() {
  if (const char* v = std::getenv("ZEMBRIX_API_BASE"); v != nullptr) return v;
  return std::string(kDefaultManagedApiBase);
}

boost::asio::awaitable<std::optional<std::string>> resolve_managed_access_token(AccountProvider* account) {
  if (auto env = env_credential("ZEMBRIX_ACCESS_TOKEN")) co_return env;
  if (account == nullptr) co_return std::nullopt;
  co_return co_await account->access_token();
}

std::int64_t unix_time_secs(const base::Clock& clock) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace kiv::inference
