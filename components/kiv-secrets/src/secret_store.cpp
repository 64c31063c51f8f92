/*
 * Looks up a provider key in the environment first and then in a secret store. The blocking and
 * the async form share the same two helpers and differ only in the thread that runs the store's
 * part. The keychain adapter turns a missing item into an empty success, so only real failures are
 * reported.
 */
#include "kiv/secrets/secret_store.hpp"

#include <cstdlib>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::secrets {
namespace {

constexpr std::string_view kTarget = "kiv_secrets";

std::optional<std::string> from_environment(std::string_view name) {
  // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0' || !base::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> from_store(std::string_view name, const SecretStore* store) {
  // For the keychain store the probe is a tool run of its own, so a lookup that gets past it runs
  // the tool twice.
  if (store == nullptr || !store->available()) return std::nullopt;
  auto read = store->read(kKeychainService, name);
  if (!read.ok()) {
    // Looked up again at every request that needs the key: said once per name.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kTarget, name, "keychain lookup failed",
              {{"env_var", name}, {"error", read.error()}});
    return std::nullopt;
  }
  if (!read.value() || read.value()->empty()) return std::nullopt;
  base::diag::debug(kTarget, "resolved API key from OS keychain", {{"env_var", name}});
  return std::move(read).value();
}

}  // namespace

// Probes anew at every call; nothing is cached.
bool KeychainSecretStore::available() const { return keychain_.probe().available; }

base::Outcome<std::optional<std::string>> KeychainSecretStore::read(std::string_view service,
                                                                    std::string_view account) const {
  using R = base::Outcome<std::optional<std::string>>;
  auto value = keychain_.read_password(service, account);
  if (value.ok()) return R::success(std::move(value).value());
  if (value.error().kind == SecretError::Kind::not_found) return R::success(std::nullopt);
  return R::failure(value.error().text());
}

std::optional<std::string> resolve_keychain_api_key(std::string_view name, const SecretStore* store) {
  if (auto v = from_environment(name)) return v;
  return from_store(name, store);
}

boost::asio::awaitable<std::optional<std::string>> resolve_keychain_api_key_async(
    std::string name, std::shared_ptr<const SecretStore> store) {
  if (auto v = from_environment(name)) co_return v;
  if (store == nullptr) co_return std::nullopt;
  // Blocks the calling thread. The raw pointer stays valid because the coroutine's own parameter
  // holds the store.
  if (base::AsyncRuntime::current() == nullptr) co_return from_store(name, store.get());
  // Bound to a local before the await: g++ 12 destroys a closure temporary of a co_await
  // expression twice.
  auto lookup = [name = std::move(name), store = std::move(store)] { return from_store(name, store.get()); };
  // The closure owns the name and a share of the store, so both live until the pool has run it.
  co_return co_await base::run_blocking(std::move(lookup));
}

}  // namespace kiv::secrets
