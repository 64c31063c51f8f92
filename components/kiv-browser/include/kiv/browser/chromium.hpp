// ChromiumSession: one running Chromium-family browser with exactly one page, driven over the
// DevTools protocol. Every operation acts on that page.
//
// Launch starts the browser found by the program rule (`KIV_CHROMIUM_BIN`, else the usual install
// places and PATH, see kiv/base/program.hpp) in a process group of its own, with the profile
// `KIV_BROWSER_PROFILE_DIR` or, when that is unset or empty, a new owner-only temporary directory
// "kiv-browser-profile-..." that the session owns and removes. Headless, its scroll bars are
// hidden and its audio muted. The browser's TMPDIR, where it puts its sockets, is an owner-only
// directory "kiv-browser-tmp-..." of the session's, short enough for a socket's path whatever the
// user's TMPDIR (in the temporary directory when that is short, else in /tmp), removed at close.
// Each launch first removes such directories that sessions of ended processes left behind
// (killed, or ended while their browser was starting); a live session's are never touched (see
// src/chromium/session_dirs.hpp). The session's handler task reads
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
// Elements are addressed by the ids the latest `get_accessibility_tree` handed out ("ax_" and the
// node's position in the browser's node list); the session keeps them with their DOM nodes
// (`ax_node_cache`), replaced wholesale by every successful tree read, so the input operations
// find the element. Cookies, extra headers and local storage live in the browser (profile and
// page), not in the session.
//
// A page that stops answering (a command left unanswered past its deadline, a script that never
// yields), whose renderer crashed or whose session was detached is replaced before the next
// operation: a new page target, attached and prepared as at launch, with the extra headers set
// again (cookies and storage live in the profile); the old target is closed. When the browser's
// connection is gone (the browser was killed or crashed), or when the browser leaves its own
// commands making the new page unanswered (a stopped browser, a connection stuck in the middle
// of a frame), the browser is ended and started again with the same command line and profile,
// once per operation. A command waiting on a page whose renderer crashed or whose session was
// detached fails as the browser tells of it ("Target crashed.", "Target detached."), the browser
// answering none of them. A new page that is given a renderer already gone (every renderer killed
// at once, the browser's spare one among them) is closed and one more made: at once when the
// browser tells of its crash, else once the first new page of a replacement has left its
// preparation unanswered for `SessionSettings::replacement_page_timeout` (3 s); the one made next
// has the command time-out. The operation that met the failure reports it; the ids of earlier tree
// reads name nothing afterwards, and the URL cache says "about:blank". JavaScript dialogs are
// answered as they open (see devtools.hpp), so none holds the page. A navigation that the browser
// began and the old document keeps from committing (the page does not answer, or its renderer
// went away, told before or after the browser ends the navigation with an error) is made once
// more on a new page, its server asked for it again; one the browser never answers (a server
// that never answers) fails after the command time-out, not made again. A wait fails at once
// when the page it began on breaks (`wait_for`).
//
// Coroutines must run on a kiv::base AsyncRuntime (its blocking pool waits for the browser
// process). Thread safety: every operation may be called from any task, concurrently; the
// interpreter issues one at a time.
//
// `BrowseSession` is what a browse script drives: the page operations above, the window size
// given at launch, the last perception an observe made (behind an async lock of its own, held
// for one read or one replacement) and a closed flag. `ChromiumSession` implements it; tests
// drive the script interpreter through scripted implementations.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/browser/cookie.hpp"
#include "kiv/browser/key_modifier.hpp"

namespace kiv::browser {

namespace devtools {
class Browser;
class Page;
}  // namespace devtools

struct PerceptionSnapshot;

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
  static BrowserError element_not_found(std::string m) { return {Kind::ElementNotFound, std::move(m)}; }
  static BrowserError input_failed(std::string m) { return {Kind::InputInjectionFailed, std::move(m)}; }
  static BrowserError platform_internal(std::string m) { return {Kind::PlatformInternal, std::move(m)}; }
  static BrowserError not_available(std::string m) { return {Kind::BrowserNotAvailable, std::move(m)}; }

  // "Navigation failed: {}", "Browser not available: {}", ...; "Wait condition timed out".
  std::string text() const;
  bool operator==(const BrowserError&) const = default;
};

// A value or a BrowserError (or, for page perception, a PerceptionError).
template <class T, class E = BrowserError>
using BrowserResult = base::Expected<T, E>;

struct Done {
  bool operator==(const Done&) const = default;
};

// What `wait_for` waits for. Names and texts are compared in lower case (full Unicode mapping).
struct WaitCondition {
  enum class Kind {
    UrlChanged,        // the page URL differs from the one when the wait began
    PageLoaded,        // document.readyState is "complete"
    A11yContainsText,  // a node of a fresh accessibility tree has a name containing `text`
    ElementWithName,   // ... a name containing `text` and, when `role` is given, that role
  };
  Kind kind = Kind::PageLoaded;
  std::string text;                 // the text or the name looked for
  std::optional<std::string> role;  // ElementWithName only

  static WaitCondition a11y_contains_text(std::string text) { return {Kind::A11yContainsText, std::move(text), {}}; }
  static WaitCondition element_with_name(std::string name, std::optional<std::string> role = std::nullopt) {
    return {Kind::ElementWithName, std::move(name), std::move(role)};
  }
};

// One accessibility node of the page.
struct AxNode {
  std::string id;                     // "ax_" and the node's position in the browser's list
  std::string role;                   // "unknown" when the browser gives none as text
  std::vector<std::string> children;  // ids of nodes of the same list, in the browser's order
  std::optional<std::string> name;    // absent when empty
  std::optional<std::string> value;   // absent when empty
  // The content box in CSS pixels; all 0 when unknown.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = true;
  bool focused = false;
  bool disabled = false;

  bool operator==(const AxNode&) const = default;
};

// Header entries and storage items: (name, value) and (key, value) in the caller's order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The origin part of a URL as the storage check compares it: the text up to the first "/" after
// the first "://" (all of it when none follows); nothing without "://". Not normalised: case,
// user information and port stay as they are.
std::optional<std::string> page_origin(std::string_view url);

// How the session is launched and bounded; the defaults are the product's.
struct SessionSettings {
  // Until the browser's DevTools endpoint must be reachable.
  std::chrono::milliseconds launch_timeout{20'000};
  // Bound of every DevTools command (and of the wait for a navigation's load).
  std::chrono::milliseconds command_timeout{30'000};
  // Bound of the first answers of the first page made in place of one that crashed or stopped
  // answering (at most the command time-out): made right after every renderer was killed, such a
  // page may have been given one of them and never answer. The page made next has the command
  // time-out.
  std::chrono::milliseconds replacement_page_timeout{3'000};
  // Each closing step: page close, Browser.close, the wait for the exit, the kill.
  std::chrono::milliseconds close_step_timeout{2'000};
  // Lets `navigate` open file: URLs (never set on behalf of a script).
  bool allow_file_urls = false;
  // Box-model queries of one tree read that may be in flight at once (at least 1); by default
  // all of them are sent at once. The result is the same for any value; more in flight read
  // large pages faster.
  std::size_t box_queries_in_flight = std::numeric_limits<std::size_t>::max();
};

struct LaunchRequest {
  std::optional<std::uint32_t> width;   // 1280 when absent
  std::optional<std::uint32_t> height;  // 720 when absent
  bool headed = false;
  std::vector<std::string> extra_args;  // appended unchanged
};

// The session a browse script runs against. Every operation may be called from any task.
class BrowseSession {
 public:
  BrowseSession();
  virtual ~BrowseSession();
  BrowseSession(const BrowseSession&) = delete;
  BrowseSession& operator=(const BrowseSession&) = delete;

  virtual boost::asio::awaitable<BrowserResult<Done>> navigate(std::string url) = 0;
  // Answers at once, from what the session knows of the page.
  virtual BrowserResult<std::string> current_url() const = 0;
  virtual boost::asio::awaitable<BrowserResult<std::string>> page_title() = 0;
  virtual boost::asio::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms) = 0;
  virtual boost::asio::awaitable<BrowserResult<std::vector<AxNode>>> get_accessibility_tree() = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> click_element(std::string element_id) = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> type_into_element(std::string element_id, std::string text) = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> press_key(std::string key, std::vector<KeyModifier> modifiers) = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> scroll_by(std::int32_t delta_y) = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> set_cookies(std::vector<CookieParam> cookies) = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> set_extra_headers(TextPairs headers) = 0;
  virtual boost::asio::awaitable<BrowserResult<Done>> set_local_storage(std::string origin, TextPairs items) = 0;
  virtual boost::asio::awaitable<BrowserResult<std::vector<std::uint8_t>>> capture_screenshot() = 0;
  // Ends the browser; never fails.
  virtual boost::asio::awaitable<void> close_browser() = 0;

  // The window size given at launch, in pixels.
  virtual std::uint32_t window_width() const noexcept = 0;
  virtual std::uint32_t window_height() const noexcept = 0;

  // The snapshot of the latest successful observe on this session, or none.
  boost::asio::awaitable<std::shared_ptr<const PerceptionSnapshot>> last_perception();
  boost::asio::awaitable<void> replace_last_perception(std::shared_ptr<const PerceptionSnapshot> snapshot);

  // Sets the closed flag; answers whether it was set already.
  bool mark_closed() noexcept { return closed_.exchange(true, std::memory_order_acq_rel); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  base::AsyncMutex perception_lock_;
  std::shared_ptr<const PerceptionSnapshot> last_perception_;  // under perception_lock_
  std::atomic<bool> closed_{false};
};

class ChromiumSession : public BrowseSession, public std::enable_shared_from_this<ChromiumSession> {
 public:
  struct State;

  static boost::asio::awaitable<BrowserResult<std::shared_ptr<ChromiumSession>>> launch(
      LaunchRequest request, SessionSettings settings = {});

  ~ChromiumSession();
  ChromiumSession(const ChromiumSession&) = delete;
  ChromiumSession& operator=(const ChromiumSession&) = delete;

  // The page, or "Page closed" once the session is closed.
  boost::asio::awaitable<BrowserResult<std::shared_ptr<devtools::Page>>> ensure_page_open();

  boost::asio::awaitable<BrowserResult<Done>> navigate(std::string url) override;
  // The last known page URL ("about:blank" at launch); answers after close too.
  BrowserResult<std::string> current_url() const override;
  // Takes the page URL the client tracks into the cache; failures leave it as it was.
  boost::asio::awaitable<void> refresh_url_cache();
  boost::asio::awaitable<BrowserResult<std::string>> page_title() override;
  // True when the condition is met, false when `timeout_ms` passed first; checked at least once.
  // The wait watches the page it begins on: once that page is broken (its renderer crashed, its
  // session was detached, a command went unanswered) or its browser's connection has ended, the
  // wait fails at once with the cause, as its check fails on such a page
  // (`AccessibilityTreeFailed` for the tree conditions, `PlatformInternal` for the others), rather
  // than going on with a new page. The session closed under the wait (`close_browser`) is no such
  // end: the wait goes on as on a closed session, a url_changed wait with the URL the session
  // knew last (false at the deadline), the others failing with `BrowserNotAvailable` "Page closed".
  boost::asio::awaitable<BrowserResult<bool>> wait_for(WaitCondition condition, std::uint64_t timeout_ms) override;

  // The page's accessibility tree in the browser's order, ignored nodes left out, each node with
  // a DOM node boxed; replaces `ax_node_cache` with this tree's ids and refreshes the URL cache.
  boost::asio::awaitable<BrowserResult<std::vector<AxNode>>> get_accessibility_tree() override;
  // The DOM node behind an id of the latest tree read; answers after close too.
  BrowserResult<std::int64_t> resolve_backend_node_id(std::string_view element_id) const;
  // A left click at the centre of the element's content quad.
  boost::asio::awaitable<BrowserResult<Done>> click_element(std::string element_id) override;
  // Focuses the element, then one "char" event per Unicode scalar value of `text`.
  boost::asio::awaitable<BrowserResult<Done>> type_into_element(std::string element_id, std::string text) override;
  // Key down and key up of `key` (not translated) with the modifiers held.
  boost::asio::awaitable<BrowserResult<Done>> press_key(std::string key, std::vector<KeyModifier> modifiers) override;
  // A mouse wheel event at the window's centre; positive values scroll down.
  boost::asio::awaitable<BrowserResult<Done>> scroll_by(std::int32_t delta_y) override;

  // Sets each cookie for the page's site in order; a failure stops, earlier cookies stay.
  boost::asio::awaitable<BrowserResult<Done>> set_cookies(std::vector<CookieParam> cookies) override;
  // Headers sent with every later request of the page, replacing an earlier set; a name given
  // twice keeps its later value.
  boost::asio::awaitable<BrowserResult<Done>> set_extra_headers(TextPairs headers) override;
  // Writes the items into the page's local storage when the page is at `origin` (or at an empty
  // or "about:" URL); the page is asked for its URL just before, and each write is made only in
  // the document that URL was read from.
  boost::asio::awaitable<BrowserResult<Done>> set_local_storage(std::string origin, TextPairs items) override;
  // A PNG image of the page's viewport.
  boost::asio::awaitable<BrowserResult<std::vector<std::uint8_t>>> capture_screenshot() override;

  // Ends page, browser and handler task; never fails; a second call finds nothing to do.
  boost::asio::awaitable<void> close_browser() override;

  std::uint32_t viewport_width() const noexcept { return viewport_width_; }
  std::uint32_t viewport_height() const noexcept { return viewport_height_; }
  std::uint32_t window_width() const noexcept override { return viewport_width_; }
  std::uint32_t window_height() const noexcept override { return viewport_height_; }
  // The process id of the running browser (informational: nothing is signalled through it).
  std::optional<pid_t> browser_pid() const noexcept;
  // The temporary profile the session owns, if it made one.
  std::optional<std::filesystem::path> owned_profile_dir() const;

  // Internal: use `launch`.
  ChromiumSession(std::shared_ptr<State> state, std::uint32_t width, std::uint32_t height,
                  std::optional<pid_t> pid);

 private:
  // The reads of `wait_for`'s checks, on the page the wait watches (no page is replaced).
  boost::asio::awaitable<BrowserResult<bool>> check_ready_state(std::shared_ptr<devtools::Page> page);
  boost::asio::awaitable<BrowserResult<std::vector<AxNode>>> accessibility_tree_of(
      std::shared_ptr<devtools::Page> page);
  // Takes the URL `page` reports, when it has one, into the URL cache.
  void cache_url_of(const devtools::Page& page);
  boost::asio::awaitable<BrowserResult<Done>> focus_node(std::int64_t backend_node_id);
  boost::asio::awaitable<BrowserResult<Done>> type_text(std::string text);
  boost::asio::awaitable<BrowserResult<Done>> dispatch_click(double x, double y);

  std::shared_ptr<State> state_;
  const std::uint32_t viewport_width_;
  const std::uint32_t viewport_height_;
  const std::optional<pid_t> browser_pid_;
};

}  // namespace kiv::browser
