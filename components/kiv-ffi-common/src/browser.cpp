#include "kiv/ffi_common/browser.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/fork.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/browser/perception.hpp"
#include "kiv/browser/recognition_client.hpp"
#include "kiv/browser/session_bundle.hpp"
#include "kiv/ffi_common/secrets.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::ffi_common {

namespace asio = boost::asio;
using browser::BrowseOp;
using browser::BrowserError;
using browser::BrowserResult;
using browser::BrowseSession;

namespace {

constexpr std::string_view kInvalidBundle = "session_ref value is not a valid SessionBundle: ";

// ---- bundles ----------------------------------------------------------------------------------

// The reader's message about a bundle without anything the value holds: the kind of an unexpected
// value but not the value, what was expected, and the position.
std::string bundle_reading_error(const json::Error& error) {
  // What the value held stays out: an unexpected value is named by its kind, a name read by
  // what it is (field or variant); the expectation comes from the record description.
  std::string out;
  switch (error.kind()) {
    case json::ErrorKind::invalid_type:
    case json::ErrorKind::invalid_value:
      out = fmt::format("invalid {}: {}", error.kind() == json::ErrorKind::invalid_type ? "type" : "value",
                        error.found());
      if (!error.expected().empty()) out += fmt::format(", expected {}", error.expected());
      break;
    case json::ErrorKind::unknown_field:
    case json::ErrorKind::unknown_variant:
      out = error.kind() == json::ErrorKind::unknown_field ? "unknown field" : "unknown variant";
      if (!error.expected().empty()) out += fmt::format(", expected {}", error.expected());
      break;
    default:
      out = error.message();
      break;
  }
  if (error.has_position()) out += fmt::format(" at line {} column {}", error.line(), error.column());
  return out;
}

}  // namespace

// ---- session bundles -------------------------------------------------------------------------

Result<std::vector<BrowseOp>> bundle_operations(std::string_view bundle_text) {
  // A bundle is one JSON object; the reader would also take a record's array form.
  if (const auto first = bundle_text.find_first_not_of(" \t\n\r"); first != std::string_view::npos &&
                                                                      bundle_text[first] == '[') {
    const std::string_view before = bundle_text.substr(0, first);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const auto line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? first + 1 : first - line_start;
    return runtime_error(
        fmt::format("invalid type: sequence, expected struct SessionBundle at line {} column {}", line, column));
  }
  browser::SessionBundle bundle;
  try {
    bundle = browser::read_session_bundle(bundle_text);
  } catch (const json::Error& e) {
    return runtime_error(bundle_reading_error(e));
  }
  for (std::size_t i = 0; i < bundle.cookies.size(); ++i) {
    if (bundle.cookies[i].domain.empty()) {
      // It would be set for whatever page the session happens to show.
      return runtime_error(fmt::format("cookie {} (cookies[{}]) has an empty domain",
                                       base::utf8::quoted_excerpt(bundle.cookies[i].name, '`'), i));
    }
  }
  std::vector<BrowseOp> ops;
  ops.reserve(bundle.local_storage.size() + 1);
  if (!bundle.cookies.empty()) ops.emplace_back(browser::SetCookiesOp{std::move(bundle.cookies)});
  for (auto& [origin, items] : bundle.local_storage) {
    ops.emplace_back(browser::SetLocalStorageOp{origin, std::move(items)});
  }
  return ops;
}

Result<std::vector<BrowseOp>> resolve_session_ref(Waiter& waiter, const std::optional<browser::SessionRef>& session_ref,
                                                  std::vector<BrowseOp> ops) {
  if (!session_ref) return ops;
  const std::optional<std::string_view> service =
      session_ref->service ? std::optional<std::string_view>(*session_ref->service) : std::nullopt;
  BridgeResult secret = read_secret_value(waiter, service, session_ref->key);
  if (!secret) return runtime_error("session_ref: " + secret.error().message);
  auto leading = bundle_operations(secret.value());
  if (!leading) return runtime_error(std::string(kInvalidBundle) + leading.error().message);
  std::vector<BrowseOp> out = std::move(leading).value();
  out.reserve(out.size() + ops.size());
  std::move(ops.begin(), ops.end(), std::back_inserter(out));
  return out;
}

// ---- slot and bodies -------------------------------------------------------------------------

namespace {

// The sessions `launch_browser_session` made, for `close_live_browsers`.
struct LiveSessions {
  std::mutex mutex;
  std::vector<std::weak_ptr<browser::ChromiumSession>> sessions;
};

// Used by exit hooks: never destroyed. One per process: a child of fork() never closes (nor
// lists) its parent's browsers.
base::PerProcess<LiveSessions>& live_slot() {
  static constinit base::PerProcess<LiveSessions> live;
  return live;
}

LiveSessions& live_sessions() {
  return live_slot().get([] { return LiveSessions{}; });
}

asio::awaitable<BrowserResult<std::shared_ptr<BrowseSession>>> acquire_in(BrowserSlot& slot,
                                                                          browser::LaunchRequest request,
                                                                          SessionLauncher launch) {
  co_return co_await slot.acquire(std::move(request), std::move(launch));
}

asio::awaitable<std::string> run_in(std::shared_ptr<BrowseSession> session, std::vector<BrowseOp> ops,
                                    std::shared_ptr<const browser::TextRecognizer> recognizer) {
  co_return co_await browser::run_browse_script(std::move(session), std::move(ops), std::move(recognizer));
}

asio::awaitable<void> shut_down(BrowserSlot& slot) {
  std::shared_ptr<BrowseSession> session = co_await slot.take();
  if (!session || session->mark_closed()) co_return;
  co_await session->close_browser();
}

}  // namespace

asio::awaitable<BrowserResult<std::shared_ptr<BrowseSession>>> launch_browser_session(browser::LaunchRequest request) {
  auto launched = co_await browser::ChromiumSession::launch(std::move(request));
  if (!launched) co_return launched.error();
  std::shared_ptr<browser::ChromiumSession> session = std::move(launched).value();
  {
    LiveSessions& live = live_sessions();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.sessions, [](const auto& weak) { return weak.expired(); });
    live.sessions.push_back(session);
  }
  co_return std::shared_ptr<BrowseSession>(std::move(session));
}

bool any_live_browser() {
  LiveSessions* live = live_slot().find();
  if (live == nullptr) return false;
  std::lock_guard lock(live->mutex);
  return std::any_of(live->sessions.begin(), live->sessions.end(), [](const auto& weak) { return !weak.expired(); });
}

asio::awaitable<void> close_live_browsers() {
  std::vector<std::shared_ptr<browser::ChromiumSession>> alive;
  {
    LiveSessions& live = live_sessions();
    std::lock_guard lock(live.mutex);
    for (const auto& weak : live.sessions) {
      if (auto session = weak.lock()) alive.push_back(std::move(session));
    }
    live.sessions.clear();
  }
  for (const auto& session : alive) {
    if (!session->mark_closed()) co_await session->close_browser();
    if (auto profile = session->owned_profile_dir()) {
      std::error_code ignored;
      std::filesystem::remove_all(*profile, ignored);
    }
  }
}

asio::awaitable<BrowserResult<std::shared_ptr<BrowseSession>>> BrowserSlot::acquire(browser::LaunchRequest request,
                                                                                   SessionLauncher launch) {
  auto guard = co_await lock_.lock();
  if (session_) co_return session_;
  auto launched = co_await launch(std::move(request));
  if (!launched) co_return launched.error();
  session_ = launched.value();
  co_return launched;
}

asio::awaitable<std::shared_ptr<BrowseSession>> BrowserSlot::take() {
  auto guard = co_await lock_.lock();
  std::shared_ptr<BrowseSession> session = std::move(session_);
  session_.reset();
  co_return session;
}

asio::awaitable<std::shared_ptr<BrowseSession>> BrowserSlot::current() {
  auto guard = co_await lock_.lock();
  std::shared_ptr<BrowseSession> session = session_;
  co_return session;
}

BridgeResult browser_run_json(Waiter& waiter, BrowserSlot& slot, std::string_view script_json,
                              browser::LaunchRequest request) {
  static const base::NoDestroy<std::shared_ptr<const browser::TextRecognizer>> recognizer(
      browser::make_text_recognizer());
  return browser_run_json(waiter, slot, script_json, std::move(request), launch_browser_session, *recognizer);
}

BridgeResult browser_run_json(Waiter& waiter, BrowserSlot& slot, std::string_view script_json,
                              browser::LaunchRequest request, SessionLauncher launch,
                              std::shared_ptr<const browser::TextRecognizer> recognizer) {
  auto acquired = block_on(waiter, acquire_in(slot, std::move(request), std::move(launch)));
  if (!acquired) return runtime_error("launch chrome: " + acquired.error().text());
  std::shared_ptr<BrowseSession> session = std::move(acquired).value();

  std::optional<browser::BrowseScript> script;
  std::string refused;
  waiter.unlocked([&] {
    try {
      script = browser::parse_browse_script(script_json);
    } catch (const json::Error& e) {
      refused = e.what();
    }
  });
  if (!script) return runtime_error("parse script: " + refused);

  auto ops = resolve_session_ref(waiter, script->session_ref, std::move(script->operations));
  if (!ops) return std::move(ops).error();
  return block_on(waiter, run_in(std::move(session), std::move(ops).value(), std::move(recognizer)));
}

void browser_close(Waiter& waiter, BrowserSlot& slot) { waiter.block_on(shut_down(slot)); }

}  // namespace kiv::ffi_common
