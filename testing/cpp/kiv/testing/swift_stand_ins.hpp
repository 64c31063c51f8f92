// The Swift tool stand-ins (testing/stand-ins/swiftc, codesign, swift and open, Python
// scripts) named by their settings, with their logs, fixtures and a helper cache directory
// (KIV_NATIVE_HELPER_DIR) in a temporary directory. One per test; it changes the process
// environment for the test's scope.
#pragma once

#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::testing {

class SwiftStandIns {
 public:
  SwiftStandIns()
      : env_({"KIV_SWIFTC_BIN", "KIV_CODESIGN_BIN", "KIV_SWIFT_BIN", "KIV_OPEN_BIN", "KIV_SWIFTC_EXIT",
              "KIV_SWIFTC_STDOUT", "KIV_SWIFTC_STDERR", "KIV_SWIFTC_DELAY_MS", "KIV_CODESIGN_EXIT",
              "KIV_CODESIGN_STDERR", "KIV_OPEN_EXIT", "KIV_HELPER_FIXTURE", "KIV_SWIFT_FIXTURE",
              "KIV_NATIVE_HELPER_DIR"}) {
    const std::string dir = stand_ins_dir();
    env_.set("KIV_SWIFTC_BIN", dir + "/swiftc");
    env_.set("KIV_CODESIGN_BIN", dir + "/codesign");
    env_.set("KIV_SWIFT_BIN", dir + "/swift");
    env_.set("KIV_OPEN_BIN", dir + "/open");
    for (const char* tool : {"SWIFTC", "CODESIGN", "SWIFT", "OPEN", "HELPER"}) {
      env_.set(std::string("KIV_") + tool + "_LOG", dir_.at(std::string(tool) + ".jsonl"));
    }
    dir_.mkdir("cache");
    env_.set("KIV_NATIVE_HELPER_DIR", cache());
  }

  std::string cache() const { return dir_.at("cache"); }
  std::string path(const std::string& rel) const { return dir_.at(rel); }

  // The helpers' answers: {"<command>": {"stdout", "stderr", "exit", "signal"}}.
  void helper_fixture(const kiv::json::Value& fixture) {
    env_.set("KIV_HELPER_FIXTURE", dir_.write("helper.json", kiv::json::to_string(fixture)));
  }
  // The swift script runner's answers: {"accounts": {...}, "healthkit": {...}}.
  void swift_fixture(const kiv::json::Value& fixture) {
    env_.set("KIV_SWIFT_FIXTURE", dir_.write("swift.json", kiv::json::to_string(fixture)));
  }

  // The logged lines of "SWIFTC", "CODESIGN", "SWIFT", "OPEN" or "HELPER", parsed.
  std::vector<kiv::json::Value> log(const std::string& tool) const {
    std::vector<kiv::json::Value> lines;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / (tool + ".jsonl"), ec)) return lines;
    const std::string text = dir_.read(tool + ".jsonl");
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t end = text.find('\n', from);
      lines.push_back(kiv::json::parse(text.substr(from, end - from)));
      from = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kiv::testing
