#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "chromium/devtools.hpp"
#include "chromium/lower_case.hpp"
#include "chromium/session_state.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kiv_browser::chromium";
constexpr std::chrono::milliseconds kWaitPoll{100};
// The page's emulated viewport, in CSS pixels, whatever the window.
constexpr std::uint32_t kPageWidth = 800;
constexpr std::uint32_t kPageHeight = 600;

// Removes what sessions of processes that have ended left behind (see session_dirs.hpp): their
// profiles in the temporary directory `temp`, and the browsers' temporary directories there and
// in /tmp.
void remove_abandoned_dirs(const fs::path& temp) {
  std::vector<fs::path> removed = remove_abandoned(temp, kProfilePrefix);
  std::vector<fs::path> bases = {temp};
  std::error_code ec;
  if (!fs::equivalent(temp, "/tmp", ec)) bases.emplace_back("/tmp");
  for (const fs::path& base : bases) {
    for (fs::path& dir : remove_abandoned(base, kBrowserTempPrefix)) removed.push_back(std::move(dir));
  }
  for (const fs::path& dir : removed) {
    base::diag::info(kTarget, "removed the directory of a browser session whose process ended without removing it",
                     {{"path", dir.string()}});
  }
}

// The browser executable: the setting KIV_CHROMIUM_BIN when set, else the usual places.
BrowserResult<fs::path> browser_executable() {
  const std::string setting = base::program_setting_name("chromium");
  if (const char* value = std::getenv(setting.c_str()); value != nullptr && *value != '\0') {
    if (auto found = base::find_program("chromium", {.search_path = false})) return *found;
    return BrowserError::not_available(
        fmt::format("Failed to launch Chrome: {} names no executable program: {}",
                    setting, base::utf8::excerpt(value)));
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
  if (!headed) {
    args.push_back("--headless=new");
    args.push_back("--hide-scrollbars");
    args.push_back("--mute-audio");
  }
  if (::geteuid() == 0) {
    // The browser refuses to run as root with its sandbox. Said once: the process's user is the
    // cause, and every start meets it.
    static constinit base::diag::OncePerCause said;
    said.emit(base::diag::Level::warn, kTarget, {},
              "running as root: the browser is started without its sandbox (--no-sandbox)");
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

// `timeout_ms` from now, held at the clock's last instant when it lies beyond (a time-out of
// 2^62 ms and more would otherwise wrap into the past).
std::chrono::steady_clock::time_point deadline_after(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

void report_kill(pid_t pid) {
  base::diag::debug(kTarget, "browser still running after Browser.close; killing its process group",
                    {{"pid", static_cast<std::int64_t>(pid)}});
}

}  // namespace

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

  std::error_code temp_error;
  const fs::path temp = fs::temp_directory_path(temp_error);
  auto sweep = [temp, known = !temp_error] { remove_abandoned_dirs(known ? temp : fs::path("/tmp")); };
  co_await runtime->run_blocking(std::move(sweep));

  fs::path user_data_dir;
  if (const char* configured = std::getenv("KIV_BROWSER_PROFILE_DIR"); configured != nullptr && *configured != '\0') {
    user_data_dir = configured;
  } else {
    if (temp_error) co_return BrowserError::not_available("create per-instance profile dir: " + temp_error.message());
    auto made = SessionDir::make(temp, kProfilePrefix, "create per-instance profile dir");
    if (!made) co_return made.error();
    state->profile = std::move(made).value();
    user_data_dir = *state->profile.path();
  }
  // The browser's sockets go under its TMPDIR, and a socket's path is short (about 100 bytes):
  // the browser gets a short directory of its own, whatever the user's TMPDIR.
  auto browser_tmp = SessionDir::make(temp_error ? fs::path("/tmp") : browser_temp_base(temp), kBrowserTempPrefix,
                                      "create the browser's temporary dir");
  if (!browser_tmp) co_return browser_tmp.error();  // `state` removes the profile
  state->browser_tmp = std::move(browser_tmp).value();

  auto executable = browser_executable();
  if (!executable) co_return executable.error();  // `state` removes the profile

  devtools::LaunchConfig& config = state->launch_config;
  config.executable = executable.value();
  config.args = command_line(user_data_dir, width, height, request.headed, request.extra_args);
  config.env["TMPDIR"] = state->browser_tmp.path()->string();
  config.user_data_dir = user_data_dir;
  config.launch_timeout = settings.launch_timeout;
  std::string failure;
  try {
    state->browser = co_await devtools::Browser::launch(config);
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
    state->page = co_await devtools::open_page(connection, settings.command_timeout, kPageWidth, kPageHeight);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!state->page) co_return BrowserError::not_available("Failed to create page: " + failure);

  const pid_t pid = state->browser->pid();
  state->browser_pid.store(pid, std::memory_order_release);
  co_return std::make_shared<ChromiumSession>(std::move(state), width, height, pid);
}

namespace {

// Ends what is left of the session's browser and starts it again with the same command line and
// profile; answers the new connection, read by a new handler task. Runs under `repair_lock`.
asio::awaitable<BrowserResult<std::shared_ptr<devtools::DevToolsConnection>>> restart_browser(
    const std::shared_ptr<ChromiumSession::State>& state) {
  auto* runtime = base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("ChromiumSession operations must run on an async runtime");
  auto browser_guard = co_await state->browser_lock.write();
  if (std::unique_ptr<devtools::Browser> lost = std::move(state->browser)) {
    // Whatever is left of it (its leader may be gone, its helpers not yet, or all of it stopped)
    // is ended first; releasing the handle closes its connection.
    co_await lost->kill(state->settings.close_step_timeout);
  }
  // The endpoint file names the browser that is gone; the new one writes its own.
  std::error_code ignored;
  fs::remove(state->launch_config.user_data_dir / "DevToolsActivePort", ignored);
  std::string failure;
  try {
    state->browser = co_await devtools::Browser::launch(state->launch_config);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!state->browser) co_return BrowserError::not_available("Failed to launch Chrome: " + failure);
  state->browser_pid.store(state->browser->pid(), std::memory_order_release);
  std::shared_ptr<devtools::DevToolsConnection> connection = state->browser->connection();
  {
    std::lock_guard lock(state->handler_mu);
    state->handler = connection;
  }
  runtime->spawn(drive_handler(connection));
  co_return connection;
}

// A new page in place of `broken`, in a browser started again when its connection is gone or
// when the browser leaves its own commands making the page unanswered. The old page's target is
// closed; the accessibility ids of its trees name nothing any more, the URL cache says where the
// new page is, and the extra headers are set again. A new page whose renderer is gone, or that
// leaves its preparation unanswered, is closed and one more is made (see below). Fails with
// `BrowserNotAvailable`: a new page that is not made ready is kept as broken, to be closed and
// replaced by the next operation, and without one the broken page stays, to be replaced then.
asio::awaitable<BrowserResult<std::shared_ptr<devtools::Page>>> replace_page(
    std::shared_ptr<ChromiumSession::State> state, std::shared_ptr<devtools::Page> broken) {
  auto repairing = co_await state->repair_lock.lock();
  {
    // Another operation may have replaced it meanwhile, or the session was closed.
    auto guard = co_await state->page_lock.read();
    std::shared_ptr<devtools::Page> current = state->page;
    guard.unlock();
    if (!current) co_return BrowserError::not_available(std::string(kPageClosed));
    if (current != broken) co_return current;
  }
  const auto step = state->settings.close_step_timeout;
  std::shared_ptr<devtools::DevToolsConnection> connection = broken->connection();
  std::string failure;
  bool restart = connection->ended();
  if (restart) {
    base::diag::info(kTarget, "the browser's connection is gone; starting the browser again");
  } else {
    base::diag::info(kTarget, "the page stopped answering or crashed; opening a new one",
                     {{"target", broken->target_id()}});
  }
  std::shared_ptr<devtools::Page> page;
  bool made_again = false;
  for (;;) {
    if (restart) {
      auto restarted = co_await restart_browser(state);
      if (!restarted) co_return restarted.error();
      connection = std::move(restarted).value();
    }
    bool unanswered = false;
    try {
      page = co_await devtools::attach_new_page(connection, state->settings.command_timeout);
    } catch (const devtools::CommandError& e) {
      failure = e.what();
      unanswered = e.kind() == devtools::CommandError::Kind::timed_out;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!page) {
      // A browser that leaves a command of its own unanswered (a stopped process, a connection
      // stuck in the middle of a frame) answers no later one either: it is taken for lost, ended
      // and started again.
      if (restart || !unanswered) co_return BrowserError::not_available("Failed to create page: " + failure);
      base::diag::info(kTarget, "the browser stopped answering; starting it again");
      restart = true;
      continue;
    }
    failure.clear();
    // A page made while the browser still takes in the end of the renderers before it (every one
    // of them killed at once) may be given one of them, and is then never answered, however long
    // it is waited for; a page made next answers at once. The browser tells of that page's crash
    // (heard also when it came before the page was attached), and its commands then fail at once;
    // for a page that never answers without such word, the first page made in the running browser
    // has a limit of its own of a few seconds. A page that crashed or stayed unanswered is closed
    // and one more made, bounded by the command time-out: a page that is only slow to start (a
    // busy machine) is waited for as long as any command.
    const auto limit = restart || made_again ? state->settings.command_timeout
                                             : std::min(state->settings.replacement_page_timeout,
                                                        state->settings.command_timeout);
    try {
      co_await page->prepare(kPageWidth, kPageHeight, limit);
    } catch (const devtools::CommandError& e) {
      failure = e.what();
    }
    if (failure.empty() || !page->broken() || made_again || connection->ended()) break;
    base::diag::info(kTarget, "the new page crashed or does not answer; opening another one",
                     {{"target", page->target_id()}});
    json::Value unready = json::Value::object({{"targetId", page->target_id()}});
    try {
      co_await connection->send("Target.closeTarget", std::move(unready), {}, step);
    } catch (const std::exception&) {
      // A target that does not close goes with the browser.
    }
    page.reset();
    made_again = true;
  }
  if (!connection->ended() && connection == broken->connection()) {
    json::Value target = json::Value::object({{"targetId", broken->target_id()}});
    try {
      co_await connection->send("Target.closeTarget", std::move(target), {}, step);
    } catch (const std::exception&) {
      // A target that does not close goes with the browser.
    }
  }
  std::optional<json::Value> headers;
  {
    std::lock_guard lock(state->headers_mu);
    headers = state->extra_headers;
  }
  if (failure.empty() && headers) {
    json::Value params = json::Value::object({{"headers", std::move(*headers)}});
    try {
      co_await page->execute("Network.enable");
      co_await page->execute("Network.setExtraHTTPHeaders", std::move(params));
    } catch (const devtools::CommandError& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    // Kept, to be closed and replaced in turn by the next operation.
    page->mark_broken(failure);
    auto guard = co_await state->page_lock.write();
    state->page = page;
    guard.unlock();
    co_return BrowserError::not_available("Failed to create page: " + failure);
  }

  {
    std::unique_lock lock(state->ax_mu);
    state->ax_node_cache.clear();
  }
  {
    std::unique_lock lock(state->url_mu);
    state->url_cache = "about:blank";
  }
  auto guard = co_await state->page_lock.write();
  state->page = page;
  guard.unlock();
  co_return page;
}

// Whether `close_browser` has taken the session's page: the program closed the session (no
// replacement leaves a session without a page).
asio::awaitable<bool> closed_by_the_program(std::shared_ptr<ChromiumSession::State> state) {
  auto guard = co_await state->page_lock.read();
  co_return state->page == nullptr;
}

}  // namespace

std::optional<pid_t> ChromiumSession::browser_pid() const noexcept {
  const pid_t pid = state_->browser_pid.load(std::memory_order_acquire);
  if (pid > 0) return pid;
  return browser_pid_;
}

std::optional<fs::path> ChromiumSession::owned_profile_dir() const { return state_->profile.path(); }

asio::awaitable<BrowserResult<std::shared_ptr<devtools::Page>>> ChromiumSession::ensure_page_open() {
  auto state = state_;
  auto guard = co_await state->page_lock.read();
  std::shared_ptr<devtools::Page> page = state->page;
  guard.unlock();
  if (!page) co_return BrowserError::not_available(std::string(kPageClosed));
  if (page->broken() || page->connection()->ended()) co_return co_await replace_page(state, std::move(page));
  co_return page;
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::navigate(std::string url) {
  auto state = state_;
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  if (auto scheme = refused_scheme(url, state->settings.allow_file_urls)) {
    co_return BrowserError::navigation_failed("URL scheme not allowed: " + base::utf8::excerpt(*scheme));
  }
  // A document that holds its page (a script that never yields, dialogs opened without end) keeps
  // a navigation that the browser has begun from committing: the page does not answer when the
  // load does not come, and is then replaced and the navigation made once more on the new one;
  // so is a navigation whose page's renderer went away under it (crashed or detached), whether
  // the browser tells of the crash first or first ends the navigation with an error. A
  // navigation the browser does not answer at all (a server that never answers, a document that
  // holds its page only as it is left) is not made again; nor is one whose new document
  // committed and then holds its page, nor one the browser refused on a page that answers.
  for (int attempt = 0;; ++attempt) {
    std::optional<std::string> failure;
    bool renderer_gone = false;
    std::string loader;
    json::Value reply;
    json::Value params = json::Value::object({{"url", url}});
    devtools::Members navigation_members{"errorText", "loaderId"};
    try {
      reply = co_await page.value()->execute("Page.navigate", std::move(params), std::move(navigation_members));
    } catch (const devtools::CommandError& e) {
      failure = e.what();
      renderer_gone = e.kind() == devtools::CommandError::Kind::closed && page.value()->broken() &&
                      !page.value()->connection()->ended();
    }
    if (failure && !renderer_gone) co_return BrowserError::navigation_failed(*failure);
    if (const auto* error_text = reply["errorText"].get_string()) {
      // The browser ends a navigation whose renderer dies under it ("net::ERR_ABORTED") and may
      // tell of the crash only after that answer. A page that answers a trivial question failed
      // the navigation itself; a page whose renderer is gone fails the question once the crash is
      // told (and one that leaves it unanswered is broken too).
      failure = *error_text;
      const bool answers = co_await page.value()->answers();
      renderer_gone = !answers && page.value()->broken() && !page.value()->connection()->ended();
      if (!renderer_gone) co_return BrowserError::navigation_failed(*failure);
    } else if (const auto* loader_id = reply["loaderId"].get_string()) {
      loader = *loader_id;
      try {
        co_await page.value()->wait_for_load(loader);
      } catch (const devtools::CommandError& e) {
        failure = e.what();
      }
    }
    if (!failure) break;
    const bool held_by_the_old_document =
        renderer_gone ||
        (page.value()->broken() && !page.value()->connection()->ended() && !page.value()->committed(loader));
    if (attempt > 0 || !held_by_the_old_document) co_return BrowserError::navigation_failed(*failure);
    page = co_await ensure_page_open();
    if (!page) co_return BrowserError::navigation_failed(*failure);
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
  auto page = co_await ensure_page_open();
  if (page) cache_url_of(*page.value());
}

void ChromiumSession::cache_url_of(const devtools::Page& page) {
  if (auto url = page.url()) {
    std::unique_lock lock(state_->url_mu);
    state_->url_cache = std::move(*url);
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
  co_return BrowserError::platform_internal("invalid type: expected a string, found " +
                                            base::utf8::excerpt(json::to_string(*value)));
}

asio::awaitable<BrowserResult<bool>> ChromiumSession::check_ready_state(std::shared_ptr<devtools::Page> page) {
  std::optional<std::string> failure;
  std::optional<json::Value> value;
  try {
    value = co_await page->evaluate("document.readyState");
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
  const auto deadline = deadline_after(timeout_ms);
  // Every check reads the page the wait begins on. A page that breaks under the wait (its renderer
  // killed while a form's answer is on its way, say) is not replaced by the next check: a new page
  // is blank, and a wait on it would only run out of time.
  std::shared_ptr<devtools::Page> page;  // none when the session was closed before the wait
  if (auto opened = co_await ensure_page_open()) {
    page = std::move(opened).value();
  } else if (condition.kind != WaitCondition::Kind::UrlChanged || !co_await closed_by_the_program(state_)) {
    co_return opened.error();
  }
  const bool reads_tree =
      condition.kind == WaitCondition::Kind::A11yContainsText || condition.kind == WaitCondition::Kind::ElementWithName;
  std::string start_url;
  if (condition.kind == WaitCondition::Kind::UrlChanged) {
    if (auto url = current_url()) start_url = url.value();
  }
  const std::string wanted = lower_case(condition.text);
  const std::optional<std::string> wanted_role =
      condition.role ? std::optional<std::string>(lower_case(*condition.role)) : std::nullopt;
  for (;;) {
    // A session the program closed under the wait (`close_browser` took its page) is no crash:
    // the wait goes on as it would have begun on the closed session. A url_changed look reads the
    // URL the session knew last, which a closed session still answers; a look that reads the page
    // fails as every operation on a closed page does, also when the close failed it under way.
    const bool closed = co_await closed_by_the_program(state_);
    if (closed) {
      if (condition.kind != WaitCondition::Kind::UrlChanged) co_return BrowserError::not_available(std::string(kPageClosed));
    } else if (page->broken() || page->connection()->ended()) {
      // As the check fails on a page whose commands fail.
      BrowserError gone = BrowserError::platform_internal(
          page->connection()->ended() ? std::string(devtools::kConnectionClosed) : page->broken_by());
      if (reads_tree) gone.kind = BrowserError::Kind::AccessibilityTreeFailed;
      co_return gone;
    }
    bool met = false;
    switch (condition.kind) {
      case WaitCondition::Kind::UrlChanged: {
        // The page may navigate by itself (a link, a script): the client's URL is read each time
        // the session is open.
        if (!closed) cache_url_of(*page);
        auto url = current_url();
        met = url && !url.value().empty() && url.value() != start_url;
        break;
      }
      case WaitCondition::Kind::PageLoaded: {
        auto loaded = co_await check_ready_state(page);
        if (!loaded && co_await closed_by_the_program(state_)) co_return BrowserError::not_available(std::string(kPageClosed));
        if (!loaded) co_return loaded.error();
        met = loaded.value();
        break;
      }
      case WaitCondition::Kind::A11yContainsText:
      case WaitCondition::Kind::ElementWithName: {
        auto tree = co_await accessibility_tree_of(page);
        if (!tree && co_await closed_by_the_program(state_)) co_return BrowserError::not_available(std::string(kPageClosed));
        if (!tree) co_return tree.error();
        const bool by_role = condition.kind == WaitCondition::Kind::ElementWithName && wanted_role.has_value();
        met = std::any_of(tree.value().begin(), tree.value().end(), [&](const AxNode& node) {
          if (!node.name || lower_case(*node.name).find(wanted) == std::string::npos) return false;
          return !by_role || lower_case(node.role) == *wanted_role;
        });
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
  // A replacement under way ends first; none starts after this.
  auto repairing = co_await state->repair_lock.lock();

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
  // Nothing starts the browser again now: its temporary directory goes with it (the profile
  // goes with the session).
  state->browser_tmp.remove();
}

}  // namespace kiv::browser
