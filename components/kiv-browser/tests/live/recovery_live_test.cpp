// A session on the real browser that a page, or the browser's end, would otherwise leave stuck:
// dialogs without end, scripts that never yield, a killed browser and a crashed renderer (also
// under a navigation on its way and under a wait), each followed by a navigation to a good page
// that must work. The command time-out is short, so that
// a stuck page shows within seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chromium/devtools.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "live/live_browser.hpp"

namespace kiv::browser {
namespace recovery_live_test {

using namespace std::chrono_literals;

constexpr auto kCommandTimeout = 3s;

class LiveRecoveryTest : public LiveBrowserTest {
 protected:
  void SetUp() override {
    LiveBrowserTest::SetUp();
    server_.enqueue("/good", html("<html><head><title>Good</title></head><body><p>good</p></body></html>"));
    server_.enqueue("/alerts", html("<html><body><script>for(;;){alert('x')}</script></body></html>"));
    server_.enqueue("/confirms", html("<html><head><title>Confirms</title></head><body><script>"
                                      "let asked = 0, yes = 0;"
                                      "setInterval(() => { asked++; if (confirm('sure?')) yes++;"
                                      "  document.title = 'asked ' + (asked > 20 ? 'many' : 'few') + ' yes ' + yes; }, 1);"
                                      "</script></body></html>"));
    server_.enqueue("/busy", html("<html><body><script>for(;;){}</script></body></html>"));
    // It tells the server as its loop begins.
    server_.enqueue("/busy-later", html("<html><head><title>Later</title></head><body><script>"
                                        "addEventListener('load', () => setTimeout(() => {"
                                        "  navigator.sendBeacon('/looping'); for(;;){} }, 50));"
                                        "</script></body></html>"));
    server_.enqueue("/looping", html(""));
    settings_.command_timeout = kCommandTimeout;
  }

  std::shared_ptr<ChromiumSession> open() {
    auto session = testing::run(ChromiumSession::launch({}, settings_));
    if (!session) ADD_FAILURE() << session.error().text();
    return session ? session.value() : nullptr;
  }

  // The good page, reached and read; within `limit` (beyond the time-outs that find a page stuck,
  // a browser started again may take the launch's time).
  void expect_good_page(ChromiumSession& session, std::chrono::milliseconds limit = 3 * kCommandTimeout) {
    const auto started = std::chrono::steady_clock::now();
    auto navigated = testing::run(session.navigate(server_.url("/good")));
    ASSERT_TRUE(navigated) << navigated.error().text();
    EXPECT_EQ(session.current_url().value(), server_.url("/good"));
    auto title = testing::run(session.page_title());
    ASSERT_TRUE(title) << title.error().text();
    EXPECT_EQ(title.value(), "Good");
    // Nothing waited for the stuck page beyond the time-outs that found it stuck.
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
  }

  SessionSettings settings_;
};

TEST_F(LiveRecoveryTest, PagesThatHoldTheirScriptLeaveTheNextNavigationWorking) {
  struct Case {
    const char* path;
    bool navigation_fails;  // the page's own navigation cannot finish
    bool asked_first;       // an operation meets the held page before the next navigation does
  };
  auto session = open();
  ASSERT_TRUE(session);
  for (const Case& c : {Case{"/alerts", true, false}, Case{"/busy", true, false}, Case{"/busy-later", false, true},
                        Case{"/busy-later", false, false}}) {
    SCOPED_TRACE(std::string(c.path) + (c.asked_first ? ", asked first" : ""));
    const auto beacons = server_.requests_for("/looping").size();
    auto bad = testing::run(session->navigate(server_.url(c.path)));
    EXPECT_EQ(bad.ok(), !c.navigation_fails) << (bad ? std::string() : bad.error().text());
    if (!c.navigation_fails) {
      // The loop has begun.
      ASSERT_TRUE(testing::eventually([&] { return server_.requests_for("/looping").size() > beacons; }));
    } else {
      EXPECT_EQ(bad.error().text(), "Navigation failed: Request timed out.");
    }
    if (c.asked_first) {
      auto stuck = testing::run(session->page_title());
      ASSERT_FALSE(stuck);
      EXPECT_EQ(stuck.error().text(), "Platform internal error: Request timed out.");
    }
    expect_good_page(*session);
  }
  testing::run(session->close_browser());
}

// A port that takes connections and never answers on them (nobody accepts them).
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(LiveRecoveryTest, ANavigationToAServerThatNeverAnswersFailsWithinOneLimit) {
  SilentPort silent;
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing::run(session->navigate(server_.url("/good"))));
  const auto started = std::chrono::steady_clock::now();
  auto navigated = testing::run(session->navigate(silent.url()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().text(), "Navigation failed: Request timed out.");
  // Sent once: the page answered before it was sent, so it is not made again on a new page.
  EXPECT_LT(took, 2 * kCommandTimeout);
  expect_good_page(*session);
  testing::run(session->close_browser());
}

TEST_F(LiveRecoveryTest, DialogsOpenedWithoutEndAreAnsweredAndConfirmsRefused) {
  auto session = open();
  ASSERT_TRUE(session);
  auto navigated = testing::run(session->navigate(server_.url("/confirms")));
  ASSERT_TRUE(navigated) << navigated.error().text();
  // The page keeps asking; every question is answered "no" and the page goes on.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto title = testing::run(session->page_title());
        return title && title.value() == "asked many yes 0";
      },
      20s));
  expect_good_page(*session);
  testing::run(session->close_browser());
}

// Processes of the browser's group whose command line has `flag`.
std::vector<pid_t> group_members_with(pid_t group, const std::string& flag) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    char state = '?';
    pid_t pgrp = 0;
    if (!testing::read_proc_stat(pid, state, pgrp) || pgrp != group || state == 'Z') continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(flag) != std::string::npos) out.push_back(pid);
  }
  return out;
}

TEST_F(LiveRecoveryTest, AKilledBrowserIsStartedAgainForTheNextOperation) {
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing::run(session->navigate(server_.url("/good"))));
  const pid_t first = *session->browser_pid();
  auto page = testing::run(session->ensure_page_open()).value();
  ASSERT_EQ(::kill(-first, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return page->connection()->ended(); }, 10s));
  page.reset();

  expect_good_page(*session);
  ASSERT_TRUE(session->browser_pid());
  EXPECT_NE(*session->browser_pid(), first);
  EXPECT_TRUE(testing::eventually([&] { return testing::group_gone(first); }, 10s));

  const pid_t second = *session->browser_pid();
  testing::run(session->close_browser());
  EXPECT_TRUE(testing::eventually([&] { return testing::group_gone(second); }, 10s));
  session.reset();
  EXPECT_TRUE(session_dirs_left().empty());
}

TEST_F(LiveRecoveryTest, AStoppedBrowserIsEndedAndStartedAgain) {
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing::run(session->navigate(server_.url("/good"))));
  const pid_t first = *session->browser_pid();
  ASSERT_EQ(::kill(-first, SIGSTOP), 0);  // the whole group: browser, renderers and helpers
  auto stuck = testing::run(session->page_title());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "Platform internal error: Request timed out.");
  // The new page goes unanswered too: the stopped browser is ended and started again.
  expect_good_page(*session, kCommandTimeout + settings_.launch_timeout);
  ASSERT_TRUE(session->browser_pid());
  EXPECT_NE(*session->browser_pid(), first);
  EXPECT_TRUE(testing::eventually([&] { return testing::group_gone(first); }, 10s));
  testing::run(session->close_browser());
}

// Every renderer of the browser's group killed at once, as `pkill -f -- --type=renderer` does.
void kill_every_renderer(pid_t browser) {
  const auto renderers = group_members_with(browser, "--type=renderer");
  ASSERT_FALSE(renderers.empty());
  for (pid_t pid : renderers) ::kill(pid, SIGKILL);
}

TEST_F(LiveRecoveryTest, ACrashedRendererIsReplacedForTheNextOperation) {
  // Every renderer killed at once (as `pkill -f -- --type=renderer` does), round after round: the
  // spare renderer the browser keeps goes too, and the page made next is often given it. The next
  // operation works well within the command limit, here the default one.
  settings_.command_timeout = SessionSettings{}.command_timeout;
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing::run(session->navigate(server_.url("/good"))));
  const pid_t browser = *session->browser_pid();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto page = testing::run(session->ensure_page_open()).value();
    kill_every_renderer(browser);
    ASSERT_TRUE(testing::eventually([&] { return page->broken(); }, 10s));
    page.reset();

    expect_good_page(*session, settings_.command_timeout / 2);
    EXPECT_EQ(*session->browser_pid(), browser);  // the same browser
  }
  testing::run(session->close_browser());
}

TEST_F(LiveRecoveryTest, ANavigationOnItsWayWhenEveryRendererDiesIsMadeAgainAndItsServerAskedTwice) {
  // Every renderer dies while the server holds the navigation's answer. On a page with a document
  // the browser tells of the crash first; on the page made in place of a crashed one (still at
  // about:blank) it first ends the navigation with "net::ERR_ABORTED". Either way the navigation
  // is made again on a new page: the server is asked for it twice, and once for the next one.
  settings_.command_timeout = SessionSettings{}.command_timeout;
  testing::ScriptedReply held = html("<html><head><title>Held</title></head><body><p>held</p></body></html>");
  held.head_delay = 1500ms;
  server_.enqueue("/held", held);
  auto session = open();
  ASSERT_TRUE(session);
  const pid_t browser = *session->browser_pid();
  struct Case {
    const char* name;
    bool after_a_crash;  // the navigation starts on the page made in place of a crashed one
  };
  for (const Case& c : {Case{"a page with a document", false}, Case{"a page made after a crash", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::run(session->navigate(server_.url("/good"))));
    if (c.after_a_crash) {
      auto page = testing::run(session->ensure_page_open()).value();
      kill_every_renderer(browser);
      ASSERT_TRUE(testing::eventually([&] { return page->broken(); }, 10s));
      ASSERT_TRUE(testing::run(session->ensure_page_open()));
    }
    server_.clear_requests();
    auto navigation = testing::start(session->navigate(server_.url("/held")));
    ASSERT_TRUE(testing::eventually([&] { return server_.requests_for("/held").size() == 1; }, 10s));
    kill_every_renderer(browser);
    auto navigated = navigation.get();
    ASSERT_TRUE(navigated) << navigated.error().text();
    EXPECT_EQ(session->current_url().value(), server_.url("/held"));
    EXPECT_EQ(server_.requests_for("/held").size(), 2u);
    ASSERT_TRUE(testing::run(session->navigate(server_.url("/good"))));
    EXPECT_EQ(server_.requests_for("/good").size(), 1u);
    EXPECT_EQ(*session->browser_pid(), browser);
  }
  testing::run(session->close_browser());
}

TEST_F(LiveRecoveryTest, AWaitOnAPageWhoseRenderersDieFailsAtOnceAndTheFormIsNotSentAgain) {
  // A click sends a form; every renderer dies while the server holds its answer and a wait looks
  // for that answer. The wait fails with the crash at once, not after its time on a blank page;
  // the form is not sent again, and the next navigation works.
  settings_.command_timeout = SessionSettings{}.command_timeout;
  server_.enqueue("/form", html("<html><head><title>Form</title></head><body>"
                                "<form method=post action=/sent><input type=hidden name=n value=1>"
                                "<button>Send it</button></form></body></html>"));
  testing::ScriptedReply sent = html("<html><head><title>Sent</title></head><body><p>sent ok</p></body></html>");
  sent.head_delay = 3s;
  server_.enqueue("/sent", sent);
  auto session = open();
  ASSERT_TRUE(session);
  const pid_t browser = *session->browser_pid();
  ASSERT_TRUE(testing::run(session->navigate(server_.url("/form"))));
  auto tree = testing::run(session->get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().text();
  const auto button = std::find_if(tree.value().begin(), tree.value().end(),
                                   [](const AxNode& n) { return n.role == "button" && n.name == "Send it"; });
  ASSERT_NE(button, tree.value().end());
  auto page = testing::run(session->ensure_page_open()).value();
  ASSERT_TRUE(testing::run(session->click_element(button->id)));

  const auto sent_frames = page->connection()->frames_sent();
  auto waiting = testing::start(session->wait_for(WaitCondition::a11y_contains_text("sent ok"), 20'000));
  // The wait has looked at the page (its first tree read went out) and the form reached the server.
  ASSERT_TRUE(testing::eventually([&] { return page->connection()->frames_sent() > sent_frames; }, 10s));
  ASSERT_TRUE(testing::eventually([&] { return server_.requests_for("/sent").size() == 1; }, 10s));
  const auto killed = std::chrono::steady_clock::now();
  kill_every_renderer(browser);
  auto waited = waiting.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "Accessibility tree extraction failed: Target crashed.");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);  // not the wait's 20 s
  page.reset();

  server_.clear_requests();
  expect_good_page(*session, settings_.command_timeout / 2);
  EXPECT_EQ(server_.requests_for("/good").size(), 1u);
  EXPECT_TRUE(server_.requests_for("/sent").empty());  // the form is not sent again
  testing::run(session->close_browser());
}

}  // namespace
}  // namespace kiv::browser
