#include "kiv/ffi_common/browser.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/no_destroy.hpp"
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
using json::Value;

namespace {

constexpr std::string_view kPageLoaded = "page_loaded";
constexpr std::string_view kUrlChanged = "url_changed";
constexpr std::string_view kElementWithName = "element_with_name:";
constexpr std::string_view kA11yContainsText = "a11y_contains_text:";
constexpr std::string_view kInvalidBundle = "session_ref value is not a valid SessionBundle: ";

BrowseStep succeeded(std::string_view op, Value data) { return {std::string(op), std::move(data), {}}; }
BrowseStep failed(std::string_view op, std::string error) { return {std::string(op), std::nullopt, std::move(error)}; }

browser::TextPairs pairs_of(const std::map<std::string, std::string>& map) {
  return browser::TextPairs(map.begin(), map.end());
}

// ---- operations ------------------------------------------------------------------------------

asio::awaitable<BrowseStep> navigate(std::shared_ptr<BrowseSession> session, browser::NavigateOp op) {
  std::string url = op.url;
  auto done = co_await session->navigate(std::move(url));
  if (!done) co_return failed("navigate", done.error().text());
  co_return succeeded("navigate", Value::object({{"url", std::move(op.url)}}));
}

asio::awaitable<BrowseStep> observe(std::shared_ptr<BrowseSession> session, browser::ObserveOp op,
                                    std::shared_ptr<const browser::TextRecognizer> recognizer) {
  auto tree = co_await session->get_accessibility_tree();
  if (!tree) co_return failed("observe", tree.error().text());
  auto url = session->current_url();
  if (!url) co_return failed("observe", url.error().text());
  auto title = co_await session->page_title();
  std::string title_text = title ? title.value() : std::string();
  std::vector<std::uint8_t> screenshot;
  if (op.ocr) {
    auto shot = co_await session->capture_screenshot();
    if (!shot) co_return failed("observe", shot.error().text());
    screenshot = std::move(shot).value();
  }
  const browser::Viewport viewport{session->window_width(), session->window_height(), 1.0};
  const std::span<const std::uint8_t> image(screenshot);
  const std::vector<browser::AxNode>& nodes = tree.value();
  std::string page_url = url.value();
  auto perceived = co_await browser::perceive_page(1.0, image, nodes, std::move(page_url), viewport, recognizer);
  if (!perceived) co_return failed("observe", perceived.error().text());
  auto snapshot = std::make_shared<const browser::PerceptionSnapshot>(std::move(perceived).value());
  std::string summary = browser::render_perception_text(*snapshot);
  const auto interactive = std::count_if(snapshot->elements.begin(), snapshot->elements.end(),
                                         [](const browser::PerceivedElement& e) { return e.role.is_interactive(); });
  co_await session->replace_last_perception(snapshot);
  co_return succeeded("observe", Value::object({{"element_count", static_cast<std::uint64_t>(interactive)},
                                                {"summary", std::move(summary)},
                                                {"title", std::move(title_text)},
                                                {"url", std::move(url).value()}}));
}

asio::awaitable<BrowseStep> click(std::shared_ptr<BrowseSession> session, browser::ClickOp op) {
  std::string resolved = co_await resolve_element_id(*session, op.element_id);
  std::string target = resolved;
  auto done = co_await session->click_element(std::move(target));
  if (!done) co_return failed("click", done.error().text());
  co_return succeeded("click", Value::object({{"element_id", std::move(op.element_id)}, {"resolved_to", resolved}}));
}

asio::awaitable<BrowseStep> type(std::shared_ptr<BrowseSession> session, browser::TypeOp op) {
  std::string resolved = co_await resolve_element_id(*session, op.element_id);
  std::string target = resolved;
  auto done = co_await session->type_into_element(std::move(target), std::move(op.text));
  if (!done) co_return failed("type", done.error().text());
  co_return succeeded("type", Value::object({{"element_id", std::move(op.element_id)}, {"resolved_to", resolved}}));
}

asio::awaitable<BrowseStep> scroll(std::shared_ptr<BrowseSession> session, browser::ScrollOp op) {
  auto done = co_await session->scroll_by(op.delta_y);
  if (!done) co_return failed("scroll", done.error().text());
  co_return succeeded("scroll", Value::object({{"delta_y", static_cast<std::int64_t>(op.delta_y)}}));
}

asio::awaitable<BrowseStep> keypress(std::shared_ptr<BrowseSession> session, browser::KeypressOp op) {
  std::vector<browser::KeyModifier> kinds = browser::key_modifiers(op.modifiers);
  std::string key = op.key;
  auto done = co_await session->press_key(std::move(key), std::move(kinds));
  if (!done) co_return failed("keypress", done.error().text());
  json::Array names(op.modifiers.begin(), op.modifiers.end());
  co_return succeeded("keypress", Value::object({{"key", std::move(op.key)}, {"modifiers", Value(std::move(names))}}));
}

asio::awaitable<BrowseStep> wait(std::shared_ptr<BrowseSession> session, browser::WaitOp op) {
  auto condition = parse_wait_condition(op.condition);
  if (!condition) co_return failed("wait", "unknown wait condition: " + op.condition);
  auto held = co_await session->wait_for(std::move(*condition), op.timeout_ms);
  if (!held) co_return failed("wait", held.error().text());
  co_return succeeded("wait", Value::object({{"condition", std::move(op.condition)}, {"success", held.value()}}));
}

asio::awaitable<BrowseStep> set_cookies(std::shared_ptr<BrowseSession> session, browser::SetCookiesOp op) {
  const auto count = static_cast<std::uint64_t>(op.cookies.size());
  auto done = co_await session->set_cookies(std::move(op.cookies));
  if (!done) co_return failed("set_cookies", done.error().text());
  co_return succeeded("set_cookies", Value::object({{"cookies_set", count}}));
}

asio::awaitable<BrowseStep> set_extra_headers(std::shared_ptr<BrowseSession> session, browser::SetExtraHeadersOp op) {
  const auto count = static_cast<std::uint64_t>(op.headers.size());
  auto done = co_await session->set_extra_headers(pairs_of(op.headers));
  if (!done) co_return failed("set_extra_headers", done.error().text());
  co_return succeeded("set_extra_headers", Value::object({{"headers_set", count}}));
}

asio::awaitable<BrowseStep> set_local_storage(std::shared_ptr<BrowseSession> session, browser::SetLocalStorageOp op) {
  const auto count = static_cast<std::uint64_t>(op.items.size());
  std::string origin = op.origin;
  auto done = co_await session->set_local_storage(std::move(origin), pairs_of(op.items));
  if (!done) co_return failed("set_local_storage", done.error().text());
  co_return succeeded("set_local_storage",
                      Value::object({{"items_set", count}, {"origin", std::move(op.origin)}}));
}

// ---- bundles ----------------------------------------------------------------------------------

// The reader's message about a bundle without anything the value holds: the kind of an unexpected
// value but not the value, what was expected, and the position.
std::string bundle_reading_error(const json::Error& error) {
  const std::string& message = error.message();
  constexpr std::string_view kExpected = ", expected ";
  std::string out;
  // Messages that quote the input ("invalid type: string \"...\", expected ...", "unknown variant
  // `...`") keep their head up to the quote; the expectation after the last ", expected " comes
  // from the record description, never from the input.
  const auto quote = message.find_first_of("`\"");
  const bool names_a_field = message.starts_with("missing field `") || message.starts_with("duplicate field `");
  if (quote == std::string::npos || names_a_field) {
    out = message;
  } else {
    std::string_view head(message.data(), quote);
    while (!head.empty() && (head.back() == ' ' || head.back() == ',')) head.remove_suffix(1);
    out = std::string(head);
    if (const auto at = message.rfind(kExpected); at != std::string::npos && at > quote) {
      out += message.substr(at);
    }
  }
  if (error.has_position()) out += fmt::format(" at line {} column {}", error.line(), error.column());
  return out;
}

}  // namespace

// ---- interpreter ---------------------------------------------------------------------------

std::optional<browser::WaitCondition> parse_wait_condition(std::string_view text) {
  using browser::WaitCondition;
  if (text == kPageLoaded) return WaitCondition{WaitCondition::Kind::PageLoaded, {}, {}};
  if (text == kUrlChanged) return WaitCondition{WaitCondition::Kind::UrlChanged, {}, {}};
  if (text.starts_with(kElementWithName)) {
    return WaitCondition::element_with_name(std::string(text.substr(kElementWithName.size())));
  }
  if (text.starts_with(kA11yContainsText)) {
    return WaitCondition::a11y_contains_text(std::string(text.substr(kA11yContainsText.size())));
  }
  return std::nullopt;
}

asio::awaitable<std::string> resolve_element_id(BrowseSession& session, std::string element_id) {
  std::shared_ptr<const browser::PerceptionSnapshot> snapshot = co_await session.last_perception();
  if (snapshot) {
    const browser::PerceivedElement* element = browser::find_element_by_id(*snapshot, element_id);
    if (element != nullptr && !element->node_id.empty()) co_return element->node_id;
  }
  co_return element_id;
}

asio::awaitable<BrowseStep> run_browse_op(std::shared_ptr<BrowseSession> session, BrowseOp op,
                                          std::shared_ptr<const browser::TextRecognizer> recognizer) {
  switch (op.index()) {
    case 0: co_return co_await navigate(std::move(session), std::get<browser::NavigateOp>(std::move(op)));
    case 1:
      co_return co_await observe(std::move(session), std::get<browser::ObserveOp>(std::move(op)), std::move(recognizer));
    case 2: co_return co_await click(std::move(session), std::get<browser::ClickOp>(std::move(op)));
    case 3: co_return co_await type(std::move(session), std::get<browser::TypeOp>(std::move(op)));
    case 4: co_return co_await scroll(std::move(session), std::get<browser::ScrollOp>(std::move(op)));
    case 5: co_return co_await keypress(std::move(session), std::get<browser::KeypressOp>(std::move(op)));
    case 6: co_return co_await wait(std::move(session), std::get<browser::WaitOp>(std::move(op)));
    case 7: co_return co_await set_cookies(std::move(session), std::get<browser::SetCookiesOp>(std::move(op)));
    case 8:
      co_return co_await set_extra_headers(std::move(session), std::get<browser::SetExtraHeadersOp>(std::move(op)));
    default:
      co_return co_await set_local_storage(std::move(session), std::get<browser::SetLocalStorageOp>(std::move(op)));
  }
}

asio::awaitable<std::string> run_browse_script(std::shared_ptr<BrowseSession> session, std::vector<BrowseOp> ops,
                                               std::shared_ptr<const browser::TextRecognizer> recognizer) {
  json::Array steps;
  steps.reserve(ops.size());
  for (BrowseOp& op : ops) {
    const auto started = std::chrono::steady_clock::now();
    auto shared = session;
    auto reader = recognizer;
    BrowseStep step = co_await run_browse_op(std::move(shared), std::move(op), std::move(reader));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const bool ok = step.data.has_value();
    steps.push_back(Value::object({{"data", ok ? std::move(*step.data) : Value()},
                                   {"duration_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0))},
                                   {"error", ok ? Value() : Value(std::move(step.error))},
                                   {"op", std::move(step.op)},
                                   {"status", ok ? "ok" : "error"}}));
    if (!ok) break;
  }
  co_return json::write(Value::object({{"steps", Value(std::move(steps))}}));
}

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
      return runtime_error(fmt::format("cookie `{}` (cookies[{}]) has an empty domain", bundle.cookies[i].name, i));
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

LiveSessions& live_sessions() {
  static auto* live = new LiveSessions();  // used by exit hooks: never destroyed
  return *live;
}

asio::awaitable<BrowserResult<std::shared_ptr<BrowseSession>>> acquire_in(BrowserSlot& slot,
                                                                          browser::LaunchRequest request,
                                                                          SessionLauncher launch) {
  co_return co_await slot.acquire(std::move(request), std::move(launch));
}

asio::awaitable<std::string> run_in(std::shared_ptr<BrowseSession> session, std::vector<BrowseOp> ops,
                                    std::shared_ptr<const browser::TextRecognizer> recognizer) {
  co_return co_await run_browse_script(std::move(session), std::move(ops), std::move(recognizer));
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
