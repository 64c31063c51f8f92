// The osascript stand-in (testing/stand-ins/osascript, a node script) named by KIV_OSASCRIPT_BIN,
// with its log, its scripted answer or its fixture of fake applications in a temporary
// directory. One per test; it changes the process environment for the test's scope.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::testing {

class OsascriptStandIn {
 public:
  OsascriptStandIn()
      : env_({"KIV_OSASCRIPT_BIN", "KIV_OSASCRIPT_SCRIPT", "KIV_OSASCRIPT_FIXTURE", "KIV_OSASCRIPT_LOG"}) {
    env_.set("KIV_OSASCRIPT_BIN", kiv::testing::stand_ins_dir() + "/osascript");
    env_.set("KIV_OSASCRIPT_LOG", dir_.at("log.jsonl"));
  }

  // Scripted mode: the answer to play.
  void script(const kiv::json::Value& script) {
    env_.set("KIV_OSASCRIPT_SCRIPT", dir_.write("script.json", kiv::json::to_string(script)));
  }
  // Host mode: the fake applications.
  void fixture(const std::string& json) { env_.set("KIV_OSASCRIPT_FIXTURE", dir_.write("fixture.json", json)); }

  std::string path(const std::string& rel) const { return dir_.at(rel); }
  // The pid the stand-in wrote to `rel` (a script's "pid_file"); nothing when it wrote none.
  std::optional<pid_t> pid_from(const std::string& rel) const { return pid_in(dir_.at(rel)); }

  // The logged lines, parsed.
  std::vector<kiv::json::Value> log() const {
    std::vector<kiv::json::Value> lines;
    const std::string text = dir_.read("log.jsonl");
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
