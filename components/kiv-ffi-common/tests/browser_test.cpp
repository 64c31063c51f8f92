// Session bundles read from the keychain stand-in, and the browser slot with a scripted launcher,
// on scripted sessions.
#include "kiv/ffi_common/browser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/ffi_common/secrets.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "kiv/testing/scripted_browse_session.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace browser_test {

namespace asio = boost::asio;
using browser::BrowserError;
using browser::BrowserResult;
using test_support::CancellableWaiter;

using testing::ScriptedSession;
using testing::without_durations;

// ---- session bundles ----------------------------------------------------------------------------

class SessionBundles : public ::testing::Test {
 protected:
  void store(std::optional<std::string_view> service, std::string_view key, std::string_view value) {
    ASSERT_TRUE(secret_put_json(waiter_, service, key, value).ok());
  }
  // The operations a script with this session_ref would run, as the names the session would get,
  // or "ERR " and the error.
  std::vector<std::string> resolved(const std::string& ref_json, std::string_view script_ops = R"([{"op":"scroll","delta_y":3}])") {
    auto script = browser::parse_browse_script(R"({"session_ref":)" + ref_json + R"(,"operations":)" +
                                               std::string(script_ops) + "}");
    auto ops = resolve_session_ref(waiter_, script.session_ref, std::move(script.operations));
    if (!ops) return {"ERR " + ops.error().message};
    auto session = std::make_shared<ScriptedSession>();
    (void)runtime_.block_on(run_browse_script(session, std::move(ops).value(), nullptr));
    return session->calls();
  }

  testing::KeychainStandIn stand_in_;
  CancellableWaiter waiter_;
  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = 1}};
};

TEST_F(SessionBundles, BundlesBecomeLeadingOperations) {
  store(std::nullopt, "empty", "{}");
  store("kiv", "cookies",
        R"({"cookies":[{"name":"c","value":"3","domain":"a.test"},{"name":"a","value":"1","domain":"a.test"},)"
        R"({"name":"b","value":"2","domain":".b.test","path":"/p"}]})");
  store("vault", "origins",
        R"({"local_storage":{"https://b.test":{"k":"v"},"https://a.test":{"x":"1","y":"2"}},"headers":{"H":"v"}})");
  store(std::nullopt, "headers", R"( {"headers":{"Authorization":"Bearer t"}} )");

  EXPECT_EQ(resolved("null"), (std::vector<std::string>{"scroll 3"}));
  EXPECT_EQ(resolved(R"({"key":"empty"})"), (std::vector<std::string>{"scroll 3"}));
  // Without a service the default one, "kiv", is read.
  EXPECT_EQ(resolved(R"({"key":"cookies"})"), (std::vector<std::string>{"cookies c@a.test a@a.test b@.b.test", "scroll 3"}));
  const auto origins = resolved(R"({"key":"origins","service":"vault"})");
  ASSERT_EQ(origins.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(origins.begin(), origins.begin() + 2),
            (std::vector<std::string>{"storage https://a.test x=1 y=2", "storage https://b.test k=v"}));
  EXPECT_EQ(resolved(R"({"key":"headers"})"), (std::vector<std::string>{"scroll 3"}));

  // Steps of the derived operations report counts and origins, not values.
  auto script = browser::parse_browse_script(R"({"session_ref":{"key":"cookies"},"operations":[]})");
  auto ops = resolve_session_ref(waiter_, script.session_ref, {});
  ASSERT_TRUE(ops.ok());
  const std::string document =
      runtime_.block_on(run_browse_script(std::make_shared<ScriptedSession>(), std::move(ops).value(), nullptr));
  EXPECT_EQ(without_durations(document),
            R"({"steps":[{"data":{"cookies_set":3},"duration_ms":0,"error":null,"op":"set_cookies","status":"ok"}]})");
}

TEST_F(SessionBundles, RefusalsNameNoValueAndRunNothing) {
  const std::string invalid = "ERR session_ref value is not a valid SessionBundle: ";
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"[]", invalid + "invalid type: sequence, expected struct SessionBundle at line 1 column 1"},
      {" \n [{\"name\":\"n\"}]", invalid + "invalid type: sequence, expected struct SessionBundle at line 2 column 2"},
      {R"("hunter2-secret")", invalid + "invalid type: string, expected struct SessionBundle at line 1 column 16"},
      {R"({"headers":{"X":12345678}})", invalid + "invalid type: integer, expected a string at line 1 column 24"},
      {R"({"cookies":[{"name":"sid","value":"s3cr3t","domain":"a.test","secure":"s3cr3t"}]})",
       invalid + "invalid type: string, expected a boolean at line 1 column 78"},
      {R"({"cookies":[{"name":"sid","value":"s3cr3t"}]})", invalid + "missing field `domain` at line 1 column 43"},
      {R"({"local_storage":{"https://a.test":{}}} tail)", invalid + "trailing characters at line 1 column 41"},
      {R"({"local_storage":{"https://a.test":["s3cr3t"]}})", invalid + "invalid type: sequence, expected a map at line 1 column 35"},
      {R"({"cookies":[{"name":"ok","value":"1","domain":"a.test"},{"name":"sid","value":"s3cr3t","domain":""}]})",
       invalid + "cookie `sid` (cookies[1]) has an empty domain"},
      // A secret is small, but a name past 200 bytes is still cut in the text.
      {R"({"cookies":[{"name":")" + std::string(1000, 'c') + R"(","value":"1","domain":""}]})",
       invalid + "cookie `" + std::string(200, 'c') + "` (first 200 of 1000 bytes) (cookies[0]) has an empty domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    store(std::nullopt, "bad", c.value);
    EXPECT_EQ(resolved(R"({"key":"bad"})"), (std::vector<std::string>{c.error}));
  }
}

TEST_F(SessionBundles, SecretsThatCannotBeRead) {
  const auto missing = resolved(R"({"key":"nothing","service":"svc"})");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], R"(ERR session_ref: {"code":"not_found","context":{"key":"nothing","service":"svc"},)"
                        R"("message":"no entry for service=svc key=nothing"})");
  // The daemon's own entries are refused before the keychain is asked.
  const auto runs = stand_in_.argv_lines().size();
  EXPECT_EQ(resolved(R"({"key":"ZEMBRIX_ACCESS_TOKEN"})"),
            (std::vector<std::string>{"ERR session_ref: " + std::string(kReservedSecretText)}));
  EXPECT_EQ(stand_in_.argv_lines().size(), runs);
  // Without the keychain tool (Linux without its setting) the keychain is unavailable.
  stand_in_.env().unset("KIV_SECURITY_BIN");
  const auto unavailable = resolved(R"({"key":"any"})");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_TRUE(unavailable[0].starts_with(R"(ERR session_ref: {"code":"unavailable",)")) << unavailable[0];
}

// ---- slot ---------------------------------------------------------------------------------------

// A launcher that hands out scripted sessions, noting each launch; `fail` refuses.
struct ScriptedLauncher {
  std::atomic<int> launches{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{0};
  std::vector<browser::LaunchRequest> requests;
  std::mutex mutex;
  std::shared_ptr<ScriptedSession> last;

  SessionLauncher launcher() {
    return [this](browser::LaunchRequest request) -> asio::awaitable<BrowserResult<std::shared_ptr<browser::BrowseSession>>> {
      ++launches;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      if (delay.count() > 0) co_await base::sleep_for(base::real_clock(), delay);
      if (fail) co_return BrowserError::not_available("Failed to launch Chrome: no browser");
      auto session = std::make_shared<ScriptedSession>();
      {
        std::lock_guard lock(mutex);
        last = session;
      }
      co_return std::shared_ptr<browser::BrowseSession>(session);
    };
  }
};

class BrowserSlots : public ::testing::Test {
 protected:
  BridgeResult run(std::string_view script, browser::LaunchRequest request = {}) {
    return browser_run_json(waiter_, slot_, script, std::move(request), launcher_.launcher(), nullptr);
  }
  std::shared_ptr<browser::BrowseSession> in_slot() { return runtime_.block_on(slot_.current()); }

  CancellableWaiter waiter_;
  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = 1}};
  BrowserSlot slot_;
  ScriptedLauncher launcher_;
};

TEST_F(BrowserSlots, LaunchOnceReuseAndLaunchSettingsOfTheFirstCall) {
  auto first = run(R"({"operations":[{"op":"navigate","url":"https://a.test/"}]})", {.width = 640, .height = 480, .headed = true, .extra_args = {"--x"}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto session = in_slot();
  ASSERT_TRUE(session);
  auto second = run(R"({"operations":[{"op":"observe"}]})", {.width = 100});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(launcher_.launches, 1);
  EXPECT_EQ(in_slot(), session);
  EXPECT_EQ(launcher_.requests[0].width, 640u);
  EXPECT_EQ(launcher_.requests[0].extra_args, std::vector<std::string>{"--x"});
  EXPECT_EQ(json::parse(second.value())["steps"][0]["data"]["url"], json::Value("https://a.test/"));
}

TEST_F(BrowserSlots, RefusedCallsAndWhatStaysInTheSlot) {
  // A failed launch leaves the slot empty; the next call launches again.
  launcher_.fail = true;
  auto refused = run(R"({"operations":[]})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), runtime_error("launch chrome: Browser not available: Failed to launch Chrome: no browser"));
  EXPECT_FALSE(in_slot());
  launcher_.fail = false;

  // A script that does not read launches and keeps the browser.
  const struct {
    const char* script;
    std::string error;
  } cases[] = {
      {"{", "parse script: EOF while parsing an object at line 1 column 1"},
      {R"({"operations":[],"extra":1})",
       "parse script: unknown field `extra`, expected `operations` or `session_ref` at line 1 column 24"},
      {R"({"operations":[{"op":"navigate"}]})", "parse script: missing field `url` at line 1 column 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(c.script);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::runtime_error);
  }
  EXPECT_EQ(launcher_.launches, 2);
  auto session = in_slot();
  ASSERT_TRUE(session);
  EXPECT_TRUE(launcher_.last->calls().empty());
}

TEST_F(BrowserSlots, CloseEndsTheBrowserOnceAndTheNextRunLaunchesAnew) {
  browser_close(waiter_, slot_);  // nothing in the slot
  ASSERT_TRUE(run(R"({"operations":[{"op":"observe"}]})").ok());
  auto first = launcher_.last;
  browser_close(waiter_, slot_);
  browser_close(waiter_, slot_);
  EXPECT_EQ(first->closes, 1);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(in_slot());

  // A fresh session: the old observation's ids are gone.
  auto again = run(R"({"operations":[{"op":"click","element_id":"el_0"}]})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(launcher_.launches, 2);
  EXPECT_EQ(json::parse(again.value())["steps"][0]["data"]["resolved_to"], json::Value("el_0"));
  EXPECT_NE(launcher_.last, first);
}

TEST_F(BrowserSlots, TwoFirstCallsRacingLaunchOneBrowser) {
  launcher_.delay = std::chrono::milliseconds(200);
  std::vector<BridgeResult> results(2, BridgeResult(std::string()));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CancellableWaiter waiter;
      results[i] = browser_run_json(waiter, slot_, R"({"operations":[{"op":"scroll","delta_y":1}]})", {},
                                    launcher_.launcher(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(results[0].ok() && results[1].ok());
  EXPECT_EQ(launcher_.launches, 1);
  EXPECT_EQ(launcher_.last->calls(), (std::vector<std::string>{"scroll 1", "scroll 1"}));
}

}  // namespace
}  // namespace kiv::ffi_common
