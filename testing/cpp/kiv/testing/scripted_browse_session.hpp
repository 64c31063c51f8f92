// A browse session whose answers the test sets, noting every call it gets, and the small helpers
// of tests that run browse scripts on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/browser/browse_script.hpp"
#include "kiv/browser/chromium.hpp"

namespace kiv::testing {

// Lets browse scripts run without a browser: a fake page, a session that answers from plain
// fields, and helpers that build operations and even out the resulting document. Apart from the
// plain getters, a call to the session is first logged as one string, then answered with a
// scripted error or a success value, so failed calls are in the log too. The test fills the public
// fields before the script runs and reads calls() afterwards; the mutex covers the log and the key
// modifiers, not those fields. Nodes share one x, width and height, and only y places them.
inline browser::AxNode browse_node(std::string id, std::string role, std::string name, double y) {
  browser::AxNode n;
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
inline std::vector<browser::AxNode> shop_tree() {
  // Boxes are 30 high, so the tops 10, 60 and 100 give the spans 10-40, 60-90 and 100-130, which
  // do not overlap.
  return {browse_node("ax_1", "heading", "Shop", 10), browse_node("ax_2", "button", "Buy", 60), browse_node("ax_3", "link", "Help", 100)};
}

// A session whose answers the test sets; it notes every call it gets.
class ScriptedSession final : public browser::BrowseSession {
 public:
  using AxNode = browser::AxNode;
  using BrowserError = browser::BrowserError;
  template <typename T>
  using BrowserResult = browser::BrowserResult<T>;
  using Done = browser::Done;
  using KeyModifier = browser::KeyModifier;
  using WaitCondition = browser::WaitCondition;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  std::vector<AxNode> tree = shop_tree();
  std::string url = "https://shop.test/";
  // The keys looked up are navigate, wait_for, tree, click, type, storage and screenshot; an entry
  // under another key changes nothing. An entry is not used up: it fails each such call until the
  // test removes it.
  std::map<std::string, BrowserError> failures;  // by method name
  bool title_fails = false;
  // False is an answer, not an error: wait_for then succeeds with the value false.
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

  awaitable<BrowserResult<Done>> navigate(std::string to) override {
    note("navigate " + to);
    if (auto f = failure("navigate")) co_return *f;
    // Reached only on success, so after a scripted failure current_url() still gives the old
    // address.
    url = to;
    co_return Done{};
  }
  BrowserResult<std::string> current_url() const override { return url; }
  awaitable<BrowserResult<std::string>> page_title() override {
    note("title");
    if (title_fails) co_return BrowserError::platform_internal("no title");
    co_return std::string("Shop");
  }
  awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms) override {
    // The kind is logged as its enum number: kind 1 with text "Buy" and 500 ms gives "wait 1 [Buy]
    // 500".
    note("wait " + std::to_string(static_cast<int>(condition.kind)) + " [" + condition.text + "] " +
         std::to_string(timeout_ms));
    if (auto f = failure("wait_for")) co_return *f;
    co_return wait_holds;
  }
  awaitable<BrowserResult<std::vector<AxNode>>> get_accessibility_tree() override {
    note("tree");
    if (auto f = failure("tree")) co_return *f;
    co_return tree;
  }
  awaitable<BrowserResult<Done>> click_element(std::string id) override {
    note("click " + id);
    if (auto f = failure("click")) co_return *f;
    co_return Done{};
  }
  awaitable<BrowserResult<Done>> type_into_element(std::string id, std::string text) override {
    note("type " + id + " " + text);
    if (auto f = failure("type")) co_return *f;
    co_return Done{};
  }
  awaitable<BrowserResult<Done>> press_key(std::string key, std::vector<KeyModifier> modifiers) override {
    note("key " + key);
    {
      // Replaces the modifiers of the key press before; the log line holds the key alone. note()
      // takes this same non-recursive mutex, so it must have returned before the lock is taken
      // here.
      std::lock_guard lock(mutex_);
      modifiers_ = modifiers;
    }
    co_return Done{};
  }
  awaitable<BrowserResult<Done>> scroll_by(std::int32_t delta_y) override {
    note("scroll " + std::to_string(delta_y));
    co_return Done{};
  }
  awaitable<BrowserResult<Done>> set_cookies(std::vector<browser::CookieParam> cookies) override {
    std::string names;
    for (const auto& c : cookies) names += " " + c.name + "@" + c.domain;
    note("cookies" + names);
    co_return Done{};
  }
  awaitable<BrowserResult<Done>> set_extra_headers(browser::TextPairs headers) override {
    std::string pairs;
    for (const auto& [n, v] : headers) pairs += " " + n + "=" + v;
    note("headers" + pairs);
    co_return Done{};
  }
  awaitable<BrowserResult<Done>> set_local_storage(std::string origin, browser::TextPairs items) override {
    std::string pairs;
    for (const auto& [k, v] : items) pairs += " " + k + "=" + v;
    note("storage " + origin + pairs);
    if (auto f = failure("storage")) co_return *f;
    co_return Done{};
  }
  awaitable<BrowserResult<std::vector<std::uint8_t>>> capture_screenshot() override {
    note("screenshot");
    if (auto f = failure("screenshot")) co_return *f;
    co_return std::vector<std::uint8_t>{};
  }
  awaitable<void> close_browser() override {
    note("close");
    // Counted after the log entry, so a test that sees the count rise also finds "close" in
    // calls().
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

inline std::vector<browser::BrowseOp> ops_of(std::string_view operations_json) {
  // Takes the JSON array alone and wraps it in the object the parser reads: [] becomes
  // {"operations":[]}.
  return browser::parse_browse_script(R"({"operations":)" + std::string(operations_json) + "}").operations;
}

// The document with every duration written as 0 (durations are checked apart).
inline std::string without_durations(const std::string& document) {
  // Matches compact JSON only, with no space after the colon: "duration_ms":37 becomes
  // "duration_ms":0.
  static const std::regex duration(R"("duration_ms":[0-9]+)");
  return std::regex_replace(document, duration, R"("duration_ms":0)");
}

}  // namespace kiv::testing
