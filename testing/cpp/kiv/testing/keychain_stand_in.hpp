// The keychain tool and pgrep stand-ins (testing/stand-ins/security, testing/stand-ins/pgrep) set
// up for one test: HOME is a fresh temporary directory holding the stand-in's keychain file, the
// program settings point at the stand-ins and the limit settings are cleared. Everything comes
// back when the object is destroyed.
//
// The environment is process-wide: tests that use this must not run threads that read it
// concurrently with a change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/base/file.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/build_paths.hpp"


namespace kiv::testing {

class KeychainStandIn {
 public:
  KeychainStandIn()
      : env_{"KIV_SECURITY_STAND_IN_MODE", "KIV_SECURITY_STAND_IN_STDERR",
             "KIV_PGREP_STAND_IN_EXIT",    "KIV_KEYCHAIN_HELPER_LIMIT_MS", "KIV_KEYCHAIN_PROMPT_LIMIT_MS",
             "KIV_KEYCHAIN_POLL_MS",       "USERPROFILE"} {
    env_.set("HOME", home_.path().string());
    env_.set("KIV_SECURITY_STAND_IN_DIR", home_.path().string());
    env_.set("KIV_SECURITY_BIN", kiv::testing::stand_ins_dir() + "/security");
    env_.set("KIV_PGREP_BIN", kiv::testing::stand_ins_dir() + "/pgrep");
  }

  const std::filesystem::path& home() const { return home_.path(); }
  ScopedEnv& env() { return env_; }

  // The stand-in's answer mode ("hang", "sleep:S", "fail", "stdout"), or normal.
  void set_mode(std::optional<std::string> mode) {
    if (mode) {
      env_.set("KIV_SECURITY_STAND_IN_MODE", *mode);
    } else {
      env_.unset("KIV_SECURITY_STAND_IN_MODE");
    }
  }
  // Whether pgrep finds a SecurityAgent process (a prompt on screen).
  void set_prompt(bool showing) { env_.set("KIV_PGREP_STAND_IN_EXIT", showing ? "0" : "1"); }

  // Every argument list the keychain tool was started with, in order (one JSON array a line).
  std::vector<std::string> argv_lines() const {
    const auto path = home_.path() / ".kiv-test-keychain.argv";
    if (!std::filesystem::exists(path)) return {};
    return base::read_lines(path).lines;
  }
  // The stand-in's keychain file.
  std::filesystem::path keychain_file() const { return home_.path() / ".kiv-test-keychain.json"; }

 private:
  TempDir home_;
  ScopedEnv env_;
};

}  // namespace kiv::testing
