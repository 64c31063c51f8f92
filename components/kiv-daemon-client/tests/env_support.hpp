// Environment helpers of the daemon client tests: the shared `ScopedEnv` that starts with the
// daemon settings a developer's shell could leak in unset, and a private HOME holding the daemon
// token file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "kiv/daemon_client/settings.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::daemon_client::testing {

// Variables set and unset for a test's scope and restored on destruction; the daemon settings
// start unset.
class ScopedEnv : public kiv::testing::ScopedEnv {
 public:
  ScopedEnv()
      : kiv::testing::ScopedEnv{"KIV_DAEMON_URL",       "KIV_DAEMON_TIMEOUT", "KIV_EXECUTE_TIMEOUT",
                                "KIV_MEMORY_NAMESPACE", "KIV_AGENT_ID",       "KIV_AGENT_TOKEN",
                                "KIV_AUTH_TOKEN",       "KIV_NO_VERSION_WARNING"} {}
};

// A fresh HOME directory, removed on destruction.
class TempHome {
 public:
  explicit TempHome(kiv::testing::ScopedEnv& env) { env.set("HOME", path().string()); }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path token_path() const {
    return path() / "Library" / "Application Support" / std::string(kHostApplicationId) / std::string(kTokenFileName);
  }
  void write_token(const std::string& content) const {
    std::filesystem::create_directories(token_path().parent_path());
    std::ofstream(token_path(), std::ios::binary | std::ios::trunc) << content;
  }

 private:
  kiv::testing::TempDir dir_;
};

}  // namespace kiv::daemon_client::testing
