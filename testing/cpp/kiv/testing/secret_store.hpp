// Stand-ins for the accounts subsystem in tests:
// - `FileSecretStore`: a keychain kept in a 0600 JSON file ({"service": {"account": "secret"}})
//   under $HOME, with an unavailable mode (no keychain at all) and a failing mode (every read
//   fails, as a locked keychain or a helper that timed out). It is the file of the keychain tool
//   stand-in (testing/stand-ins/security, see keychain_stand_in.hpp), so values put here are read
//   there too;
// - `ScriptedAccountProvider`: a signed-in account whose token, stored credentials, renewal, base
//   and availability answers the test sets, counting each call.
// Both are header-only and thread-safe.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/file.hpp"
#include "kiv/inference/remote/accounts.hpp"
#include "kiv/json/value.hpp"
#include "kiv/secrets/secret_store.hpp"

namespace kiv::testing {

class FileSecretStore final : public secrets::SecretStore {
 public:
  enum class Mode { normal, unavailable, failing };

  explicit FileSecretStore(Mode mode = Mode::normal) : mode_(mode) {
    const char* home = std::getenv("HOME");
    path_ = std::filesystem::path(home ? home : ".") / ".kiv-test-keychain.json";
  }

  const std::filesystem::path& path() const { return path_; }
  void set_mode(Mode mode) { mode_.store(mode); }

  void put(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mu_);
    json::Value doc = load();
    if (!doc.is_object()) doc = json::Value::object();
    json::Value* entries = doc.find(service);
    if (entries == nullptr || !entries->is_object()) {
      doc.set(std::string(service), json::Value::object());
      entries = doc.find(service);
    }
    entries->set(std::string(account), std::string(secret));
    base::write_file_atomic(path_, json::to_string(doc), base::AtomicWriteOptions{.mode = 0600});
  }

  bool available() const override { return mode_.load() != Mode::unavailable; }

  base::Outcome<std::optional<std::string>> read(std::string_view service, std::string_view account) const override {
    using R = base::Outcome<std::optional<std::string>>;
    reads_.fetch_add(1);
    if (mode_.load() == Mode::unavailable) return R::failure("keychain is not available");
    if (mode_.load() == Mode::failing) return R::failure("keychain helper timed out");
    std::lock_guard lock(mu_);
    const json::Value doc = load();
    const json::Value* entries = doc.find(service);
    if (entries == nullptr) return R::success(std::nullopt);
    const json::Value* secret = entries->find(account);
    if (secret == nullptr || !secret->is_string()) return R::success(std::nullopt);
    return R::success(secret->as_string());
  }

  int reads() const { return reads_.load(); }

 private:
  json::Value load() const {
    if (!std::filesystem::exists(path_)) return json::Value::object();
    return json::parse(base::read_file(path_));
  }

  std::filesystem::path path_;
  std::atomic<Mode> mode_;
  mutable std::mutex mu_;
  mutable std::atomic<int> reads_{0};
};

class ScriptedAccountProvider final : public inference::AccountProvider {
 public:
  using Creds = base::Outcome<std::optional<inference::ActiveCredentials>>;

  // What the next calls answer.
  std::optional<std::string> token;
  Creds credentials = Creds::success(std::nullopt);
  inference::TokenRenewal renewal{inference::TokenRenewal::Kind::refresh_failed, {}, "no renewal scripted"};
  // The base; none: ZEMBRIX_API_BASE or the default, as without an account.
  std::optional<std::string> base;
  bool available = true;

  std::atomic<int> token_calls{0}, load_calls{0}, renew_calls{0};
  // The token the last renewal was asked about.
  std::string rejected;

  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    ++token_calls;
    co_return token;
  }
  boost::asio::awaitable<Creds> load_active_credentials() override {
    ++load_calls;
    co_return credentials;
  }
  boost::asio::awaitable<inference::TokenRenewal> renew_rejected_token(std::string refused) override {
    ++renew_calls;
    {
      std::lock_guard lock(mu_);
      rejected = std::move(refused);
    }
    co_return renewal;
  }
  std::string api_base() const override { return base.value_or(inference::managed_api_base_url()); }
  bool credentials_available() const override { return available; }

 private:
  std::mutex mu_;
};

}  // namespace kiv::testing
