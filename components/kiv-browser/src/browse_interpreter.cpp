// The browse-script interpreter: one coroutine per operation kind over a `BrowseSession`.
#include "kiv/browser/browse_interpreter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <utility>

#include "kiv/base/utf8.hpp"
#include "kiv/browser/key_modifier.hpp"
#include "kiv/browser/perception.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::browser {

namespace asio = boost::asio;
using json::Value;

namespace {

constexpr std::string_view kPageLoaded = "page_loaded";
constexpr std::string_view kUrlChanged = "url_changed";
constexpr std::string_view kElementWithName = "element_with_name:";
constexpr std::string_view kA11yContainsText = "a11y_contains_text:";

BrowseStep succeeded(std::string_view op, Value data) { return {std::string(op), std::move(data), {}}; }
BrowseStep failed(std::string_view op, std::string error) { return {std::string(op), std::nullopt, std::move(error)}; }

TextPairs pairs_of(const std::map<std::string, std::string>& map) {
  return TextPairs(map.begin(), map.end());
}

// ---- operations ------------------------------------------------------------------------------

asio::awaitable<BrowseStep> navigate(std::shared_ptr<BrowseSession> session, NavigateOp op) {
  std::string url = op.url;
  auto done = co_await session->navigate(std::move(url));
  if (!done) co_return failed("navigate", done.error().text());
  co_return succeeded("navigate", Value::object({{"url", std::move(op.url)}}));
}

asio::awaitable<BrowseStep> observe(std::shared_ptr<BrowseSession> session, ObserveOp op,
                                    std::shared_ptr<const TextRecognizer> recognizer) {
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
  const Viewport viewport{session->window_width(), session->window_height(), 1.0};
  const std::span<const std::uint8_t> image(screenshot);
  const std::vector<AxNode>& nodes = tree.value();
  std::string page_url = url.value();
  auto perceived = co_await perceive_page(1.0, image, nodes, std::move(page_url), viewport, recognizer);
  if (!perceived) co_return failed("observe", perceived.error().text());
  auto snapshot = std::make_shared<const PerceptionSnapshot>(std::move(perceived).value());
  std::string summary = render_perception_text(*snapshot);
  const auto interactive = std::count_if(snapshot->elements.begin(), snapshot->elements.end(),
                                         [](const PerceivedElement& e) { return e.role.is_interactive(); });
  co_await session->replace_last_perception(snapshot);
  co_return succeeded("observe", Value::object({{"element_count", static_cast<std::uint64_t>(interactive)},
                                                {"summary", std::move(summary)},
                                                {"title", std::move(title_text)},
                                                {"url", std::move(url).value()}}));
}

asio::awaitable<BrowseStep> click(std::shared_ptr<BrowseSession> session, ClickOp op) {
  std::string resolved = co_await resolve_element_id(*session, op.element_id);
  std::string target = resolved;
  auto done = co_await session->click_element(std::move(target));
  if (!done) co_return failed("click", done.error().text());
  co_return succeeded("click", Value::object({{"element_id", std::move(op.element_id)}, {"resolved_to", resolved}}));
}

asio::awaitable<BrowseStep> type(std::shared_ptr<BrowseSession> session, TypeOp op) {
  std::string resolved = co_await resolve_element_id(*session, op.element_id);
  std::string target = resolved;
  auto done = co_await session->type_into_element(std::move(target), std::move(op.text));
  if (!done) co_return failed("type", done.error().text());
  co_return succeeded("type", Value::object({{"element_id", std::move(op.element_id)}, {"resolved_to", resolved}}));
}

asio::awaitable<BrowseStep> scroll(std::shared_ptr<BrowseSession> session, ScrollOp op) {
  auto done = co_await session->scroll_by(op.delta_y);
  if (!done) co_return failed("scroll", done.error().text());
  co_return succeeded("scroll", Value::object({{"delta_y", static_cast<std::int64_t>(op.delta_y)}}));
}

asio::awaitable<BrowseStep> keypress(std::shared_ptr<BrowseSession> session, KeypressOp op) {
  std::vector<KeyModifier> kinds = key_modifiers(op.modifiers);
  std::string key = op.key;
  auto done = co_await session->press_key(std::move(key), std::move(kinds));
  if (!done) co_return failed("keypress", done.error().text());
  json::Array names(op.modifiers.begin(), op.modifiers.end());
  co_return succeeded("keypress", Value::object({{"key", std::move(op.key)}, {"modifiers", Value(std::move(names))}}));
}

asio::awaitable<BrowseStep> wait(std::shared_ptr<BrowseSession> session, WaitOp op) {
  auto condition = parse_wait_condition(op.condition);
  if (!condition) co_return failed("wait", "unknown wait condition: " + base::utf8::excerpt(op.condition));
  auto held = co_await session->wait_for(std::move(*condition), op.timeout_ms);
  if (!held) co_return failed("wait", held.error().text());
  co_return succeeded("wait", Value::object({{"condition", std::move(op.condition)}, {"success", held.value()}}));
}

asio::awaitable<BrowseStep> set_cookies(std::shared_ptr<BrowseSession> session, SetCookiesOp op) {
  const auto count = static_cast<std::uint64_t>(op.cookies.size());
  auto done = co_await session->set_cookies(std::move(op.cookies));
  if (!done) co_return failed("set_cookies", done.error().text());
  co_return succeeded("set_cookies", Value::object({{"cookies_set", count}}));
}

asio::awaitable<BrowseStep> set_extra_headers(std::shared_ptr<BrowseSession> session, SetExtraHeadersOp op) {
  const auto count = static_cast<std::uint64_t>(op.headers.size());
  auto done = co_await session->set_extra_headers(pairs_of(op.headers));
  if (!done) co_return failed("set_extra_headers", done.error().text());
  co_return succeeded("set_extra_headers", Value::object({{"headers_set", count}}));
}

asio::awaitable<BrowseStep> set_local_storage(std::shared_ptr<BrowseSession> session, SetLocalStorageOp op) {
  const auto count = static_cast<std::uint64_t>(op.items.size());
  std::string origin = op.origin;
  auto done = co_await session->set_local_storage(std::move(origin), pairs_of(op.items));
  if (!done) co_return failed("set_local_storage", done.error().text());
  co_return succeeded("set_local_storage",
                      Value::object({{"items_set", count}, {"origin", std::move(op.origin)}}));
}

}  // namespace

// ---- interpreter ---------------------------------------------------------------------------

std::optional<WaitCondition> parse_wait_condition(std::string_view text) {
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
  std::shared_ptr<const PerceptionSnapshot> snapshot = co_await session.last_perception();
  if (snapshot) {
    const PerceivedElement* element = find_element_by_id(*snapshot, element_id);
    if (element != nullptr && !element->node_id.empty()) co_return element->node_id;
  }
  co_return element_id;
}

asio::awaitable<BrowseStep> run_browse_op(std::shared_ptr<BrowseSession> session, BrowseOp op,
                                          std::shared_ptr<const TextRecognizer> recognizer) {
  switch (op.index()) {
    case 0: co_return co_await navigate(std::move(session), std::get<NavigateOp>(std::move(op)));
    case 1:
      co_return co_await observe(std::move(session), std::get<ObserveOp>(std::move(op)), std::move(recognizer));
    case 2: co_return co_await click(std::move(session), std::get<ClickOp>(std::move(op)));
    case 3: co_return co_await type(std::move(session), std::get<TypeOp>(std::move(op)));
    case 4: co_return co_await scroll(std::move(session), std::get<ScrollOp>(std::move(op)));
    case 5: co_return co_await keypress(std::move(session), std::get<KeypressOp>(std::move(op)));
    case 6: co_return co_await wait(std::move(session), std::get<WaitOp>(std::move(op)));
    case 7: co_return co_await set_cookies(std::move(session), std::get<SetCookiesOp>(std::move(op)));
    case 8:
      co_return co_await set_extra_headers(std::move(session), std::get<SetExtraHeadersOp>(std::move(op)));
    default:
      co_return co_await set_local_storage(std::move(session), std::get<SetLocalStorageOp>(std::move(op)));
  }
}

asio::awaitable<std::string> run_browse_script(std::shared_ptr<BrowseSession> session, std::vector<BrowseOp> ops,
                                               std::shared_ptr<const TextRecognizer> recognizer) {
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

}  // namespace kiv::browser
