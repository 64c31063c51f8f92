// A fixture for tests on the real browser (Debian's chromium, headless): TMPDIR is the test's
// own directory, so whatever a session leaves behind is seen, and a loopback HTTP server serves
// the pages each test enqueues.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chromium/devtools.hpp"
#include "kiv/base/program.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::browser {

// An HTML page served for every request of its path.
inline testing::ScriptedReply html(std::string body) {
  testing::ScriptedReply reply = testing::ScriptedReply::text(200, std::move(body), "text/html; charset=utf-8");
  reply.repeat = true;
  return reply;
}

class LiveBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("KIV_BROWSER_PROFILE_DIR");
    env_.unset("KIV_CHROMIUM_BIN");
    env_.set("TMPDIR", tmp_.path().string());
    ASSERT_TRUE(base::find_chromium_browser()) << "the tests need a Chromium-family browser (scripts/setup.sh)";
  }

  std::shared_ptr<ChromiumSession> launch(LaunchRequest request = {}) {
    auto session = testing::run(ChromiumSession::launch(std::move(request)));
    if (!session) ADD_FAILURE() << session.error().text();
    return session ? session.value() : nullptr;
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

  // The value of `expression` in the page (null when it has none or fails).
  json::Value evaluate(ChromiumSession& session, std::string expression) {
    auto page = testing::run(session.ensure_page_open());
    if (!page) return json::Value();
    try {
      return testing::run(page.value()->evaluate(std::move(expression))).value_or(json::Value());
    } catch (const devtools::CommandError&) {
      return json::Value();
    }
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  testing::FakeHttpServer server_;
};

}  // namespace kiv::browser
