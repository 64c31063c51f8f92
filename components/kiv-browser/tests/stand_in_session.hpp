// A browser session whose browser is the stand-in of testing/stand-ins/chromium, handing on a
// scripted DevTools endpoint; TMPDIR is the test's own directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/build_paths.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_devtools.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::browser {

// Nodes as test failures show them.
inline void PrintTo(const AxNode& node, std::ostream* os) {
  *os << "{" << node.id << " " << node.role << " name=" << node.name.value_or("-") << " value=" << node.value.value_or("-")
      << " children=[";
  for (const auto& child : node.children) *os << child << " ";
  *os << "] box=" << node.x << "," << node.y << " " << node.width << "x" << node.height << "}";
}

// A session whose browser is the stand-in, handing on `endpoint`; TMPDIR is the test's directory.
class StandInSessionTest : public ::testing::Test {
 protected:
  using FakeDevTools = testing::FakeDevTools;

  void SetUp() override {
    using namespace std::chrono_literals;
    env_.set("TMPDIR", tmp_.path().string());
    env_.unset("KIV_BROWSER_PROFILE_DIR");
    env_.unset("FAKE_CHROMIUM_MODE");
    env_.set("KIV_CHROMIUM_BIN", (testing::source_dir() / "testing" / "stand-ins" / "chromium").string());
    env_.set("FAKE_CHROMIUM_LOG", log_);
    endpoint_.write_active_port(files_.path());
    env_.set("FAKE_CHROMIUM_ACTIVE_PORT", (files_.path() / "DevToolsActivePort").string());
    settings_.launch_timeout = 5s;
    settings_.command_timeout = 5s;
    settings_.close_step_timeout = 300ms;
  }

  BrowserResult<std::shared_ptr<ChromiumSession>> launch(LaunchRequest request = {}) {
    return testing::run(ChromiumSession::launch(std::move(request), settings_));
  }

  // A launched session, or a failed test.
  std::shared_ptr<ChromiumSession> open() {
    auto session = launch();
    if (!session) ADD_FAILURE() << session.error().text();
    return session ? session.value() : nullptr;
  }

  std::vector<std::string> command_line() const {
    std::vector<std::string> args;
    std::istringstream in(testing::slurp(log_));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // Profiles and browser temporary directories the sessions left in TMPDIR.
  std::vector<std::filesystem::path> session_dirs_left() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("kiv-browser-profile-") || name.starts_with("kiv-browser-tmp-")) out.push_back(entry.path());
    }
    return out;
  }

  testing::TempDir tmp_;
  testing::TempDir files_;
  std::string log_ = files_.at("args.log");
  testing::ScopedEnv env_;
  FakeDevTools endpoint_;
  SessionSettings settings_;
};

}  // namespace kiv::browser
