#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "chromium/devtools.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kiv_browser::chromium";
constexpr std::string_view kPageClosed = "Page closed";
constexpr std::chrono::milliseconds kWaitPoll{100};

// The temporary profile a session made: removed with everything in it unless handed on.
class ProfileDir {
 public:
  ProfileDir() = default;
  explicit ProfileDir(fs::path path) : path_(std::move(path)) {}
  ProfileDir(ProfileDir&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  ProfileDir& operator=(ProfileDir&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, std::nullopt);
    }
    return *this;
  }
  ~ProfileDir() { remove(); }

  const std::optional<fs::path>& path() const { return path_; }

  void remove() {
    if (!path_) return;
    std::error_code ec;
    fs::remove_all(*path_, ec);
    path_.reset();
  }

 private:
  std::optional<fs::path> path_;
};

// A new owner-only directory "kiv-browser-profile-XXXXXX" in the temporary directory.
BrowserResult<ProfileDir> make_profile_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return BrowserError::not_available("create per-instance profile dir: " + ec.message());
  std::string templ = (base / "kiv-browser-profile-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return BrowserError::not_available(std::string("create per-instance profile dir: ") + ::strerror(errno));
  }
  return ProfileDir(fs::path(templ));
}

// The browser executable: the setting KIV_CHROMIUM_BIN when set, else the usual places.
BrowserResult<fs::path> browser_executable() {
  const std::string setting = base::program_setting_name("chromium");
  if (const char* value = std::getenv(setting.c_str()); value != nullptr && *value != '\0') {
    if (auto found = base::find_program("chromium", {.search_path = false})) return *found;
    return BrowserError::not_available(
        fmt::format("Failed to launch Chrome: {} names no executable program: {}", setting, value));
  }
  if (auto found = base::find_chromium_browser()) return *found;
  return BrowserError::not_available(
      fmt::format("Failed to launch Chrome: no Chromium-family browser found (install one or set {})", setting));
}

std::vector<std::string> command_line(const fs::path& profile, std::uint32_t width, std::uint32_t height, bool headed,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--password-store=basic",
      "--use-mock-keychain",
      // The session opens its one page itself; the browser starts without a tab of its own.
      "--no-startup-window",
      fmt::format("--window-size={},{}", width, height),
  };
  if (!headed) args.push_back("--headless=new");
  if (::geteuid() == 0) {
    // The browser refuses to run as root with its sandbox.
    static std::once_flag warned;
    std::call_once(warned, [] {
      base::diag::warn(kTarget, "running as root: the browser is started without its sandbox (--no-sandbox)");
    });
    args.push_back("--no-sandbox");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The scheme of `url` in lower case ("" when it has none).
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return {};
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

std::optional<std::string> refused_scheme(std::string_view url, bool allow_file) {
  const std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "data") return std::nullopt;
  if (scheme == "file" && allow_file) return std::nullopt;
  if (scheme == "about") {
    std::string rest(url.substr(6));
    for (char& c : rest) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (rest == "blank") return std::nullopt;
  }
  return scheme.empty() ? std::string("(none)") : scheme;
}

void report_kill(pid_t pid) {
  base::diag::debug(kTarget, "browser still running after Browser.close; killing its process group",
                    {{"pid", static_cast<std::int64_t>(pid)}});
}

}  // namespace

struct ChromiumSession::State {
  SessionSettings settings;
  ProfileDir profile;

  base::AsyncRwLock page_lock;
  std::shared_ptr<devtools::Page> page;  // under page_lock
  base::AsyncRwLock browser_lock;
  std::unique_ptr<devtools::Browser> browser;  // under browser_lock

  mutable std::shared_mutex url_mu;
  std::string url_cache = "about:blank";

  // The handler task is the connection's reader; aborting it closes the connection.
  std::mutex handler_mu;
  std::shared_ptr<devtools::DevToolsConnection> handler;

  ~State() {
    std::shared_ptr<devtools::DevToolsConnection> reader;
    {
      std::lock_guard lock(handler_mu);
      reader.swap(handler);
    }
    if (reader) reader->shutdown();
    // The owned process handle kills the browser's group if it still runs and reaps it.
    browser.reset();
    page.reset();
    profile.remove();
  }
};

std::string BrowserError::text() const {
  switch (kind) {
    case Kind::ScreenshotFailed: return "Screenshot capture failed: " + message;
    case Kind::AccessibilityTreeFailed: return "Accessibility tree extraction failed: " + message;
    case Kind::NavigationFailed: return "Navigation failed: " + message;
    case Kind::InputInjectionFailed: return "Input injection failed: " + message;
    case Kind::ElementNotFound: return "Element not found: " + message;
    case Kind::PlatformInternal: return "Platform internal error: " + message;
    case Kind::WaitTimedOut: return "Wait condition timed out";
    case Kind::BrowserNotAvailable: return "Browser not available: " + message;
    case Kind::NotSupported: return "Not supported: " + message;
  }
  return message;
}

ChromiumSession::ChromiumSession(std::shared_ptr<State> state, std::uint32_t width, std::uint32_t height,
                                 std::optional<pid_t> pid)
    : state_(std::move(state)), viewport_width_(width), viewport_height_(height), browser_pid_(pid) {}

ChromiumSession::~ChromiumSession() = default;

namespace {

asio::awaitable<void> drive_handler(std::shared_ptr<devtools::DevToolsConnection> connection) {
  co_await connection->read_loop();
}

}  // namespace

asio::awaitable<BrowserResult<std::shared_ptr<ChromiumSession>>> ChromiumSession::launch(LaunchRequest request,
                                                                                        SessionSettings settings) {
  auto* runtime = base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("ChromiumSession::launch must run on an async runtime");
  const std::uint32_t width = request.width.value_or(1280);
  const std::uint32_t height = request.height.value_or(720);
  auto state = std::make_shared<State>();
  state->settings = settings;

  fs::path user_data_dir;
  if (const char* configured = std::getenv("KIV_BROWSER_PROFILE_DIR"); configured != nullptr && *configured != '\0') {
    user_data_dir = configured;
  } else {
    auto made = make_profile_dir();
    if (!made) co_return made.error();
    state->profile = std::move(made).value();
    user_data_dir = *state->profile.path();
  }

  auto executable = browser_executable();
  if (!executable) co_return executable.error();  // `state` removes the profile

  devtools::LaunchConfig config;
  config.executable = executable.value();
  config.args = command_line(user_data_dir, width, height, request.headed, request.extra_args);
  config.user_data_dir = user_data_dir;
  config.launch_timeout = settings.launch_timeout;
  std::string failure;
  try {
    state->browser = co_await devtools::Browser::launch(std::move(config));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!state->browser) co_return BrowserError::not_available("Failed to launch Chrome: " + failure);

  auto connection = state->browser->connection();
  {
    std::lock_guard lock(state->handler_mu);
    state->handler = connection;
  }
  runtime->spawn(drive_handler(connection));

  try {
    state->page = co_await devtools::open_page(connection, settings.command_timeout, 800, 600);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!state->page) co_return BrowserError::not_available("Failed to create page: " + failure);

  const pid_t pid = state->browser->pid();
  co_return std::make_shared<ChromiumSession>(std::move(state), width, height, pid);
}

std::optional<fs::path> ChromiumSession::owned_profile_dir() const { return state_->profile.path(); }

asio::awaitable<BrowserResult<std::shared_ptr<devtools::Page>>> ChromiumSession::ensure_page_open() {
  auto state = state_;
  auto guard = co_await state->page_lock.read();
  std::shared_ptr<devtools::Page> page = state->page;
  guard.unlock();
  if (!page) co_return BrowserError::not_available(std::string(kPageClosed));
  co_return page;
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::navigate(std::string url) {
  auto state = state_;
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  if (auto scheme = refused_scheme(url, state->settings.allow_file_urls)) {
    co_return BrowserError::navigation_failed(fmt::format("URL scheme not allowed: {}", *scheme));
  }
  std::optional<std::string> failure;
  json::Value reply;
  json::Value params = json::Value::object({{"url", url}});
  try {
    reply = co_await page.value()->execute("Page.navigate", std::move(params));
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  if (failure) co_return BrowserError::navigation_failed(*failure);
  if (const auto* error_text = reply["errorText"].get_string()) co_return BrowserError::navigation_failed(*error_text);
  if (const auto* loader = reply["loaderId"].get_string()) {
    try {
      co_await page.value()->wait_for_load(*loader);
    } catch (const devtools::CommandError& e) {
      failure = e.what();
    }
    if (failure) co_return BrowserError::navigation_failed(*failure);
  }
  {
    std::unique_lock lock(state->url_mu);
    state->url_cache = url;
  }
  co_await refresh_url_cache();
  co_return Done{};
}

BrowserResult<std::string> ChromiumSession::current_url() const {
  std::shared_lock lock(state_->url_mu);
  return state_->url_cache;
}

asio::awaitable<void> ChromiumSession::refresh_url_cache() {
  auto state = state_;
  auto page = co_await ensure_page_open();
  if (!page) co_return;
  if (auto url = page.value()->url()) {
    std::unique_lock lock(state->url_mu);
    state->url_cache = std::move(*url);
  }
}

asio::awaitable<BrowserResult<std::string>> ChromiumSession::page_title() {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  std::optional<std::string> failure;
  std::optional<json::Value> value;
  try {
    value = co_await page.value()->evaluate("document.title");
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  if (failure) co_return BrowserError::platform_internal(*failure);
  if (!value) co_return BrowserError::platform_internal("No value found");
  if (const auto* title = value->get_string()) co_return *title;
  co_return BrowserError::platform_internal("invalid type: expected a string, found " + json::to_string(*value));
}

asio::awaitable<BrowserResult<bool>> ChromiumSession::check_ready_state() {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  std::optional<std::string> failure;
  std::optional<json::Value> value;
  try {
    value = co_await page.value()->evaluate("document.readyState");
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  if (failure) co_return BrowserError::platform_internal(*failure);
  if (!value) co_return false;
  const auto* text = value->get_string();
  co_return text != nullptr && *text == "complete";
}

asio::awaitable<BrowserResult<bool>> ChromiumSession::wait_for(WaitCondition condition, std::uint64_t timeout_ms) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string start_url;
  if (condition.kind == WaitCondition::Kind::UrlChanged) {
    if (auto url = current_url()) start_url = url.value();
  }
  for (;;) {
    bool met = false;
    switch (condition.kind) {
      case WaitCondition::Kind::UrlChanged: {
        // The page may navigate by itself (a link, a script): the client's URL is read each time.
        co_await refresh_url_cache();
        auto url = current_url();
        met = url && !url.value().empty() && url.value() != start_url;
        break;
      }
      case WaitCondition::Kind::PageLoaded: {
        auto loaded = co_await check_ready_state();
        if (!loaded) co_return loaded.error();
        met = loaded.value();
        break;
      }
    }
    if (met) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await base::sleep_for(base::real_clock(), kWaitPoll);
  }
}

asio::awaitable<void> ChromiumSession::close_browser() {
  auto state = state_;
  const auto step = state->settings.close_step_timeout;

  auto page_guard = co_await state->page_lock.write();
  std::shared_ptr<devtools::Page> page = std::move(state->page);
  state->page.reset();
  if (page) {
    try {
      co_await page->connection()->send("Page.close", json::Value::object(), page->session_id(), step);
    } catch (const std::exception&) {
      // The page goes with the browser anyway.
    }
  }
  page_guard.unlock();

  std::shared_ptr<devtools::DevToolsConnection> reader;
  {
    std::lock_guard lock(state->handler_mu);
    reader.swap(state->handler);
  }

  auto browser_guard = co_await state->browser_lock.write();
  std::unique_ptr<devtools::Browser> browser = std::move(state->browser);
  if (browser) {
    // Asked first, so that the browser writes out its profile; killed only when it does not end.
    co_await browser->request_close(step);
    if (!co_await browser->wait_exit(step)) {
      report_kill(browser->pid());
      co_await browser->kill(step);
    }
  }
  // The reader goes last: it carried the close command's reply.
  if (reader) reader->shutdown();
  browser.reset();
  browser_guard.unlock();
}

}  // namespace kiv::browser
