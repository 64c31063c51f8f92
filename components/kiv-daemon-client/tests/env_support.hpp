// Environment helpers of the daemon client tests: variables restored at scope exit, and a
// private HOME holding the daemon token file.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kiv/daemon_client/settings.hpp"

namespace kiv::daemon_client::testing {

// Sets and unsets environment variables, restoring every touched one on destruction.
class ScopedEnv {
 public:
  ScopedEnv() {
    // Variables that would leak in from the developer's shell.
    for (const char* name : {"KIV_DAEMON_URL", "KIV_DAEMON_TIMEOUT", "KIV_EXECUTE_TIMEOUT", "KIV_MEMORY_NAMESPACE",
                             "KIV_AGENT_ID", "KIV_AGENT_TOKEN", "KIV_AUTH_TOKEN", "KIV_NO_VERSION_WARNING"}) {
      unset(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh HOME directory, removed on destruction.
class TempHome {
 public:
  explicit TempHome(ScopedEnv& env) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-daemon-home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    env.set("HOME", path_.string());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path token_path() const {
    return path_ / "Library" / "Application Support" / std::string(kHostApplicationId) / std::string(kTokenFileName);
  }
  void write_token(const std::string& content) const {
    std::filesystem::create_directories(token_path().parent_path());
    std::ofstream(token_path(), std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kiv::daemon_client::testing
