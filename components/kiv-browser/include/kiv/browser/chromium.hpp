// ChromiumSession: one running Chromium-family browser with exactly one page, driven over the
// DevTools protocol. Every operation acts on that page.
//
// Launch starts the browser found by the program rule (`KIV_CHROMIUM_BIN`, else the usual install
// places and PATH, see kiv/base/program.hpp) in a process group of its own, with the profile
// `KIV_BROWSER_PROFILE_DIR` or, when that is unset or empty, a new owner-only temporary directory
// "kiv-browser-profile-..." that the session owns and removes. The session's handler task reads
// the one DevTools connection for its whole life; every command is bounded by the command
// time-out (30 s by default) and fails with "Request timed out." when unanswered.
//
// Ownership: the session is shared (std::shared_ptr); it owns the browser process, the page, the
// handler task and its own temporary profile. `close_browser` ends them in order (page, then
// Browser.close with 2 s for the browser to exit, then SIGKILL to its group, then the reader);
// dropping the last handle of a session that was not closed kills the browser's group through the
// owned process handle, reaps it and removes the temporary profile. Nothing is ever signalled by a
// remembered pid alone.
//
// Navigation accepts http, https, data: and about:blank; other schemes fail with
// `NavigationFailed` naming the scheme (file: can be allowed for C++ callers through
// `SessionSettings::allow_file_urls`).
//
// Coroutines must run on a kiv::base AsyncRuntime (its blocking pool waits for the browser
// process). Thread safety: every operation may be called from any task, concurrently; the
// interpreter issues one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kiv::browser {

namespace devtools {
class Browser;
class Page;
}  // namespace devtools

// The error of every session operation.
struct BrowserError {
  enum class Kind {
    ScreenshotFailed,
    AccessibilityTreeFailed,
    NavigationFailed,
    InputInjectionFailed,
    ElementNotFound,
    PlatformInternal,
    WaitTimedOut,
    BrowserNotAvailable,
    NotSupported,
  };
  Kind kind = Kind::PlatformInternal;
  std::string message;  // empty for WaitTimedOut

  static BrowserError navigation_failed(std::string m) { return {Kind::NavigationFailed, std::move(m)}; }
  static BrowserError platform_internal(std::string m) { return {Kind::PlatformInternal, std::move(m)}; }
  static BrowserError not_available(std::string m) { return {Kind::BrowserNotAvailable, std::move(m)}; }

  // "Navigation failed: {}", "Browser not available: {}", ...; "Wait condition timed out".
  std::string text() const;
  bool operator==(const BrowserError&) const = default;
};

// A value or a BrowserError.
template <class T>
class [[nodiscard]] BrowserResult {
 public:
  BrowserResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  BrowserResult(BrowserError error) : state_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const BrowserError& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, BrowserError> state_;
};

struct Done {
  bool operator==(const Done&) const = default;
};

// What `wait_for` waits for.
struct WaitCondition {
  enum class Kind {
    UrlChanged,  // the page URL differs from the one when the wait began
    PageLoaded,  // document.readyState is "complete"
  };
  Kind kind = Kind::PageLoaded;
};

// How the session is launched and bounded; the defaults are the product's.
struct SessionSettings {
  // Until the browser's DevTools endpoint must be reachable.
  std::chrono::milliseconds launch_timeout{20'000};
  // Bound of every DevTools command (and of the wait for a navigation's load).
  std::chrono::milliseconds command_timeout{30'000};
  // Each closing step: page close, Browser.close, the wait for the exit, the kill.
  std::chrono::milliseconds close_step_timeout{2'000};
  // Lets `navigate` open file: URLs (never set on behalf of a script).
  bool allow_file_urls = false;
};

struct LaunchRequest {
  std::optional<std::uint32_t> width;   // 1280 when absent
  std::optional<std::uint32_t> height;  // 720 when absent
  bool headed = false;
  std::vector<std::string> extra_args;  // appended unchanged
};

class ChromiumSession : public std::enable_shared_from_this<ChromiumSession> {
 public:
  struct State;

  static boost::asio::awaitable<BrowserResult<std::shared_ptr<ChromiumSession>>> launch(
      LaunchRequest request, SessionSettings settings = {});

  ~ChromiumSession();
  ChromiumSession(const ChromiumSession&) = delete;
  ChromiumSession& operator=(const ChromiumSession&) = delete;

  // The page, or "Page closed" once the session is closed.
  boost::asio::awaitable<BrowserResult<std::shared_ptr<devtools::Page>>> ensure_page_open();

  boost::asio::awaitable<BrowserResult<Done>> navigate(std::string url);
  // The last known page URL ("about:blank" at launch); answers after close too.
  BrowserResult<std::string> current_url() const;
  // Takes the page URL the client tracks into the cache; failures leave it as it was.
  boost::asio::awaitable<void> refresh_url_cache();
  boost::asio::awaitable<BrowserResult<std::string>> page_title();
  // True when the condition is met, false when `timeout_ms` passed first; checked at least once.
  boost::asio::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms);
  // Ends page, browser and handler task; never fails; a second call finds nothing to do.
  boost::asio::awaitable<void> close_browser();

  std::uint32_t viewport_width() const noexcept { return viewport_width_; }
  std::uint32_t viewport_height() const noexcept { return viewport_height_; }
  // The browser's process id at launch (informational: nothing is signalled through it).
  std::optional<pid_t> browser_pid() const noexcept { return browser_pid_; }
  // The temporary profile the session owns, if it made one.
  std::optional<std::filesystem::path> owned_profile_dir() const;

  // Internal: use `launch`.
  ChromiumSession(std::shared_ptr<State> state, std::uint32_t width, std::uint32_t height,
                  std::optional<pid_t> pid);

 private:
  boost::asio::awaitable<BrowserResult<bool>> check_ready_state();

  std::shared_ptr<State> state_;
  const std::uint32_t viewport_width_;
  const std::uint32_t viewport_height_;
  const std::optional<pid_t> browser_pid_;
};

}  // namespace kiv::browser
