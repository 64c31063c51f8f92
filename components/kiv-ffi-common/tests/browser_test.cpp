// The browse-script interpreter on a scripted session, session bundles read from the keychain
// stand-in, and the browser slot with a scripted launcher.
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
#include "kiv/browser/perception.hpp"
#include "kiv/ffi_common/secrets.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace browser_test {

namespace asio = boost::asio;
using browser::AxNode;
using browser::BrowseOp;
using browser::BrowserError;
using browser::BrowserResult;
using browser::Done;
using browser::KeyModifier;
using browser::WaitCondition;
using test_support::CancellableWaiter;

AxNode node(std::string id, std::string role, std::string name, double y) {
  AxNode n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  n.x = 10;
  n.y = y;
  n.width = 120;
  n.height = 30;
  return n;
}

// A page with a heading above two controls: el_0 "Buy" (ax_2), el_1 "Help" (ax_3), el_2 the
// heading (ax_1, not interactive).
std::vector<AxNode> shop_tree() {
  return {node("ax_1", "heading", "Shop", 10), node("ax_2", "button", "Buy", 60), node("ax_3", "link", "Help", 100)};
}

// A session whose answers the test sets; it notes every call it gets.
class ScriptedSession final : public browser::BrowseSession {
 public:
  std::vector<AxNode> tree = shop_tree();
  std::string url = "https://shop.test/";
  std::map<std::string, BrowserError> failures;  // by method name
  bool title_fails = false;
  bool wait_holds = true;
  std::atomic<int> closes{0};

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<KeyModifier> last_modifiers() const {
    std::lock_guard lock(mutex_);
    return modifiers_;
  }

  asio::awaitable<BrowserResult<Done>> navigate(std::string to) override {
    note("navigate " + to);
    if (auto f = failure("navigate")) co_return *f;
    url = to;
    co_return Done{};
  }
  BrowserResult<std::string> current_url() const override { return url; }
  asio::awaitable<BrowserResult<std::string>> page_title() override {
    note("title");
    if (title_fails) co_return BrowserError::platform_internal("no title");
    co_return std::string("Shop");
  }
  asio::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms) override {
    note("wait " + std::to_string(static_cast<int>(condition.kind)) + " [" + condition.text + "] " +
         std::to_string(timeout_ms));
    if (auto f = failure("wait_for")) co_return *f;
    co_return wait_holds;
  }
  asio::awaitable<BrowserResult<std::vector<AxNode>>> get_accessibility_tree() override {
    note("tree");
    if (auto f = failure("tree")) co_return *f;
    co_return tree;
  }
  asio::awaitable<BrowserResult<Done>> click_element(std::string id) override {
    note("click " + id);
    if (auto f = failure("click")) co_return *f;
    co_return Done{};
  }
  asio::awaitable<BrowserResult<Done>> type_into_element(std::string id, std::string text) override {
    note("type " + id + " " + text);
    if (auto f = failure("type")) co_return *f;
    co_return Done{};
  }
  asio::awaitable<BrowserResult<Done>> press_key(std::string key, std::vector<KeyModifier> modifiers) override {
    note("key " + key);
    {
      std::lock_guard lock(mutex_);
      modifiers_ = modifiers;
    }
    co_return Done{};
  }
  asio::awaitable<BrowserResult<Done>> scroll_by(std::int32_t delta_y) override {
    note("scroll " + std::to_string(delta_y));
    co_return Done{};
  }
  asio::awaitable<BrowserResult<Done>> set_cookies(std::vector<browser::CookieParam> cookies) override {
    std::string names;
    for (const auto& c : cookies) names += " " + c.name + "@" + c.domain;
    note("cookies" + names);
    co_return Done{};
  }
  asio::awaitable<BrowserResult<Done>> set_extra_headers(browser::TextPairs headers) override {
    std::string pairs;
    for (const auto& [n, v] : headers) pairs += " " + n + "=" + v;
    note("headers" + pairs);
    co_return Done{};
  }
  asio::awaitable<BrowserResult<Done>> set_local_storage(std::string origin, browser::TextPairs items) override {
    std::string pairs;
    for (const auto& [k, v] : items) pairs += " " + k + "=" + v;
    note("storage " + origin + pairs);
    if (auto f = failure("storage")) co_return *f;
    co_return Done{};
  }
  asio::awaitable<BrowserResult<std::vector<std::uint8_t>>> capture_screenshot() override {
    note("screenshot");
    if (auto f = failure("screenshot")) co_return *f;
    co_return std::vector<std::uint8_t>{};
  }
  asio::awaitable<void> close_browser() override {
    note("close");
    ++closes;
    co_return;
  }
  std::uint32_t window_width() const noexcept override { return 1280; }
  std::uint32_t window_height() const noexcept override { return 720; }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::optional<BrowserError> failure(const std::string& method) const {
    auto it = failures.find(method);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<KeyModifier> modifiers_;
};

std::vector<BrowseOp> ops_of(std::string_view operations_json) {
  return browser::parse_browse_script(R"({"operations":)" + std::string(operations_json) + "}").operations;
}

// The document with every duration written as 0 (durations are checked apart).
std::string without_durations(const std::string& document) {
  static const std::regex duration(R"("duration_ms":[0-9]+)");
  return std::regex_replace(document, duration, R"("duration_ms":0)");
}

class BrowseInterpreter : public ::testing::Test {
 protected:
  std::string run(std::string_view operations_json) {
    auto ops = ops_of(operations_json);
    return runtime_.block_on(run_browse_script(session_, std::move(ops), nullptr));
  }

  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<ScriptedSession> session_ = std::make_shared<ScriptedSession>();
};

TEST_F(BrowseInterpreter, RunsEveryOperationInOrderAndWritesMembersInByteOrder) {
  const std::string document = run(R"([
    {"op":"navigate","url":"https://shop.test/cart"},
    {"op":"observe"},
    {"op":"click","element_id":"el_0"},
    {"op":"type","element_id":"ax_9","text":"two words"},
    {"op":"scroll","delta_y":-240},
    {"op":"keypress","key":"a","modifiers":["Shift","option","CMD"]},
    {"op":"wait","condition":"a11y_contains_text:Paid"},
    {"op":"set_cookies","cookies":[{"name":"a","value":"1","domain":"shop.test"},{"name":"b","value":"2","domain":"x.test"}]},
    {"op":"set_extra_headers","headers":{"X-B":"2","X-A":"1"}},
    {"op":"set_local_storage","origin":"https://shop.test","items":{}}
  ])");
  const auto parsed = json::parse(document);
  const std::string summary = *parsed["steps"][1]["data"]["summary"].get_string();
  EXPECT_NE(summary.find("[el_0] button \"Buy\""), std::string::npos) << summary;
  EXPECT_EQ(without_durations(document),
            R"({"steps":[)"
            R"({"data":{"url":"https://shop.test/cart"},"duration_ms":0,"error":null,"op":"navigate","status":"ok"},)"
            R"({"data":{"element_count":2,"summary":)" + json::write(json::Value(summary)) +
                R"(,"title":"Shop","url":"https://shop.test/cart"},"duration_ms":0,"error":null,"op":"observe","status":"ok"},)"
            R"({"data":{"element_id":"el_0","resolved_to":"ax_2"},"duration_ms":0,"error":null,"op":"click","status":"ok"},)"
            R"({"data":{"element_id":"ax_9","resolved_to":"ax_9"},"duration_ms":0,"error":null,"op":"type","status":"ok"},)"
            R"({"data":{"delta_y":-240},"duration_ms":0,"error":null,"op":"scroll","status":"ok"},)"
            R"({"data":{"key":"a","modifiers":["Shift","option","CMD"]},"duration_ms":0,"error":null,"op":"keypress","status":"ok"},)"
            R"({"data":{"condition":"a11y_contains_text:Paid","success":true},"duration_ms":0,"error":null,"op":"wait","status":"ok"},)"
            R"({"data":{"cookies_set":2},"duration_ms":0,"error":null,"op":"set_cookies","status":"ok"},)"
            R"({"data":{"headers_set":2},"duration_ms":0,"error":null,"op":"set_extra_headers","status":"ok"},)"
            R"({"data":{"items_set":0,"origin":"https://shop.test"},"duration_ms":0,"error":null,"op":"set_local_storage","status":"ok"}]})");
  // Only the modifiers that have a kind are pressed, in the order given.
  EXPECT_EQ(session_->last_modifiers(), (std::vector<KeyModifier>{KeyModifier::Shift, KeyModifier::Meta}));
  EXPECT_EQ(session_->calls(),
            (std::vector<std::string>{"navigate https://shop.test/cart", "tree", "title", "click ax_2",
                                      "type ax_9 two words", "scroll -240", "key a", "wait 2 [Paid] 30000",
                                      "cookies a@shop.test b@x.test", "headers X-A=1 X-B=2", "storage https://shop.test"}));
}

TEST_F(BrowseInterpreter, EmptyScriptAndDurations) {
  EXPECT_EQ(run("[]"), R"({"steps":[]})");
  EXPECT_TRUE(session_->calls().empty());

  // A wait that does not hold is a successful step; its duration is whole milliseconds.
  session_->wait_holds = false;
  const auto parsed = json::parse(run(R"([{"op":"wait","condition":"url_changed","timeout_ms":5},{"op":"scroll","delta_y":1}])"));
  ASSERT_EQ(parsed["steps"].size(), 2u);
  EXPECT_EQ(parsed["steps"][0]["data"], json::parse(R"({"condition":"url_changed","success":false})"));
  EXPECT_TRUE(parsed["steps"][0]["duration_ms"].is_number());
}

TEST_F(BrowseInterpreter, WaitConditionForms) {
  const struct {
    std::string text;
    std::optional<WaitCondition::Kind> kind;
    std::string wanted;
  } cases[] = {
      {"page_loaded", WaitCondition::Kind::PageLoaded, ""},
      {"url_changed", WaitCondition::Kind::UrlChanged, ""},
      {"element_with_name:Sign in", WaitCondition::Kind::ElementWithName, "Sign in"},
      {"element_with_name:", WaitCondition::Kind::ElementWithName, ""},
      {"a11y_contains_text:", WaitCondition::Kind::A11yContainsText, ""},
      {"a11y_contains_text:a:b", WaitCondition::Kind::A11yContainsText, "a:b"},
      {"Page_loaded", std::nullopt, ""},
      {"page_loaded ", std::nullopt, ""},
      {"url_changed:x", std::nullopt, ""},
      {"Element_with_name:x", std::nullopt, ""},
      {"element_with_name", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_wait_condition(c.text);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->text, c.wanted);
    EXPECT_FALSE(parsed->role.has_value());
  }
}

TEST_F(BrowseInterpreter, AFailingOperationEndsTheRunWithItsText) {
  const struct {
    const char* ops;
    std::string error;
  } cases[] = {
      // An unknown condition fails before any session call.
      {R"([{"op":"navigate","url":"https://a.test/"},{"op":"wait","condition":"Page_Loaded"},{"op":"scroll","delta_y":1}])",
       "unknown wait condition: Page_Loaded"},
      {R"([{"op":"navigate","url":"https://a.test/"},{"op":"scroll","delta_y":1},{"op":"click","element_id":"el_4"},{"op":"scroll","delta_y":2}])",
       "Element not found: el_4"},
  };
  session_->failures.emplace("click", BrowserError::element_not_found("el_4"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    const auto ops = ops_of(c.ops);
    const auto parsed = json::parse(run(c.ops));
    const auto& steps = parsed["steps"];
    ASSERT_EQ(steps.size(), ops.size() - 1);
    const auto& last = steps[steps.size() - 1];
    EXPECT_EQ(last["status"], json::Value("error"));
    EXPECT_EQ(last["error"], json::Value(c.error));
    EXPECT_TRUE(last["data"].is_null());
    EXPECT_EQ(steps[0]["status"], json::Value("ok"));
  }
  for (const auto& call : session_->calls()) {
    EXPECT_FALSE(call.starts_with("wait")) << call;
    EXPECT_NE(call, "scroll 2");
  }
}

TEST_F(BrowseInterpreter, ObserveReadsTheTreeAndTitleAndTakesAScreenshotOnlyForOcr) {
  session_->title_fails = true;
  auto parsed = json::parse(run(R"([{"op":"observe"},{"op":"observe","ocr":false}])"));
  EXPECT_EQ(parsed["steps"][0]["data"]["title"], json::Value(""));
  EXPECT_EQ(parsed["steps"][1]["status"], json::Value("ok"));
  EXPECT_EQ(session_->calls(), (std::vector<std::string>{"tree", "title", "tree", "title"}));

  // With ocr the screenshot is taken; its failure fails the observe.
  session_->failures.emplace("screenshot", BrowserError{BrowserError::Kind::ScreenshotFailed, "gone"});
  parsed = json::parse(run(R"([{"op":"observe","ocr":true},{"op":"scroll","delta_y":1}])"));
  ASSERT_EQ(parsed["steps"].size(), 1u);
  EXPECT_EQ(parsed["steps"][0]["error"], json::Value("Screenshot capture failed: gone"));
  EXPECT_EQ(session_->calls().back(), "screenshot");
}

TEST_F(BrowseInterpreter, ElementIdsResolveThroughTheLastSuccessfulObserve) {
  // Before any observe ids pass unchanged.
  auto parsed = json::parse(run(R"([{"op":"click","element_id":"el_0"}])"));
  EXPECT_EQ(parsed["steps"][0]["data"]["resolved_to"], json::Value("el_0"));

  // An observe, then another run: ids of that observation resolve, non-interactive ones too;
  // ids it does not have pass unchanged.
  ASSERT_EQ(json::parse(run(R"([{"op":"observe"}])"))["steps"][0]["status"], json::Value("ok"));
  const struct {
    const char* id;
    const char* resolved;
  } cases[] = {{"el_0", "ax_2"}, {"el_1", "ax_3"}, {"el_2", "ax_1"}, {"el_3", "el_3"}, {"ax_3", "ax_3"}, {"EL_0", "EL_0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    parsed = json::parse(run(R"([{"op":"type","element_id":")" + std::string(c.id) + R"(","text":"t"}])"));
    EXPECT_EQ(parsed["steps"][0]["data"]["resolved_to"], json::Value(c.resolved));
  }

  // A failed observe leaves the last perception as it was.
  session_->tree = {node("ax_7", "button", "Other", 5)};
  session_->failures.emplace("tree", BrowserError{BrowserError::Kind::AccessibilityTreeFailed, "detached"});
  parsed = json::parse(run(R"([{"op":"observe"}])"));
  EXPECT_EQ(parsed["steps"][0]["error"], json::Value("Accessibility tree extraction failed: detached"));
  parsed = json::parse(run(R"([{"op":"click","element_id":"el_0"}])"));
  EXPECT_EQ(parsed["steps"][0]["data"]["resolved_to"], json::Value("ax_2"));
}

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
  std::vector<std::thread> threads;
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
