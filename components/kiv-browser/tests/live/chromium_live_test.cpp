// The browser session on the real browser (Debian's chromium, headless), against pages of a
// loopback HTTP server started by each test. TMPDIR is the test's own directory, so whatever a
// session leaves behind is seen.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "chromium/devtools.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/base/program.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "live/live_browser.hpp"

namespace kiv::browser {
namespace chromium_live_test {

namespace fs = std::filesystem;
using kiv::testing::FakeHttpServer;
using kiv::testing::ScriptedReply;
using namespace std::chrono_literals;

class LiveSessionTest : public LiveBrowserTest {
 protected:
  void SetUp() override {
    LiveBrowserTest::SetUp();
    server_.enqueue("/", html("<html><head><title>Home page</title></head><body><p>home</p></body></html>"));
    server_.enqueue("/second", html("<html><head><title>Second</title></head><body>second</body></html>"));
    server_.enqueue("/tall", html("<html><body><div style='height:5000px'>tall</div></body></html>"));
    auto moved = ScriptedReply::redirect(302, server_.url("/second"));
    moved.repeat = true;
    server_.enqueue("/moved", moved);
  }
};

TEST_F(LiveSessionTest, NavigatesLoopbackPagesRedirectsAndRefusals) {
  auto session = launch();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->viewport_width(), 1280u);
  EXPECT_EQ(session->viewport_height(), 720u);
  EXPECT_EQ(session->current_url().value(), "about:blank");
  EXPECT_EQ(evaluate(*session, "window.innerWidth"), json::Value(800));
  EXPECT_EQ(evaluate(*session, "window.innerHeight"), json::Value(600));
  {
    // The session's page is the browser's only one.
    auto page = kiv::testing::run(session->ensure_page_open()).value();
    const json::Value targets =
        kiv::testing::run(page->connection()->send("Target.getTargets", json::Value::object(), {}, 10s, {"targetInfos"}));
    std::vector<std::string> pages;
    for (const json::Value& info : targets["targetInfos"].as_array()) {
      if (info["type"] == json::Value("page")) pages.push_back(info["targetId"].as_string());
    }
    EXPECT_EQ(pages, std::vector<std::string>{page->target_id()});
  }

  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/"))));
  EXPECT_EQ(session->current_url().value(), server_.url("/"));
  EXPECT_EQ(kiv::testing::run(session->page_title()).value(), "Home page");
  EXPECT_EQ(evaluate(*session, "window.innerWidth"), json::Value(800));  // kept across the new document
  // Loaded already: a time-out of 0 still checks once.
  EXPECT_TRUE(kiv::testing::run(session->wait_for({WaitCondition::Kind::PageLoaded}, 0)).value());

  // A page taller than the viewport is laid out at the viewport's whole width: no scroll bar.
  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/tall"))));
  EXPECT_EQ(evaluate(*session, "document.documentElement.scrollHeight > window.innerHeight"), json::Value(true));
  EXPECT_EQ(evaluate(*session, "document.documentElement.clientWidth"), json::Value(800));

  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/moved"))));
  EXPECT_EQ(session->current_url().value(), server_.url("/second"));
  EXPECT_EQ(kiv::testing::run(session->page_title()).value(), "Second");

  auto unresolvable = kiv::testing::run(session->navigate("http://kiv-no-such-host.invalid/"));
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().kind, BrowserError::Kind::NavigationFailed);
  EXPECT_NE(unresolvable.error().message.find("net::ERR_NAME_NOT_RESOLVED"), std::string::npos)
      << unresolvable.error().message;
  EXPECT_EQ(session->current_url().value(), server_.url("/second"));

  auto refused = kiv::testing::run(session->navigate("file:///etc/passwd"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Navigation failed: URL scheme not allowed: file");

  ASSERT_TRUE(kiv::testing::run(session->navigate("data:text/html,<title>Inline</title>")));
  EXPECT_EQ(kiv::testing::run(session->page_title()).value(), "Inline");
  kiv::testing::run(session->close_browser());
}

TEST_F(LiveSessionTest, UrlChangedSeesANavigationThePageMakesItself) {
  auto session = launch();
  ASSERT_TRUE(session);
  ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/"))));
  // Without the page moving, the condition times out (after at least one check).
  EXPECT_FALSE(kiv::testing::run(session->wait_for({WaitCondition::Kind::UrlChanged}, 0)).value());
  evaluate(*session, "setTimeout(() => { location.href = '/second'; }, 10); 1");
  EXPECT_TRUE(kiv::testing::run(session->wait_for({WaitCondition::Kind::UrlChanged}, 15'000)).value());
  EXPECT_EQ(session->current_url().value(), server_.url("/second"));
  kiv::testing::run(session->close_browser());
}

TEST_F(LiveSessionTest, ClosingAndReleasingLeaveNoBrowserAndNoProfile) {
  auto closed = launch();
  ASSERT_TRUE(closed);
  const pid_t closed_pid = *closed->browser_pid();
  auto diagnostics = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector capture(diagnostics);
  const auto started = std::chrono::steady_clock::now();
  kiv::testing::run(closed->close_browser());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  // The browser was asked to close and ended by itself: nothing was killed.
  EXPECT_TRUE(diagnostics->events_of("kiv_browser::chromium").empty());
  // The group's other members end just after its leader.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(closed_pid); }, 10s));
  auto after = kiv::testing::run(closed->navigate(server_.url("/")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Browser not available: Page closed");
  EXPECT_EQ(kiv::testing::run(closed->page_title()).error().text(), "Browser not available: Page closed");
  kiv::testing::run(closed->close_browser());
  closed.reset();

  auto open = launch();
  ASSERT_TRUE(open);
  const pid_t open_pid = *open->browser_pid();
  ASSERT_TRUE(kiv::testing::run(open->navigate(server_.url("/"))));
  open.reset();  // released without closing
  // The group's other members end just after its leader.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(open_pid); }, 10s));
  EXPECT_TRUE(session_dirs_left().empty());
}

TEST_F(LiveSessionTest, LaunchesWithALongTmpdirAndLeavesNothingBehind) {
  // The browser's socket path under a TMPDIR this long would pass the system's limit.
  for (const std::size_t length : {80, 200}) {
    SCOPED_TRACE(length);
    const fs::path tmpdir = kiv::testing::make_long_dir(tmp_.path(), length);
    env_.set("TMPDIR", tmpdir.string());
    auto session = launch();
    ASSERT_TRUE(session);
    ASSERT_TRUE(kiv::testing::run(session->navigate(server_.url("/"))));
    EXPECT_EQ(kiv::testing::run(session->page_title()).value(), "Home page");
    const auto browser_tmp = kiv::testing::environment_value(*session->browser_pid(), "TMPDIR");
    ASSERT_TRUE(browser_tmp);
    kiv::testing::run(session->close_browser());
    session.reset();
    EXPECT_FALSE(fs::exists(*browser_tmp)) << *browser_tmp;
    EXPECT_TRUE(fs::is_empty(tmpdir));
  }
}

TEST_F(LiveSessionTest, ConfiguredProfileIsReusedAndRefusedWhileInUse) {
  kiv::testing::TempDir profile;
  env_.set("KIV_BROWSER_PROFILE_DIR", profile.path().string());
  {
    auto first = launch();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->owned_profile_dir());
    // A second browser on the same profile hands over to the first and ends.
    auto second = kiv::testing::run(ChromiumSession::launch({}));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.starts_with("Failed to launch Chrome: ")) << second.error().message;
    kiv::testing::run(first->close_browser());
  }
  // The profile stays, written out, and serves the next session.
  EXPECT_TRUE(fs::exists(profile.path() / "Default"));
  auto again = launch();
  ASSERT_TRUE(again);
  ASSERT_TRUE(kiv::testing::run(again->navigate(server_.url("/"))));
  kiv::testing::run(again->close_browser());
  EXPECT_TRUE(session_dirs_left().empty());
}

}  // namespace
}  // namespace kiv::browser
