// The DevTools client against a scripted endpoint: replies, remote errors, silence, malformed
// replies, a dropped connection and a page whose renderer is gone; the browser session over a
// browser stand-in that hands on the scripted endpoint: its command line, launch failures,
// profiles, navigation rules, command time-outs, closing and the replacement of failed pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chromium/devtools.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/build_paths.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_devtools.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "stand_in_session.hpp"

namespace kiv::browser {
namespace devtools_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using devtools::CommandError;
using devtools::DevToolsConnection;
using kiv::testing::DevToolsAnswer;
using kiv::testing::FakeDevTools;
using namespace std::chrono_literals;

// ---- The protocol client ----------------------------------------------------------------------

struct Connected {
  std::shared_ptr<DevToolsConnection> connection;
  std::future<void> reader;
};

Connected connect_to(const FakeDevTools& endpoint) {
  auto connection = kiv::testing::run(DevToolsConnection::connect("127.0.0.1", endpoint.port(), endpoint.path(), 5s));
  auto reader = kiv::testing::start(connection->read_loop());
  return {connection, std::move(reader)};
}

// The command's failure kind and text, or nothing when it succeeded.
std::optional<std::pair<CommandError::Kind, std::string>> failure_of(DevToolsConnection& connection, std::string method,
                                                                     std::chrono::milliseconds limit = 5s) {
  try {
    kiv::testing::run(connection.send(std::move(method), json::Value::object(), "session-1", limit));
    return std::nullopt;
  } catch (const CommandError& e) {
    return std::make_pair(e.kind(), std::string(e.what()));
  }
}

TEST(DevToolsClientTest, RepliesAndFailuresEachEndOnlyTheirCommand) {
  FakeDevTools endpoint;
  endpoint.script("Custom.answer", DevToolsAnswer::with_result(json::Value::object({{"value", 7}})));
  endpoint.script("Custom.refused", DevToolsAnswer::error("No target with given id found"));
  endpoint.script("Custom.silent", DevToolsAnswer::silence());
  endpoint.script("Custom.malformed", DevToolsAnswer::with_result(json::Value("not an object")));
  auto [connection, reader] = connect_to(endpoint);

  const json::Value reply = kiv::testing::run(
      connection->send("Custom.answer", json::Value::object({{"x", 1}}), "session-1", 5s, {"value"}));
  EXPECT_EQ(reply["value"], json::Value(7));

  using Kind = CommandError::Kind;
  struct Case {
    const char* method;
    Kind kind;
    const char* text;
  };
  for (const Case& c : {Case{"Custom.refused", Kind::remote, "No target with given id found"},
                        Case{"Custom.silent", Kind::timed_out, "Request timed out."},
                        Case{"Custom.malformed", Kind::malformed, nullptr}}) {
    SCOPED_TRACE(c.method);
    const auto started = std::chrono::steady_clock::now();
    auto failure = failure_of(*connection, c.method, 300ms);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(failure->second, c.text);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The connection stays usable after each failure.
    EXPECT_EQ(failure_of(*connection, "Custom.fine"), std::nullopt);
  }

  // A command that is not UTF-8 is refused before it could end the connection.
  EXPECT_THROW(
      {
        try {
          kiv::testing::run(connection->send("Custom.answer", json::Value::object({{"x", "\xFF"}}), "session-1", 5s));
        } catch (const CommandError& e) {
          EXPECT_EQ(e.kind(), CommandError::Kind::malformed);
          EXPECT_STREQ(e.what(), "Command text is not valid UTF-8");
          throw;
        }
      },
      CommandError);
  EXPECT_EQ(failure_of(*connection, "Custom.fine"), std::nullopt);

  // Frames carry ids, the method, params and the page session.
  const auto frames = endpoint.frames_for("Custom.answer");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].session, "session-1");
  EXPECT_EQ(frames[0].params, json::Value::object({{"x", 1}}));
  EXPECT_TRUE(json::parse(frames[0].text)["id"].is_integer());
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsClientTest, DroppedConnectionFailsTheWaitingCommandAndEveryLaterOne) {
  FakeDevTools endpoint;
  endpoint.script("Custom.drop", DevToolsAnswer::drop());
  auto [connection, reader] = connect_to(endpoint);

  const auto started = std::chrono::steady_clock::now();
  auto failure = failure_of(*connection, "Custom.drop", 20s);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, CommandError::Kind::closed);
  EXPECT_EQ(failure->second, "Connection closed.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the reply deadline
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_TRUE(connection->ended());

  failure = failure_of(*connection, "Custom.after", 20s);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, CommandError::Kind::closed);
}

json::Value dialog_event(const std::string& type) {
  return json::Value::object({{"method", "Page.javascriptDialogOpening"},
                              {"params", json::Value::object({{"url", "http://a.test/"}, {"message", "x"}, {"type", type}})},
                              {"sessionId", "session-1"}});
}

// The `accept` of each dialog answer the endpoint received.
std::vector<bool> dialog_answers(const FakeDevTools& endpoint) {
  std::vector<bool> out;
  for (const auto& frame : endpoint.frames_for("Page.handleJavaScriptDialog")) {
    EXPECT_EQ(frame.session, "session-1");
    out.push_back(frame.params["accept"] == json::Value(true));
  }
  return out;
}

TEST(DevToolsClientTest, APageHoldsOneDialogAnswerAtATimeAndEachDialogOfALoopGetsItsOwn) {
  static constexpr std::array<const char*, 4> kTypes = {"alert", "confirm", "prompt", "beforeunload"};
  FakeDevTools endpoint;
  // A flood: dialogs reported faster than the endpoint takes answers (it reads nothing while it
  // writes them), the first an alert and the last a prompt.
  constexpr std::size_t kFlood = 2'000;
  DevToolsAnswer flood;
  for (std::size_t i = 0; i + 1 < kFlood; ++i) flood.events_before.push_back(dialog_event(kTypes[i % kTypes.size()]));
  flood.events_before.push_back(dialog_event("prompt"));
  endpoint.script("Custom.flood", flood);
  // A loop: each answer's reply is followed by the next dialog, as a page whose script opens one
  // dialog after another shows them (none while `opened` is 0: the flood's answers open nothing).
  constexpr std::size_t kLoop = 12;
  std::atomic<std::size_t> opened{0};
  endpoint.respond("Page.handleJavaScriptDialog", [&](const json::Value&) {
    DevToolsAnswer answer;
    if (const std::size_t next = opened.load(); next > 0 && next < kLoop) {
      answer.events_after.push_back(dialog_event(kTypes[next % kTypes.size()]));
      opened.store(next + 1);
    }
    return answer;
  });
  DevToolsAnswer open;
  open.events_after.push_back(dialog_event(kTypes[0]));
  endpoint.script("Custom.open", open);
  auto [connection, reader] = connect_to(endpoint);
  auto page = kiv::testing::run(devtools::attach_new_page(connection, 5s));

  // On a page with no answer on its way, the first dialog of the flood is answered at once; every
  // later one only records its answer, and the latest one's goes out once the first has its reply
  // (which the endpoint sends after the whole flood).
  EXPECT_EQ(failure_of(*connection, "Custom.flood"), std::nullopt);
  ASSERT_TRUE(kiv::testing::eventually([&] { return dialog_answers(endpoint).size() == 2; }));
  EXPECT_EQ(failure_of(*connection, "Custom.after"), std::nullopt);
  EXPECT_EQ(dialog_answers(endpoint), (std::vector<bool>{true, false}));

  // Each dialog of the loop opens only once the answer before has its reply, so each gets its own
  // answer, whenever the page takes in that reply (the flood's last one may still be on its way).
  opened.store(1);
  EXPECT_EQ(failure_of(*connection, "Custom.open"), std::nullopt);
  ASSERT_TRUE(kiv::testing::eventually([&] { return dialog_answers(endpoint).size() == 2 + kLoop; }));
  std::vector<bool> expected;
  for (std::size_t i = 0; i < kLoop; ++i) expected.push_back(i % 4 == 0 || i % 4 == 3);
  const auto answers = dialog_answers(endpoint);
  EXPECT_EQ(std::vector<bool>(answers.begin() + 2, answers.end()), expected);
  EXPECT_FALSE(page->broken());
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST(DevToolsClientTest, APageWhoseRendererIsGoneFailsItsCommandsAtOnceAndNoOneElses) {
  FakeDevTools endpoint;
  // The browser answers none of the commands that were on their way to a renderer that is gone.
  DevToolsAnswer waiting = DevToolsAnswer::silence();
  waiting.repeat = true;
  endpoint.script("Custom.waiting", waiting);
  DevToolsAnswer crash = DevToolsAnswer::silence();
  crash.events_before.push_back(json::Value::object(
      {{"method", "Inspector.targetCrashed"}, {"params", json::Value::object()}, {"sessionId", "session-1"}}));
  endpoint.script("Custom.crash", crash);
  auto [connection, reader] = connect_to(endpoint);
  auto page = kiv::testing::run(devtools::attach_new_page(connection, 5s));

  auto take = [](std::size_t, json::Reader& result) { result.skip_value(); };
  const auto started = std::chrono::steady_clock::now();
  auto batch = kiv::testing::start(page->execute_batch(
      "Custom.waiting", std::vector<json::Value>(3, json::Value::object()), take));
  auto single = kiv::testing::start(page->execute("Custom.waiting", json::Value::object(), 60s));
  ASSERT_TRUE(kiv::testing::eventually([&] { return endpoint.frames_for("Custom.waiting").size() == 4; }));
  auto crashed = kiv::testing::start(page->execute("Custom.crash", json::Value::object(), 60s));
  for (auto* command : {&single, &crashed}) {
    try {
      command->get();
      ADD_FAILURE() << "answered";
    } catch (const CommandError& e) {
      EXPECT_EQ(e.kind(), CommandError::Kind::closed);
      EXPECT_STREQ(e.what(), "Target crashed.");
    }
  }
  for (const auto& failure : batch.get()) {
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "Target crashed.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // not the commands' limit
  EXPECT_TRUE(page->broken());
  // A later command on the page fails without going out; other sessions and the browser's own
  // commands are answered.
  EXPECT_THROW(kiv::testing::run(page->execute("Custom.later")), CommandError);
  EXPECT_TRUE(endpoint.frames_for("Custom.later").empty());
  EXPECT_NO_THROW(kiv::testing::run(connection->send("Custom.other", json::Value::object(), "session-2", 5s)));
  EXPECT_NO_THROW(kiv::testing::run(connection->send("Custom.browser", json::Value::object(), {}, 5s)));
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}
// Holds the connection's reader in the event it follows until let go (or 10 s pass).
class HeldReader : public devtools::EventSink {
 public:
  bool follows(std::string_view method) const override { return method == "Inspector.targetCrashed"; }
  void on_event(const std::string&, const std::string&, const json::Value&) override {
    let_go_.get_future().wait_for(10s);
  }
  void let_go() { let_go_.set_value(); }

 private:
  std::promise<void> let_go_;
};

TEST(DevToolsClientTest, APageIsBrokenBeforeACommandFailsForItsEnd) {
  // Whichever sink of the connection hears of the page's end first (here an earlier page under
  // the same session id, as a scripted peer names every page), the page is broken by the time its
  // command's failure is taken up: the session decides on `broken` right then, on another thread
  // than the reader, which here is held before the page's own sink hears of it.
  FakeDevTools endpoint;
  DevToolsAnswer crash = DevToolsAnswer::silence();
  crash.events_before.push_back(json::Value::object(
      {{"method", "Inspector.targetCrashed"}, {"params", json::Value::object()}, {"sessionId", "session-1"}}));
  endpoint.script("Custom.crash", crash);
  auto [connection, reader] = connect_to(endpoint);
  auto earlier = kiv::testing::run(devtools::attach_new_page(connection, 5s));
  auto held = std::make_shared<HeldReader>();
  connection->add_sink(held);
  auto page = kiv::testing::run(devtools::attach_new_page(connection, 5s));

  bool failed = false;
  try {
    kiv::testing::run(page->execute("Custom.crash", json::Value::object(), 20s));
  } catch (const CommandError& e) {
    failed = true;
    EXPECT_STREQ(e.what(), "Target crashed.");
    EXPECT_TRUE(page->broken());
    EXPECT_EQ(page->broken_by(), "Target crashed.");
  }
  held->let_go();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(earlier->broken());
  connection->shutdown();
  EXPECT_EQ(reader.wait_for(kiv::testing::kSoon), std::future_status::ready);
}


// ---- The session over a browser stand-in ------------------------------------------------------

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

TEST_F(StandInSessionTest, CommandLineWindowAndViewport) {
  {
    auto session = launch();
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session.value()->viewport_width(), 1280u);
    EXPECT_EQ(session.value()->viewport_height(), 720u);
    EXPECT_EQ(session.value()->current_url().value(), "about:blank");
    const auto args = command_line();
    // Headless: no scroll bar narrows the page's layout or shows in its screenshots, no sound.
    for (const char* flag : {"--headless=new", "--hide-scrollbars", "--mute-audio"}) EXPECT_TRUE(contains(args, flag)) << flag;
    EXPECT_TRUE(contains(args, "--window-size=1280,720"));
    EXPECT_TRUE(contains(args, "--remote-debugging-port=0"));
    ASSERT_TRUE(session.value()->owned_profile_dir());
    EXPECT_TRUE(contains(args, "--user-data-dir=" + session.value()->owned_profile_dir()->string()));
    // The page is emulated at 800 x 600 whatever the window, one pixel per CSS pixel whatever
    // the display.
    const auto metrics = endpoint_.frames_for("Emulation.setDeviceMetricsOverride");
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].params["width"], json::Value(800));
    EXPECT_EQ(metrics[0].params["height"], json::Value(600));
    EXPECT_EQ(metrics[0].params["deviceScaleFactor"], json::Value(1));
    EXPECT_EQ(metrics[0].params["mobile"], json::Value(false));
  }
  fs::remove(log_);
  {
    auto session = launch({.width = 640, .height = 480, .headed = true, .extra_args = {"--lang=de", "--flag with space"}});
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session.value()->viewport_width(), 640u);
    const auto args = command_line();
    for (const char* flag : {"--headless=new", "--hide-scrollbars", "--mute-audio"}) EXPECT_FALSE(contains(args, flag)) << flag;
    EXPECT_TRUE(contains(args, "--window-size=640,480"));
    EXPECT_TRUE(contains(args, "--lang=de"));
    EXPECT_TRUE(contains(args, "--flag with space"));
  }
  EXPECT_TRUE(session_dirs_left().empty());
}

TEST_F(StandInSessionTest, LaunchFailuresNameTheCauseAndLeaveNoProfile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string cause;
    std::chrono::milliseconds limit;  // long where the browser's own end must be seen on a busy machine
  };
  // The reason, 45 lines of noise and a last line: 20 lines, the count of those left out, 20 lines.
  std::string much_output = "appeared; it wrote:\nstand-in: the profile appears to be in use by another browser process";
  for (int i = 1; i <= 19; ++i) much_output += "\nstand-in: noise " + std::to_string(i);
  much_output += "\n[7 more lines]";
  for (int i = 27; i <= 45; ++i) much_output += "\nstand-in: noise " + std::to_string(i);
  much_output += "\nstand-in: write: Broken pipe (32)";
  const std::vector<Case> cases = {
      {"missing browser", [&] { env_.set("KIV_CHROMIUM_BIN", files_.at("no-such-browser")); },
       "KIV_CHROMIUM_BIN names no executable program", 400ms},
      {"ends before its endpoint", [&] { env_.set("FAKE_CHROMIUM_MODE", "exit"); },
       "exit status 21) before its DevTools endpoint appeared; it wrote:\n"
       "stand-in: the profile appears to be in use by another browser process\nstand-in: write: Broken pipe (32)",
       30s},
      {"ends after much output: its first and last lines", [&] {
         env_.set("FAKE_CHROMIUM_MODE", "exit");
         env_.set("FAKE_CHROMIUM_NOISE", "45");
       },
       much_output, 30s},
      {"silent", [&] { env_.unset("FAKE_CHROMIUM_ACTIVE_PORT"); }, "no DevTools endpoint within 400 ms; it wrote nothing",
       400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.launch_timeout = c.limit;
    kiv::testing::ScopedEnv restore;
    restore.set("KIV_CHROMIUM_BIN", std::getenv("KIV_CHROMIUM_BIN"));
    restore.set("FAKE_CHROMIUM_ACTIVE_PORT", std::getenv("FAKE_CHROMIUM_ACTIVE_PORT"));
    restore.unset("FAKE_CHROMIUM_MODE");
    restore.unset("FAKE_CHROMIUM_NOISE");
    c.arrange();
    auto session = launch();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, BrowserError::Kind::BrowserNotAvailable);
    EXPECT_TRUE(session.error().text().starts_with("Browser not available: Failed to launch Chrome: "))
        << session.error().text();
    EXPECT_NE(session.error().message.find(c.cause), std::string::npos) << session.error().message;
    EXPECT_TRUE(session_dirs_left().empty());
  }
}

TEST_F(StandInSessionTest, ConfiguredProfileIsUsedAndKept) {
  kiv::testing::TempDir profile;
  // What an earlier browser left: it must not be taken for the new one's endpoint.
  profile.write("DevToolsActivePort", "1\n/devtools/browser/00000000-0000-4000-8000-0000000000ff");
  env_.set("KIV_BROWSER_PROFILE_DIR", profile.path().string());
  {
    auto session = launch();
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_FALSE(session.value()->owned_profile_dir());
    EXPECT_TRUE(contains(command_line(), "--user-data-dir=" + profile.path().string()));
    kiv::testing::run(session.value()->close_browser());
  }
  EXPECT_TRUE(fs::is_directory(profile.path()));
  EXPECT_TRUE(session_dirs_left().empty());

  env_.set("KIV_BROWSER_PROFILE_DIR", "");  // empty: as if unset
  auto session = launch();
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(session.value()->owned_profile_dir());
  EXPECT_EQ(session.value()->owned_profile_dir()->parent_path(), tmp_.path());
  EXPECT_EQ(fs::status(*session.value()->owned_profile_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StandInSessionTest, NavigationAllowsOnlyWebSchemes) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  struct Case {
    const char* url;
    const char* refused;  // the scheme named, or nullptr when allowed
  };
  for (const Case& c : {Case{"http://127.0.0.1:1/a", nullptr}, Case{"HTTPS://example.test/", nullptr},
                        Case{"data:text/html,<p>x</p>", nullptr}, Case{"about:blank", nullptr},
                        Case{"file:///etc/passwd", "file"}, Case{"chrome://settings", "chrome"},
                        Case{"javascript:alert(1)", "javascript"}, Case{"view-source:http://a.test/", "view-source"},
                        Case{"about:config", "about"}, Case{"no scheme", "(none)"}}) {
    SCOPED_TRACE(c.url);
    const auto before = endpoint_.frames_for("Page.navigate").size();
    auto result = kiv::testing::run(session->navigate(c.url));
    if (c.refused == nullptr) {
      EXPECT_TRUE(result) << result.error().text();
      EXPECT_EQ(session->current_url().value(), c.url);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), std::string("Navigation failed: URL scheme not allowed: ") + c.refused);
      EXPECT_EQ(endpoint_.frames_for("Page.navigate").size(), before);  // nothing reached the browser
    }
  }
  // The browser's own refusal is reported in its words, the navigation is not made again, and the
  // cache keeps the last page.
  const auto navigations_before_refusal = endpoint_.frames_for("Page.navigate").size();
  endpoint_.script("Page.navigate", DevToolsAnswer::with_result(json::Value::object(
                                        {{"frameId", "frame-1"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}})));
  auto refused = kiv::testing::run(session->navigate("http://unresolvable.invalid/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Navigation failed: net::ERR_NAME_NOT_RESOLVED");
  EXPECT_EQ(session->current_url().value(), "about:blank");
  EXPECT_EQ(endpoint_.frames_for("Page.navigate").size(), navigations_before_refusal + 1);
  EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), 1u);  // the page answers: kept

  // C++ callers may allow file: URLs.
  settings_.allow_file_urls = true;
  auto with_files = launch();
  ASSERT_TRUE(with_files) << with_files.error().text();
  EXPECT_TRUE(kiv::testing::run(with_files.value()->navigate("file:///etc/hostname")));
}

TEST_F(StandInSessionTest, SilentCommandTimesOutAndTheSessionStaysUsable) {
  settings_.command_timeout = 600ms;  // from the call, scheduling included: room for a loaded machine
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::silence());
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::with_result(json::Value::object(
                                           {{"result", json::Value::object({{"type", "string"}, {"value", "Home"}})}})));
  const auto started = std::chrono::steady_clock::now();
  auto title = kiv::testing::run(session->page_title());
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().text(), "Platform internal error: Request timed out.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  title = kiv::testing::run(session->page_title());
  ASSERT_TRUE(title) << title.error().text();
  EXPECT_EQ(title.value(), "Home");
}

json::Value evaluated(json::Value remote_object) {
  return json::Value::object({{"result", std::move(remote_object)}});
}

TEST_F(StandInSessionTest, TitleReadsOnlyATextValue) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  struct Case {
    const char* name;
    json::Value reply;
    std::string expected;  // the title, or the error text
  };
  const std::vector<Case> cases = {
      {"text", evaluated(json::Value::object({{"type", "string"}, {"value", "Übersicht"}})), "Übersicht"},
      {"no value", evaluated(json::Value::object({{"type", "undefined"}})), "Platform internal error: No value found"},
      {"not a text", evaluated(json::Value::object({{"type", "number"}, {"value", 5}})),
       "Platform internal error: invalid type: expected a string, found 5"},
      {"exception in the page",
       json::Value::object({{"result", json::Value::object({{"type", "object"}})},
                            {"exceptionDetails",
                             json::Value::object({{"text", "Uncaught"},
                                                  {"exception", json::Value::object({{"description", "ReferenceError: x"}})}})}}),
       "Platform internal error: ReferenceError: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.script("Runtime.evaluate", DevToolsAnswer::with_result(c.reply));
    auto title = kiv::testing::run(session->page_title());
    EXPECT_EQ(title ? title.value() : title.error().text(), c.expected);
  }
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::error("Cannot find context with specified id"));
  auto title = kiv::testing::run(session->page_title());
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().text(), "Platform internal error: Cannot find context with specified id");
}

TEST_F(StandInSessionTest, PageLoadedChecksAtLeastOnceAndStopsAtTheDeadline) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  // A failing check ends the wait with its error.
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::error("Execution context was destroyed."));
  auto failed = kiv::testing::run(session->wait_for({WaitCondition::Kind::PageLoaded}, 10'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Platform internal error: Execution context was destroyed.");

  DevToolsAnswer loading = DevToolsAnswer::with_result(evaluated(json::Value::object({{"type", "string"}, {"value", "loading"}})));
  loading.repeat = true;
  endpoint_.script("Runtime.evaluate", loading);

  auto met = kiv::testing::run(session->wait_for({WaitCondition::Kind::PageLoaded}, 0));
  ASSERT_TRUE(met) << met.error().text();
  EXPECT_FALSE(met.value());
  const auto checks = endpoint_.frames_for("Runtime.evaluate");
  ASSERT_EQ(checks.size(), 2u);  // the failed wait's check, then exactly one
  EXPECT_EQ(checks[1].params["expression"], json::Value("document.readyState"));

  const auto started = std::chrono::steady_clock::now();
  met = kiv::testing::run(session->wait_for({WaitCondition::Kind::PageLoaded}, 250));
  ASSERT_TRUE(met) << met.error().text();
  EXPECT_FALSE(met.value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_GE(endpoint_.frames_for("Runtime.evaluate").size(), 4u);  // polled, not checked once
}

TEST_F(StandInSessionTest, TimeOutsTooLargeForTheClockWaitWithoutEnd) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  for (const std::uint64_t timeout_ms : {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max(),
                                         std::uint64_t{9'223'372'036'854}}) {
    SCOPED_TRACE(timeout_ms);
    const auto checks = endpoint_.frames_for("Runtime.evaluate").size();
    DevToolsAnswer loading =
        DevToolsAnswer::with_result(evaluated(json::Value::object({{"type", "string"}, {"value", "loading"}})));
    endpoint_.script("Runtime.evaluate", loading);
    endpoint_.script("Runtime.evaluate", loading);
    endpoint_.script("Runtime.evaluate", DevToolsAnswer::with_result(
                                             evaluated(json::Value::object({{"type", "string"}, {"value", "complete"}}))));
    auto met = kiv::testing::run(session->wait_for({WaitCondition::Kind::PageLoaded}, timeout_ms));
    ASSERT_TRUE(met) << met.error().text();
    EXPECT_TRUE(met.value());
    EXPECT_EQ(endpoint_.frames_for("Runtime.evaluate").size(), checks + 3);
  }
}

TEST_F(StandInSessionTest, ClosingAfterADroppedConnectionEndsInBoundsAndLeavesNothing) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  const pid_t pid = *session->browser_pid();
  const fs::path profile = *session->owned_profile_dir();
  endpoint_.script("Page.navigate", DevToolsAnswer::drop());
  auto navigated = kiv::testing::run(session->navigate("http://127.0.0.1:1/"));
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().text(), "Navigation failed: Connection closed.");

  auto diagnostics = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector capture(diagnostics);
  const auto started = std::chrono::steady_clock::now();
  kiv::testing::run(session->close_browser());
  // Page close and Browser.close fail at once; the stand-in ignores them, so it waits out one
  // step for the exit and is then killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const auto killed = diagnostics->events_of("kiv_browser::chromium");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].field_text("pid"), std::to_string(pid));
  // The group's other members end just after its leader.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(pid); }, 10s));

  auto after = kiv::testing::run(session->navigate("about:blank"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Browser not available: Page closed");
  kiv::testing::run(session->close_browser());  // a second close finds nothing to do
  EXPECT_EQ(session->current_url().value(), "about:blank");
  session.reset();
  launched = BrowserError{};
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(StandInSessionTest, ClosingEndsInBoundsWhenThePeerStopsReadingWithAWriteUnderWay) {
  settings_.command_timeout = 1s;
  auto session = open();
  ASSERT_TRUE(session);
  // The endpoint stops reading at the title's command; then a key press larger than the
  // connection's buffers waits in its write, and every later command behind it.
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::deaf());
  auto title = kiv::testing::start(session->page_title());
  EXPECT_TRUE(kiv::testing::eventually([&] { return endpoint_.frames_for("Runtime.evaluate").size() == 1; }));
  auto pressed = kiv::testing::start(session->press_key(std::string(32u << 20, 'k'), {}));
  std::this_thread::sleep_for(200ms);  // the key press is being written

  const auto started = std::chrono::steady_clock::now();
  kiv::testing::run(session->close_browser());
  // Page.close and Browser.close end at their limits (300 ms each) from their calls, the wait for
  // the exit at its own; then the stand-in is killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_EQ(title.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_EQ(title.get().error().text(), "Platform internal error: Request timed out.");
  ASSERT_EQ(pressed.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_FALSE(pressed.get());
}

TEST_F(StandInSessionTest, ReleasingAnOpenSessionEndsTheBrowserAndRemovesTheProfile) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  const pid_t pid = *launched.value()->browser_pid();
  const fs::path profile = *launched.value()->owned_profile_dir();
  EXPECT_TRUE(fs::is_directory(profile));
  launched = BrowserError{};  // the last handle
  // The group's other members end just after its leader.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(pid); }, 10s));
  EXPECT_FALSE(fs::exists(profile));
}


// ---- Recovery ---------------------------------------------------------------------------------

json::Value page_frame(std::string method, json::Value params = json::Value::object()) {
  return json::Value::object({{"method", std::move(method)}, {"params", std::move(params)}, {"sessionId", "session-1"}});
}

json::Value browser_frame(std::string method, json::Value params) {
  return json::Value::object({{"method", std::move(method)}, {"params", std::move(params)}});
}

TEST_F(StandInSessionTest, DialogsAreAnsweredAsTheyOpenAndOnlyAlertsAndLeavingAreAccepted) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  struct Case {
    const char* type;
    bool accepted;
  };
  std::size_t answered = 0;
  for (const Case& c : {Case{"alert", true}, Case{"confirm", false}, Case{"prompt", false}, Case{"beforeunload", true}}) {
    SCOPED_TRACE(c.type);
    DevToolsAnswer title = DevToolsAnswer::with_result(
        json::Value::object({{"result", json::Value::object({{"type", "string"}, {"value", "Asked"}})}}));
    title.events_before.push_back(page_frame("Page.javascriptDialogOpening",
                                             json::Value::object({{"url", "http://a.test/"}, {"message", "x"}, {"type", c.type}})));
    endpoint_.script("Runtime.evaluate", title);
    EXPECT_EQ(kiv::testing::run(session->page_title()).value(), "Asked");
    ++answered;
    ASSERT_TRUE(kiv::testing::eventually(
        [&] { return endpoint_.frames_for("Page.handleJavaScriptDialog").size() == answered; }));
    const auto answer = endpoint_.frames_for("Page.handleJavaScriptDialog").back();
    EXPECT_EQ(answer.session, "session-1");
    EXPECT_EQ(answer.params, json::Value::object({{"accept", c.accepted}}));
  }
  // Answering replaced nothing.
  EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), 1u);
}

// Commands of the page after the launch, with the target commands of the browser.
std::vector<std::string> methods_since(const FakeDevTools& endpoint, std::size_t first) {
  std::vector<std::string> out;
  const auto frames = endpoint.frames();
  for (std::size_t i = first; i < frames.size(); ++i) out.push_back(frames[i].method);
  return out;
}

TEST_F(StandInSessionTest, APageThatFailsIsReplacedBeforeTheNextOperation) {
  settings_.command_timeout = 600ms;  // from the call, scheduling included: room for a loaded machine
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes the next page_title fail
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"unanswered command", [&] { endpoint_.script("Runtime.evaluate", DevToolsAnswer::silence()); },
       "Platform internal error: Request timed out."},
      // The browser answers no command that was on its way to a renderer that is gone: the
      // command fails as the page's end is told, not at its limit.
      {"renderer crashed",
       [&] {
         DevToolsAnswer crashed = DevToolsAnswer::silence();
         crashed.events_before.push_back(page_frame("Inspector.targetCrashed"));
         endpoint_.script("Runtime.evaluate", crashed);
       },
       "Platform internal error: Target crashed."},
      {"target crashed, told by the browser",
       [&] {
         DevToolsAnswer crashed = DevToolsAnswer::silence();
         crashed.events_before.push_back(browser_frame(
             "Target.targetCrashed", json::Value::object({{"targetId", "target-1"}, {"status", "crashed"}, {"errorCode", 9}})));
         endpoint_.script("Runtime.evaluate", crashed);
       },
       "Platform internal error: Target crashed."},
      {"session detached",
       [&] {
         DevToolsAnswer detached = DevToolsAnswer::silence();
         detached.events_before.push_back(browser_frame(
             "Target.detachedFromTarget", json::Value::object({{"sessionId", "session-1"}, {"targetId", "target-1"}})));
         endpoint_.script("Runtime.evaluate", detached);
       },
       "Platform internal error: Target detached."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().text();
    auto session = launched.value();
    ASSERT_TRUE(kiv::testing::run(session->set_extra_headers({{"X-Kiv", "1"}})));
    endpoint_.script("Accessibility.getFullAXTree",
                     DevToolsAnswer::with_result(json::Value::object(
                         {{"nodes", json::Value::array({json::Value::object(
                                        {{"nodeId", "1"}, {"backendDOMNodeId", 5},
                                         {"role", json::Value::object({{"type", "role"}, {"value", "button"}})}})})}})));
    ASSERT_TRUE(kiv::testing::run(session->get_accessibility_tree()));
    ASSERT_TRUE(session->resolve_backend_node_id("ax_0"));
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/a")));
    const auto before = endpoint_.frames().size();

    c.arrange();
    auto failed = kiv::testing::run(session->page_title());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.failure);
    // The failure is the operation's own; the next one runs on a new page.
    auto navigated = kiv::testing::run(session->navigate("http://127.0.0.1:1/b"));
    ASSERT_TRUE(navigated) << navigated.error().text();
    EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/b");
    const auto methods = methods_since(endpoint_, before);
    const std::vector<std::string> expected = {"Runtime.evaluate",
                                               "Target.setDiscoverTargets",
                                               "Target.createTarget",
                                               "Target.attachToTarget",
                                               "Page.enable",
                                               "Page.setLifecycleEventsEnabled",
                                               "Emulation.setDeviceMetricsOverride",
                                               "Page.getFrameTree",
                                               "Target.closeTarget",
                                               "Network.enable",
                                               "Network.setExtraHTTPHeaders",
                                               "Page.navigate"};
    EXPECT_EQ(methods, expected);
    const auto closed = endpoint_.frames_for("Target.closeTarget");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back().params["targetId"], json::Value("target-1"));
    EXPECT_EQ(endpoint_.frames_for("Network.setExtraHTTPHeaders").back().params["headers"],
              json::Value::object({{"X-Kiv", "1"}}));
    // The old page's ids name nothing on the new one.
    auto stale = session->resolve_backend_node_id("ax_0");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, BrowserError::Kind::ElementNotFound);
    // A healthy page is kept.
    const auto pages = endpoint_.frames_for("Target.createTarget").size();
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/c")));
    EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), pages);
    kiv::testing::run(session->close_browser());
  }

  // A new page that does not take the headers again fails the operation and is replaced in turn,
  // in the same browser. One that does not answer its own commands (made while the browser still
  // took in the end of its renderers) is closed and another made at once; only when that one does
  // not answer either does the operation fail.
  struct Refusal {
    const char* method;
    DevToolsAnswer answer;
    int pages;            // new pages that meet `answer`
    const char* failure;  // of the operation; none: it succeeds on a page made after them
    std::size_t closes;   // targets closed once the next operation has run
  };
  for (const Refusal& r :
       {Refusal{"Network.setExtraHTTPHeaders", DevToolsAnswer::error("Internal error"), 1, "Internal error", 2},
        Refusal{"Page.enable", DevToolsAnswer::silence(), 1, nullptr, 2},
        Refusal{"Page.enable", DevToolsAnswer::silence(), 2, "Request timed out.", 3}}) {
    SCOPED_TRACE(std::string(r.method) + " x" + std::to_string(r.pages));
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().text();
    auto session = launched.value();
    const pid_t pid = *session->browser_pid();
    const auto connections = endpoint_.connections();
    ASSERT_TRUE(kiv::testing::run(session->set_extra_headers({{"X-Kiv", "1"}})));
    endpoint_.script("Runtime.evaluate", DevToolsAnswer::silence());
    EXPECT_FALSE(kiv::testing::run(session->page_title()));
    for (int i = 0; i < r.pages; ++i) endpoint_.script(r.method, r.answer);
    const auto closed = endpoint_.frames_for("Target.closeTarget").size();
    auto first = kiv::testing::run(session->navigate("http://127.0.0.1:1/a"));
    if (r.failure != nullptr) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().text(), std::string("Browser not available: Failed to create page: ") + r.failure);
      ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/a")));
    } else {
      ASSERT_TRUE(first) << first.error().text();
    }
    EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/a");
    EXPECT_EQ(endpoint_.frames_for("Target.closeTarget").size(), closed + r.closes);  // no page left open
    EXPECT_EQ(endpoint_.connections(), connections);
    EXPECT_EQ(*session->browser_pid(), pid);
    kiv::testing::run(session->close_browser());
  }
}

TEST_F(StandInSessionTest, APageGivenARendererThatIsGoneIsGivenUpWithinSecondsNotTheCommandLimit) {
  // What the browser does with the page that replaces one whose renderers were all killed at
  // once, when it gives that page one of them: it tells of the crash once the page is attached,
  // or told of it before (to a client that follows its targets), or says nothing; the page then
  // never answers. Each time another page is made, and the operation goes on there well before
  // the command limit (the default one).
  settings_ = SessionSettings{};
  settings_.launch_timeout = 5s;
  settings_.close_step_timeout = 300ms;
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the next new page's renderer is gone
    std::chrono::milliseconds own_limit;  // of the page made in place of the crashed one
  };
  const std::vector<Case> cases = {
      {"its crash told once it is attached",
       [&] {
         DevToolsAnswer crashed = DevToolsAnswer::silence();
         crashed.events_before.push_back(page_frame("Inspector.targetCrashed"));
         endpoint_.script("Page.enable", crashed);
       },
       settings_.command_timeout},
      {"its crash told before it is attached",
       [&] {
         DevToolsAnswer created = DevToolsAnswer::with_result(json::Value::object({{"targetId", "target-1"}}));
         created.events_after.push_back(browser_frame(
             "Target.targetCrashed", json::Value::object({{"targetId", "target-1"}, {"status", "killed"}, {"errorCode", 9}})));
         // (Its commands then never go out: the endpoint would answer them.)
         endpoint_.script("Target.createTarget", created);
       },
       settings_.command_timeout},
      {"nothing told", [&] { endpoint_.script("Page.enable", DevToolsAnswer::silence()); },
       SessionSettings{}.replacement_page_timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.replacement_page_timeout = c.own_limit;
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().text();
    auto session = launched.value();
    const pid_t pid = *session->browser_pid();
    const auto connections = endpoint_.connections();
    DevToolsAnswer crashed = DevToolsAnswer::silence();
    crashed.events_before.push_back(page_frame("Inspector.targetCrashed"));
    endpoint_.script("Runtime.evaluate", crashed);
    auto failed = kiv::testing::run(session->page_title());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Platform internal error: Target crashed.");

    c.arrange();
    const auto closed = endpoint_.frames_for("Target.closeTarget").size();
    const auto started = std::chrono::steady_clock::now();
    auto navigated = kiv::testing::run(session->navigate("http://127.0.0.1:1/a"));
    ASSERT_TRUE(navigated) << navigated.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, settings_.command_timeout / 2);
    EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/a");
    // The crashed page and the one given up are closed; the browser is the same.
    EXPECT_EQ(endpoint_.frames_for("Target.closeTarget").size(), closed + 2);
    EXPECT_EQ(endpoint_.connections(), connections);
    EXPECT_EQ(*session->browser_pid(), pid);
    kiv::testing::run(session->close_browser());
  }
}

TEST_F(StandInSessionTest, ALoadThatNeverComesReplacesThePageOnlyWhenThePageDoesNotAnswer) {
  // Each command's limit runs from its call, scheduling included: room for a loaded machine under
  // the sanitizers (under the thread sanitizer beside other work a new page's preparation passed
  // 600 ms, and one more page was made).
  settings_.command_timeout = 2s;
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  // A navigation whose load never comes; `commits`: its document replaced the old one first.
  const auto stuck = [&](bool commits) {
    DevToolsAnswer answer =
        DevToolsAnswer::with_result(json::Value::object({{"frameId", "frame-1"}, {"loaderId", "loader-never"}}));
    if (commits) {
      answer.events_after.push_back(page_frame(
          "Page.frameNavigated",
          json::Value::object({{"frame", json::Value::object({{"id", "frame-1"}, {"loaderId", "loader-never"},
                                                              {"url", "http://127.0.0.1:1/busy"}})}})));
    }
    endpoint_.script("Page.navigate", answer);
  };
  struct Case {
    const char* name;
    bool answered;        // the browser answers the navigation (else it never does)
    bool commits;
    bool answers;         // the page answers the probe after the load did not come
    bool navigation_ok;   // made again on a new page
    std::size_t pages;    // pages opened after the case and the next navigation
  };
  const std::vector<Case> cases = {
      {"still loading, answering: the page is kept", true, true, true, false, 1},
      {"the new document holds its page: replaced for the next operation", true, true, false, false, 2},
      {"the old document holds the navigation: made again on a new page", true, false, false, true, 3},
      // A server that never answers, or a document that holds its page only once it is left.
      {"the browser never answers the navigation: not made again, replaced for the next operation", false, false,
       true, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answered) {
      stuck(c.commits);
    } else {
      endpoint_.script("Page.navigate", DevToolsAnswer::silence());
    }
    if (!c.answers) endpoint_.script("Runtime.evaluate", DevToolsAnswer::silence());
    const auto navigations = endpoint_.frames_for("Page.navigate").size();
    auto result = kiv::testing::run(session->navigate("http://127.0.0.1:1/busy"));
    if (c.navigation_ok) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(endpoint_.frames_for("Page.navigate").size(), navigations + 2);
      EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/busy");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), "Navigation failed: Request timed out.");
      EXPECT_EQ(endpoint_.frames_for("Page.navigate").size(), navigations + 1);
    }
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/a")));
    EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), c.pages);
  }

  // The page's renderer crashes as the navigation goes out, which the browser then never answers:
  // made again on a new page.
  DevToolsAnswer crashed = DevToolsAnswer::silence();
  crashed.events_before.push_back(page_frame("Inspector.targetCrashed"));
  endpoint_.script("Page.navigate", crashed);
  const auto navigations = endpoint_.frames_for("Page.navigate").size();
  auto result = kiv::testing::run(session->navigate("http://127.0.0.1:1/after"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(endpoint_.frames_for("Page.navigate").size(), navigations + 2);
  EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), cases.back().pages + 1);
  EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/after");

  // The browser ends the navigation with an error as the page's renderer dies, and tells of the
  // crash only after that answer: the page does not answer a trivial question, and the
  // navigation is made again on a new page.
  endpoint_.script("Page.navigate", DevToolsAnswer::with_result(json::Value::object(
                                        {{"frameId", "frame-1"}, {"loaderId", "loader-aborted"},
                                         {"errorText", "net::ERR_ABORTED"}})));
  DevToolsAnswer unanswered = DevToolsAnswer::silence();
  unanswered.events_before.push_back(page_frame("Inspector.targetCrashed"));
  endpoint_.script("Runtime.evaluate", unanswered);
  const auto before_abort = endpoint_.frames_for("Page.navigate").size();
  const auto pages = endpoint_.frames_for("Target.createTarget").size();
  result = kiv::testing::run(session->navigate("http://127.0.0.1:1/aborted"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(endpoint_.frames_for("Page.navigate").size(), before_abort + 2);
  EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), pages + 1);
  EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/aborted");
  kiv::testing::run(session->close_browser());
}

TEST_F(StandInSessionTest, AWaitWhosePageBreaksUnderItFailsAtOnceWithTheCause) {
  // A page whose renderer dies while a wait looks at it (a form's answer still on its way, every
  // renderer killed), or whose browser's connection ends: the wait ends with the cause at its next
  // look, where a new page, blank, would only let it run out of time. The next operation runs on a
  // new page.
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  const json::Value sending = json::Value::object(
      {{"nodes", json::Value::array({json::Value::object(
                     {{"nodeId", "1"},
                      {"role", json::Value::object({{"type", "role"}, {"value", "main"}})},
                      {"name", json::Value::object({{"type", "computedString"}, {"value", "Sending"}})}})})}});
  const json::Value loading =
      json::Value::object({{"result", json::Value::object({{"type", "string"}, {"value", "loading"}})}});
  struct Case {
    const char* name;
    WaitCondition condition;
    const char* method;  // each look's command: its answer is followed by `after`
    json::Value answer;  // the condition does not hold in it
    json::Value after;   // a frame, or null: the connection is closed
    const char* failure;
  };
  const json::Value crash = page_frame("Inspector.targetCrashed");
  const std::vector<Case> cases = {
      {"a11y_contains_text", WaitCondition::a11y_contains_text("sent"), "Accessibility.getFullAXTree", sending, crash,
       "Accessibility tree extraction failed: Target crashed."},
      {"element_with_name", WaitCondition::element_with_name("Sent", "main"), "Accessibility.getFullAXTree", sending,
       crash, "Accessibility tree extraction failed: Target crashed."},
      {"page_loaded", WaitCondition{WaitCondition::Kind::PageLoaded, "", {}}, "Runtime.evaluate", loading, crash,
       "Platform internal error: Target crashed."},
      {"the browser's connection ends", WaitCondition::a11y_contains_text("sent"), "Accessibility.getFullAXTree",
       sending, json::Value(), "Accessibility tree extraction failed: Connection closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/form")));
    const auto pages = endpoint_.frames_for("Target.createTarget").size();
    DevToolsAnswer answer = DevToolsAnswer::with_result(c.answer);
    answer.events_after.push_back(c.after);
    endpoint_.script(c.method, answer);
    const auto connections = endpoint_.connections();
    const auto started = std::chrono::steady_clock::now();
    auto waited = kiv::testing::run(session->wait_for(c.condition, 20'000));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), c.failure);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the wait's time
    EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), pages);  // no page made for the wait
    EXPECT_EQ(endpoint_.connections(), connections);                       // nor a browser started

    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/next")));
    EXPECT_EQ(endpoint_.frames_for("Target.createTarget").size(), pages + 1);
  }
  kiv::testing::run(session->close_browser());
}

TEST_F(StandInSessionTest, AWaitUnderTheProgramsCloseEndsAsOnAClosedSessionNotAsACrash) {
  // The program closes the session while a wait looks (browser_close while a browser_run waits):
  // its connection ends, but no browser died. A url_changed wait reads the URL the closed session
  // still knows, and runs out of time; a wait that reads the page fails as every operation on a
  // closed page does.
  const json::Value sending = json::Value::object(
      {{"nodes", json::Value::array({json::Value::object(
                     {{"nodeId", "1"},
                      {"role", json::Value::object({{"type", "role"}, {"value", "main"}})},
                      {"name", json::Value::object({{"type", "computedString"}, {"value", "Sending"}})}})})}});
  const json::Value loading = evaluated(json::Value::object({{"type", "string"}, {"value", "loading"}}));
  struct Case {
    const char* name;
    WaitCondition condition;
    const char* method;    // each look's command, answered with `answer`; none for url_changed
    json::Value answer;    // the condition does not hold in it
    const char* failure;   // none: the wait answers false at its deadline
  };
  const std::vector<Case> cases = {
      {"url_changed", WaitCondition{WaitCondition::Kind::UrlChanged, "", {}}, nullptr, json::Value(), nullptr},
      {"a11y_contains_text", WaitCondition::a11y_contains_text("sent"), "Accessibility.getFullAXTree", sending,
       "Browser not available: Page closed"},
      {"element_with_name", WaitCondition::element_with_name("Sent", "main"), "Accessibility.getFullAXTree", sending,
       "Browser not available: Page closed"},
      {"page_loaded", WaitCondition{WaitCondition::Kind::PageLoaded, "", {}}, "Runtime.evaluate", loading,
       "Browser not available: Page closed"},
  };
  std::set<std::string> scripted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().text();
    auto session = launched.value();
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/form")));
    const std::size_t looks = c.method ? endpoint_.frames_for(c.method).size() : 0;
    if (c.method && scripted.insert(c.method).second) {
      DevToolsAnswer answer = DevToolsAnswer::with_result(c.answer);
      answer.repeat = true;  // every look, and every one after: the page_loaded case comes last
      endpoint_.script(c.method, answer);
    }
    const auto started = std::chrono::steady_clock::now();
    auto waiting = kiv::testing::start(session->wait_for(c.condition, 3'000));
    if (c.method) {
      ASSERT_TRUE(kiv::testing::eventually([&] { return endpoint_.frames_for(c.method).size() > looks; }));
    }
    kiv::testing::run(session->close_browser());
    auto waited = waiting.get();
    if (c.failure == nullptr) {
      ASSERT_TRUE(waited) << waited.error().text();
      EXPECT_FALSE(waited.value());
      EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);  // its whole time, as on any closed session
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().text(), c.failure);
    }
    EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/form");
    // A url_changed wait begun on the closed session reads the same URL.
    auto after = kiv::testing::run(session->wait_for(WaitCondition{WaitCondition::Kind::UrlChanged, "", {}}, 0));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_FALSE(after.value());
  }
}

TEST_F(StandInSessionTest, ALostConnectionStartsTheBrowserAgainBeforeTheNextOperation) {
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  const pid_t first = *session->browser_pid();
  const fs::path profile = *session->owned_profile_dir();
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::drop());
  auto failed = kiv::testing::run(session->page_title());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Platform internal error: Connection closed.");
  fs::remove(log_);

  auto navigated = kiv::testing::run(session->navigate("http://127.0.0.1:1/a"));
  ASSERT_TRUE(navigated) << navigated.error().text();
  EXPECT_EQ(endpoint_.connections(), 2u);
  // The old browser's group is ended; the new one has the same command line and profile.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(first); }, 10s));
  ASSERT_TRUE(session->browser_pid());
  EXPECT_NE(*session->browser_pid(), first);
  EXPECT_TRUE(contains(command_line(), "--user-data-dir=" + profile.string()));
  EXPECT_EQ(session->owned_profile_dir(), profile);

  // A browser that cannot start again fails the operation and the next one tries again.
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::drop());
  EXPECT_FALSE(kiv::testing::run(session->page_title()));
  {
    kiv::testing::ScopedEnv broken;
    broken.set("FAKE_CHROMIUM_MODE", "exit");
    auto refused = kiv::testing::run(session->navigate("http://127.0.0.1:1/b"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("Browser not available: Failed to launch Chrome: "))
        << refused.error().text();
  }
  ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/b")));
  EXPECT_EQ(endpoint_.connections(), 3u);

  const pid_t last = *session->browser_pid();
  kiv::testing::run(session->close_browser());
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(last); }, 10s));
  // Closed stays closed: nothing is started again.
  auto after = kiv::testing::run(session->navigate("http://127.0.0.1:1/c"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Browser not available: Page closed");
  EXPECT_EQ(endpoint_.connections(), 3u);
}

TEST_F(StandInSessionTest, ABrowserThatStopsAnsweringIsEndedAndStartedAgain) {
  // Each command's limit runs from its call, and a browser started again answers its first
  // commands while its predecessor is still being ended: the limit leaves room for a loaded
  // machine and the slow trees.
  settings_.command_timeout = 600ms;
  struct Case {
    const char* name;
    DevToolsAnswer stuck;  // how the browser's connection gets stuck, open
  };
  const std::vector<Case> cases = {
      {"silent in the middle of a frame's header", DevToolsAnswer::stall(std::string("\x81\x7e\x00", 3))},
      {"silent in the middle of a frame", DevToolsAnswer::stall("\x81\x3c" + std::string(10, 'x'))},
      {"empty continuation frames without end", DevToolsAnswer::trickle()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().text();
    auto session = launched.value();
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/a")));
    const pid_t first = *session->browser_pid();
    const auto connections = endpoint_.connections();
    endpoint_.script("Runtime.evaluate", c.stuck);
    auto stuck = kiv::testing::run(session->page_title());
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text(), "Platform internal error: Request timed out.");

    // The new page is not made either: the browser is ended and started again, and the
    // operation goes on in the new one.
    auto navigated = kiv::testing::run(session->navigate("http://127.0.0.1:1/b"));
    ASSERT_TRUE(navigated) << navigated.error().text();
    EXPECT_EQ(session->current_url().value(), "http://127.0.0.1:1/b");
    EXPECT_EQ(endpoint_.connections(), connections + 1);
    ASSERT_TRUE(session->browser_pid());
    EXPECT_NE(*session->browser_pid(), first);
    EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(first); }, 10s));
    ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/c")));
    EXPECT_EQ(endpoint_.connections(), connections + 1);
    kiv::testing::run(session->close_browser());
  }

  // A browser started again that does not make the page either fails the operation, which starts
  // no third one; the next operation starts the browser again.
  auto launched = launch();
  ASSERT_TRUE(launched) << launched.error().text();
  auto session = launched.value();
  const auto connections = endpoint_.connections();
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::trickle());
  EXPECT_FALSE(kiv::testing::run(session->page_title()));
  endpoint_.script("Target.createTarget", DevToolsAnswer::silence());
  auto refused = kiv::testing::run(session->navigate("http://127.0.0.1:1/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Browser not available: Failed to create page: Request timed out.");
  EXPECT_EQ(endpoint_.connections(), connections + 1);
  ASSERT_TRUE(kiv::testing::run(session->navigate("http://127.0.0.1:1/a")));
  EXPECT_EQ(endpoint_.connections(), connections + 2);
  kiv::testing::run(session->close_browser());
}

}  // namespace
}  // namespace kiv::browser
