// Cookies, extra headers, local storage and screenshots against the scripted DevTools endpoint:
// the exact frames, the page URLs that allow or refuse each, and the failures that stop them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/browser/chromium.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_devtools.hpp"
#include "stand_in_session.hpp"

namespace kiv::browser {
namespace page_state_test {

using json::Value;
using kiv::testing::DevToolsAnswer;

class PageStateTest : public StandInSessionTest {};

CookieParam cookie(std::string name, bool secure = false, bool http_only = false) {
  CookieParam c;
  c.name = std::move(name);
  c.value = "v-" + c.name;
  c.domain = "127.0.0.1";
  c.path = "/app";
  c.secure = secure;
  c.http_only = http_only;
  c.same_site = "Strict";  // never sent
  return c;
}

TEST(PageOriginTest, TextUpToTheFirstSlashAfterTheScheme) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/a/b?q=1", "http://127.0.0.1:8080"},
                        Case{"https://Example.COM", "https://Example.COM"},
                        Case{"https://user:pw@host:1?x#y", "https://user:pw@host:1?x#y"},
                        Case{"file:///etc/hosts", "file://"},
                        Case{"about:blank", std::nullopt},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(page_origin(c.url), c.origin);
  }
}

TEST_F(PageStateTest, CookiesTakeTheHttpPageUrlAndStopAtTheFirstFailure) {
  settings_.allow_file_urls = true;
  auto session = open();
  ASSERT_TRUE(session);
  // Pages that cannot have cookies: nothing reaches the browser.
  struct Refused {
    const char* url;
    const char* error;
  };
  for (const Refused& r : {Refused{"about:blank", "Blank page can not have cookie"},
                           Refused{"data:text/html,x", "Data URL page can not have cookie"}}) {
    SCOPED_TRACE(r.url);
    ASSERT_TRUE(kiv::testing::run(session->navigate(r.url)));
    auto result = kiv::testing::run(session->set_cookies({cookie("a")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::string("Platform internal error: set_cookie failed: ") + r.error);
  }
  EXPECT_TRUE(endpoint_.frames_for("Network.setCookies").empty());
  EXPECT_TRUE(endpoint_.frames_for("Network.deleteCookies").empty());

  const std::string page = "http://127.0.0.1:9/app/index.html";
  ASSERT_TRUE(kiv::testing::run(session->navigate(page)));
  endpoint_.script("Network.setCookies", DevToolsAnswer::with_result(Value::object()));
  endpoint_.script("Network.setCookies", DevToolsAnswer::error("Invalid cookie fields"));
  auto result = kiv::testing::run(session->set_cookies({cookie("first", false, true), cookie("second", true), cookie("third")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Platform internal error: set_cookie failed: Invalid cookie fields");

  // Each cookie: its old copy removed, then set alone; the third is never sent.
  const auto frames = endpoint_.frames();
  std::vector<std::pair<std::string, Value>> network;
  for (const auto& f : frames) {
    if (f.method.starts_with("Network.")) network.emplace_back(f.method, f.params);
  }
  const Value first = Value::object({{"name", "first"}, {"value", "v-first"}, {"domain", "127.0.0.1"}, {"path", "/app"},
                                     {"httpOnly", true}, {"url", page}});
  const Value second = Value::object({{"name", "second"}, {"value", "v-second"}, {"domain", "127.0.0.1"}, {"path", "/app"},
                                      {"secure", true}, {"url", page}});
  const std::vector<std::pair<std::string, Value>> expected = {
      {"Network.deleteCookies", Value::object({{"name", "first"}, {"url", page}, {"domain", "127.0.0.1"}, {"path", "/app"}})},
      {"Network.setCookies", Value::object({{"cookies", Value::array({first})}})},
      {"Network.deleteCookies", Value::object({{"name", "second"}, {"url", page}, {"domain", "127.0.0.1"}, {"path", "/app"}})},
      {"Network.setCookies", Value::object({{"cookies", Value::array({second})}})},
  };
  EXPECT_EQ(network, expected);

  // A page that is neither http nor a refused kind: the cookie goes without `url`.
  ASSERT_TRUE(kiv::testing::run(session->navigate("file:///srv/page.html")));
  ASSERT_TRUE(kiv::testing::run(session->set_cookies({cookie("local")})));
  const auto set = endpoint_.frames_for("Network.setCookies").back().params["cookies"][0];
  EXPECT_FALSE(set.contains("url"));
  EXPECT_FALSE(endpoint_.frames_for("Network.deleteCookies").back().params.contains("url"));

  endpoint_.script("Network.deleteCookies", DevToolsAnswer::error("Request timed out."));
  EXPECT_EQ(kiv::testing::run(session->set_cookies({cookie("late")})).error().text(),
            "Platform internal error: set_cookie failed: Request timed out.");
}

TEST_F(PageStateTest, ExtraHeadersEnableTheNetworkThenSendOneOrderedObject) {
  auto session = open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(kiv::testing::run(session->set_extra_headers({})));
  ASSERT_TRUE(kiv::testing::run(session->set_extra_headers({{"x-b", "1"}, {"X-A", "2"}, {"x-b", "3"}, {"x-é", "ü"}})));
  std::vector<std::string> sent;
  for (const auto& f : endpoint_.frames()) {
    if (f.method.starts_with("Network.")) sent.push_back(f.method + " " + json::to_string(f.params));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Network.enable {}", "Network.setExtraHTTPHeaders {\"headers\":{}}",
                                            "Network.enable {}",
                                            "Network.setExtraHTTPHeaders {\"headers\":{\"X-A\":\"2\",\"x-b\":\"3\",\"x-é\":\"ü\"}}"}));

  endpoint_.script("Network.enable", DevToolsAnswer::error("Not allowed"));
  EXPECT_EQ(kiv::testing::run(session->set_extra_headers({{"a", "b"}})).error().text(),
            "Platform internal error: network enable failed: Not allowed");
  endpoint_.script("Network.setExtraHTTPHeaders", DevToolsAnswer::error("Invalid header name"));
  EXPECT_EQ(kiv::testing::run(session->set_extra_headers({{"bad name", "b"}})).error().text(),
            "Platform internal error: set_extra_headers failed: Invalid header name");
  EXPECT_EQ(endpoint_.frames_for("Network.setExtraHTTPHeaders").size(), 3u);
}

// Answers Runtime.evaluate as a page at `url` would: "location.href" gives the URL, a guarded
// write succeeds (undefined) while the URL is the guarded one and answers the URL otherwise.
struct PageAt {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> url = std::make_shared<std::string>();

  void install(kiv::testing::FakeDevTools& endpoint) const {
    endpoint.respond("Runtime.evaluate", [mu = mu, url = url](const Value& params) {
      std::lock_guard lock(*mu);
      const std::string expression = params["expression"].as_string();
      Value here = Value::object({{"type", "string"}, {"value", *url}});
      if (expression == "location.href") return DevToolsAnswer::with_result(Value::object({{"result", here}}));
      std::string guard;
      json::append_quoted(guard, *url);
      if (expression.starts_with("location.href === " + guard + " ? ")) {
        return DevToolsAnswer::with_result(Value::object({{"result", Value::object({{"type", "undefined"}})}}));
      }
      return DevToolsAnswer::with_result(Value::object({{"result", here}}));
    });
  }
  void set(std::string to) const {
    std::lock_guard lock(*mu);
    *url = std::move(to);
  }
};

std::vector<std::string> expressions(const kiv::testing::FakeDevTools& endpoint) {
  std::vector<std::string> out;
  for (const auto& f : endpoint.frames_for("Runtime.evaluate")) out.push_back(f.params["expression"].as_string());
  return out;
}

TEST_F(PageStateTest, LocalStorageChecksTheLivePageAndWritesOnlyThere) {
  auto session = open();
  ASSERT_TRUE(session);
  PageAt page;
  page.install(endpoint_);
  page.set("http://127.0.0.1:9/app/login");

  ASSERT_TRUE(kiv::testing::run(session->set_local_storage("http://127.0.0.1:9/other", {{"to\"ken\n", "wert \xC3\xBC"}, {"b", ""}})));
  const std::string guard = "location.href === \"http://127.0.0.1:9/app/login\" ? ";
  EXPECT_EQ(expressions(endpoint_),
            (std::vector<std::string>{"location.href",
                                      guard + "localStorage.setItem(\"to\\\"ken\\n\", \"wert \xC3\xBC\") : location.href",
                                      guard + "localStorage.setItem(\"b\", \"\") : location.href"}));
  for (const auto& f : endpoint_.frames_for("Runtime.evaluate")) EXPECT_EQ(f.params["returnByValue"], Value(true));

  // The cache still says about:blank; the live page decides.
  EXPECT_EQ(session->current_url().value(), "about:blank");
  const std::string refusal =
      "Platform internal error: set_local_storage: page must be at origin '{}' first (currently '{}'). Add a `navigate` "
      "op before set_local_storage, or call set_local_storage before any navigate (pre-page state).";
  auto refused = [&](const std::string& origin, const std::string& current) {
    std::string text = refusal;
    text.replace(text.find("{}"), 2, origin);
    text.replace(text.find("{}"), 2, current);
    return text;
  };
  struct Case {
    const char* page;
    const char* origin;
    bool allowed;
  };
  for (const Case& c : {Case{"http://127.0.0.1:9/x", "http://127.0.0.1:10/x", false},
                        Case{"http://localhost:9/", "http://LOCALHOST:9", false},
                        Case{"http://localhost:9/", "localhost:9", false},
                        Case{"about:blank", "https://anything.test", true},
                        Case{"about:srcdoc", "", true}}) {
    SCOPED_TRACE(c.page);
    page.set(c.page);
    const auto before = endpoint_.frames_for("Runtime.evaluate").size();
    auto result = kiv::testing::run(session->set_local_storage(c.origin, {{"k", "v"}}));
    EXPECT_EQ(result.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(result.error().text(), refused(c.origin, c.page));
      EXPECT_EQ(endpoint_.frames_for("Runtime.evaluate").size(), before + 1);  // only the URL was read
    }
  }

  // The page moves between the check and a write: that write answers where it is and is refused.
  page.set("http://127.0.0.1:9/");
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::with_result(Value::object(
                                           {{"result", Value::object({{"type", "string"}, {"value", "http://127.0.0.1:9/"}})}})));
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::with_result(Value::object(
                                           {{"result", Value::object({{"type", "string"}, {"value", "http://evil.test/"}})}})));
  auto moved = kiv::testing::run(session->set_local_storage("http://127.0.0.1:9", {{"secret", "s"}, {"more", "m"}}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), refused("http://127.0.0.1:9", "http://evil.test/"));

  // Failures: the URL cannot be read, a write throws, a key is not text.
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::error("Execution context was destroyed."));
  EXPECT_EQ(kiv::testing::run(session->set_local_storage("http://127.0.0.1:9", {{"k", "v"}})).error().text(),
            "Platform internal error: set_local_storage: cannot read the page URL: Execution context was destroyed.");
  endpoint_.script("Runtime.evaluate", DevToolsAnswer::with_result(Value::object(
                                           {{"result", Value::object({{"type", "string"}, {"value", "http://127.0.0.1:9/"}})}})));
  endpoint_.script("Runtime.evaluate",
                   DevToolsAnswer::with_result(Value::object(
                       {{"result", Value::object({{"type", "object"}})},
                        {"exceptionDetails", Value::object({{"exception", Value::object({{"description", "QuotaExceededError: full"}})}})}})));
  EXPECT_EQ(kiv::testing::run(session->set_local_storage("http://127.0.0.1:9", {{"k", "v"}})).error().text(),
            "Platform internal error: localStorage.setItem failed: QuotaExceededError: full");
  const auto before = endpoint_.frames_for("Runtime.evaluate").size();
  EXPECT_EQ(kiv::testing::run(session->set_local_storage("http://127.0.0.1:9", {{"ok", "1"}, {"k\xFF", "v"}})).error().text(),
            "Platform internal error: encode key: the text is not valid UTF-8");
  EXPECT_EQ(kiv::testing::run(session->set_local_storage("http://127.0.0.1:9", {{"k", "v\xC3"}})).error().text(),
            "Platform internal error: encode value: the text is not valid UTF-8");
  EXPECT_EQ(endpoint_.frames_for("Runtime.evaluate").size(), before + 3);  // URL, "ok", URL
}

TEST_F(PageStateTest, ScreenshotActivatesThePageAndDecodesThePng) {
  auto session = open();
  ASSERT_TRUE(session);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  endpoint_.script("Page.captureScreenshot", DevToolsAnswer::with_result(Value::object({{"data", json::base64_encode(png)}})));
  auto shot = kiv::testing::run(session->capture_screenshot());
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(std::string(shot.value().begin(), shot.value().end()), png);

  const auto activate = endpoint_.frames_for("Target.activateTarget");
  ASSERT_EQ(activate.size(), 1u);
  EXPECT_EQ(activate[0].session, "");  // the browser's own
  EXPECT_EQ(activate[0].params, Value::object({{"targetId", "target-1"}}));
  const auto capture = endpoint_.frames_for("Page.captureScreenshot");
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture[0].session, "session-1");
  EXPECT_EQ(capture[0].params, Value::object({{"format", "png"}}));
  for (const char* unwanted : {"Page.getLayoutMetrics", "Emulation.clearDeviceMetricsOverride",
                               "Emulation.setDefaultBackgroundColorOverride"}) {
    EXPECT_TRUE(endpoint_.frames_for(unwanted).empty()) << unwanted;
  }

  struct Case {
    const char* method;
    DevToolsAnswer answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Target.activateTarget", DevToolsAnswer::error("No target with given id found"),
       "Screenshot capture failed: No target with given id found"},
      {"Page.captureScreenshot", DevToolsAnswer::error("Unable to capture screenshot"),
       "Screenshot capture failed: Unable to capture screenshot"},
      {"Page.captureScreenshot", DevToolsAnswer::with_result(Value::object({{"data", "not base64!"}})),
       "Screenshot capture failed: Malformed reply: image data: Invalid symbol 32, offset 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    endpoint_.script(c.method, c.answer);
    auto failed = kiv::testing::run(session->capture_screenshot());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kiv::browser
