// The page's browsing state and pictures of it: cookies, extra request headers, local storage and
// screenshots.
#include <fmt/format.h>

#include "chromium/devtools.hpp"
#include "chromium/session_state.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/json/value.hpp"

namespace kiv::browser {

namespace asio = boost::asio;

namespace {

// The DevTools cookie of a record, without `url`; `sameSite` is never sent.
json::Value devtools_cookie(const CookieParam& cookie) {
  json::Value out = json::Value::object(
      {{"name", cookie.name}, {"value", cookie.value}, {"domain", cookie.domain}, {"path", cookie.path}});
  // The two flags are sent only when true; a false one is left out of the object altogether.
  if (cookie.secure) out.set("secure", true);
  if (cookie.http_only) out.set("httpOnly", true);
  return out;
}

BrowserError cookie_failed(std::string_view text) {
  return BrowserError::platform_internal(fmt::format("set_cookie failed: {}", text));
}

// `text` as a JavaScript string literal (its JSON form).
std::optional<std::string> string_literal(std::string_view text) {
  // Checked before quoting, so bad bytes give no literal at all and the caller can say whether the
  // key or the value was at fault.
  if (!base::utf8::is_valid(text)) return std::nullopt;
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Shared by the check before the first write and by the guard inside each write, so both refusals
// read the same.
BrowserError wrong_origin(std::string_view origin, std::string_view current) {
  return BrowserError::platform_internal(fmt::format(
      "set_local_storage: page must be at origin {} first (currently {}). Add a `navigate` op before "
      "set_local_storage, or call set_local_storage before any navigate (pre-page state).",
      base::utf8::quoted_excerpt(origin), base::utf8::quoted_excerpt(current)));
}

}  // namespace

std::optional<std::string> page_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto host_start = scheme_end + 3;
  const auto slash = url.find('/', host_start);
  return std::string(url.substr(0, slash == std::string_view::npos ? url.size() : slash));
}

// Handles the records one after another and stops at the first failure, so the cookies set before
// it stay in the browser.
asio::awaitable<BrowserResult<Done>> ChromiumSession::set_cookies(std::vector<CookieParam> cookies) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  for (const CookieParam& record : cookies) {
    json::Value cookie = devtools_cookie(record);
    // Read again for each record, because the page can move to another URL while the commands of
    // the previous record are awaited.
    const std::optional<std::string> url = page.value()->url();
    if (!url) co_return cookie_failed("Page url not found");
    if (url->size() > 4 && url->starts_with("data:")) co_return cookie_failed("Data URL page can not have cookie");
    if (*url == "about:blank") co_return cookie_failed("Blank page can not have cookie");
    // Covers https too. For other schemes no `url` member is sent, and the cookie is placed by its
    // domain and path alone.
    if (url->starts_with("http")) cookie.set("url", *url);

    // Built before `cookie` is moved into the parameters below. It carries the same name, domain,
    // path and URL as the new cookie, so the delete is aimed at the one about to be set.
    json::Value removal = json::Value::object({{"name", cookie["name"]}, {"domain", cookie["domain"]}, {"path", cookie["path"]}});
    if (const json::Value* u = cookie.find("url")) removal.set("url", *u);
    auto removed = co_await page_command(page.value(), "Network.deleteCookies", std::move(removal),
                                         BrowserError::Kind::PlatformInternal, "set_cookie failed: ");
    if (!removed) co_return removed.error();
    json::Value params = json::Value::object({{"cookies", json::Value::array({std::move(cookie)})}});
    auto set = co_await page_command(page.value(), "Network.setCookies", std::move(params),
                                     BrowserError::Kind::PlatformInternal, "set_cookie failed: ");
    if (!set) co_return set.error();
  }
  co_return Done{};
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::set_extra_headers(TextPairs headers) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  auto enabled = co_await page_command(page.value(), "Network.enable", json::Value::object(),
                                       BrowserError::Kind::PlatformInternal, "network enable failed: ");
  if (!enabled) co_return enabled.error();
  // Object members are kept in ascending byte order of their keys; a later pair replaces.
  json::Value set = json::Value::object();
  for (auto& [name, value] : headers) set.set(std::move(name), std::move(value));
  // Copied now because `set` is moved into the command, while the session needs its own copy once
  // the command has succeeded.
  json::Value kept = set;
  json::Value params = json::Value::object({{"headers", std::move(set)}});
  auto sent = co_await page_command(page.value(), "Network.setExtraHTTPHeaders", std::move(params),
                                    BrowserError::Kind::PlatformInternal, "set_extra_headers failed: ");
  if (!sent) co_return sent.error();
  {
    // A page that replaces this one sends them too.
    std::lock_guard lock(state_->headers_mu);
    // Stored only after the browser took the headers, so a refused set is never replayed by
    // `replace_page`, which reads this under the same mutex. The new set replaces the earlier one
    // whole; an empty list is stored as an empty object.
    state_->extra_headers = std::move(kept);
  }
  co_return Done{};
}

asio::awaitable<BrowserResult<Done>> ChromiumSession::set_local_storage(std::string origin, TextPairs items) {
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();

  // The page is asked where it is now, not the URL cache: a click or a script may have moved it
  // to another site since the cache was written.
  std::optional<std::string> failure;
  std::optional<json::Value> href;
  try {
    href = co_await page.value()->evaluate("location.href");
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  if (failure) co_return BrowserError::platform_internal("set_local_storage: cannot read the page URL: " + *failure);
  const std::string* current = href ? href->get_string() : nullptr;
  if (current == nullptr) {
    co_return BrowserError::platform_internal("set_local_storage: cannot read the page URL: " +
                                              (href ? json::to_string(*href) : std::string("no value")));
  }
  const std::string url = *current;
  // An empty or about: URL has no origin to compare, so it passes here and the write itself shows
  // whether the page has storage.
  if (!url.empty() && !url.starts_with("about:")) {
    const auto at = page_origin(url);
    const auto wanted = page_origin(origin);
    if (!at || !wanted || *at != *wanted) co_return wrong_origin(origin, url);
  }

  // Each write happens only while the page still shows the URL checked above; otherwise the
  // page answers with where it is now and nothing is written.
  std::string guard;
  // Quoted as JSON so that quotes or backslashes in the URL cannot end the literal inside the
  // script. The full URL is compared, so a move within the same origin also stops the writes.
  json::append_quoted(guard, url);
  // Items written before a failure stay in the page's storage; nothing is rolled back.
  for (const auto& [key, value] : items) {
    const auto key_literal = string_literal(key);
    if (!key_literal) co_return BrowserError::platform_internal("encode key: the text is not valid UTF-8");
    const auto value_literal = string_literal(value);
    if (!value_literal) co_return BrowserError::platform_internal("encode value: the text is not valid UTF-8");
    // Test and write are one expression, so the page cannot navigate between them. `setItem`
    // returns undefined, which arrives as no value; a value therefore means that the guard failed
    // and holds the page's present URL.
    std::string expression = fmt::format("location.href === {} ? localStorage.setItem({}, {}) : location.href", guard,
                                         *key_literal, *value_literal);
    std::optional<json::Value> moved;
    try {
      moved = co_await page.value()->evaluate(std::move(expression));
    } catch (const devtools::CommandError& e) {
      failure = e.what();
    }
    if (failure) co_return BrowserError::platform_internal("localStorage.setItem failed: " + *failure);
    if (moved) {
      const std::string* now = moved->get_string();
      co_return wrong_origin(origin, now != nullptr ? *now : json::to_string(*moved));
    }
  }
  co_return Done{};
}

asio::awaitable<BrowserResult<std::vector<std::uint8_t>>> ChromiumSession::capture_screenshot() {
  auto state = state_;
  auto page = co_await ensure_page_open();
  if (!page) co_return page.error();
  std::optional<std::string> failure;
  json::Value activate = json::Value::object({{"targetId", page.value()->target_id()}});
  try {
    // Sent on the connection with an empty session id, as it addresses the browser about a target;
    // the page is brought to the front before its picture is taken.
    co_await page.value()->connection()->send("Target.activateTarget", std::move(activate), {},
                                              state->settings.command_timeout);
  } catch (const devtools::CommandError& e) {
    failure = e.what();
  }
  if (failure) co_return BrowserError{BrowserError::Kind::ScreenshotFailed, *failure};
  json::Value params = json::Value::object({{"format", "png"}});
  devtools::Members image_members{"data"};
  auto reply = co_await page_command(page.value(), "Page.captureScreenshot", std::move(params),
                                     BrowserError::Kind::ScreenshotFailed, {}, std::move(image_members));
  if (!reply) co_return reply.error();
  const std::string* data = reply.value()["data"].get_string();
  std::string bytes;
  std::string problem;
  // `problem` stays empty only when the image was decoded. The prefix added after a failed decode
  // keeps it non-empty whatever the decoder wrote there.
  if (data == nullptr) {
    problem = "no image data";
  } else if (!json::try_base64_decode(*data, bytes, &problem)) {
    problem = "image data: " + problem;
  }
  if (!problem.empty()) co_return BrowserError{BrowserError::Kind::ScreenshotFailed, "Malformed reply: " + problem};
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace kiv::browser
