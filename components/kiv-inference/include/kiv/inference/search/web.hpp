// The web view of the inference service: `web_search` (the signed-in account's hosted search,
// Tavily, or a keyless HTML search page, chosen once per search) and `fetch_page` (one URL:
// status, content type, title and readable text), plus the pure functions that read what comes
// back: HTML sniffing, page title and text, search result pages and the two JSON answers.
//
// Search answers are read up to `max_response_bytes`. Page fetches follow only http and https,
// read at most `fetch_max_body_bytes`, and refuse to
// connect to loopback, link-local, private and unspecified addresses, checked on the address
// connected to at every redirect hop; `fetch_allowed_hosts` opens named "host:port" pairs.
// Credentials (the account token, the Tavily key) never go over plain http to a host that is
// not a loopback address.
//
// The pure functions never fail; the network functions run on the services' web client and may be
// called concurrently from any number of tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/records/search_records.hpp"
#include "kiv/inference/remote/accounts.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

class WebSearchError {
 public:
  enum class Kind : std::uint8_t { http, parse };
  static WebSearchError http(std::string message) { return WebSearchError(Kind::http, std::move(message)); }
  static WebSearchError parse(std::string message) { return WebSearchError(Kind::parse, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "web search HTTP error: {}" or "web search parse error: {}".
  std::string display() const;
  bool operator==(const WebSearchError&) const = default;

 private:
  WebSearchError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A value of T or the WebSearchError that kept it from being made.
template <class T>
using WebResult = base::Expected<T, WebSearchError>;

struct WebSettings {
  std::string tavily_base = "https://api.tavily.com";
  std::string search_page_base = "https://html.duckduckgo.com";
  // The maker's web site, named in the User-Agent.
  std::string site_url = "https://github.com/kiv-runtime/kiv";
  std::uint64_t fetch_max_body_bytes = 10 * 1024 * 1024;
  // The largest search answer read (after decompression); a longer one fails the search. The
  // inference service sets its provider routes' cap (`RemoteSettings::max_response_bytes`).
  std::uint64_t max_response_bytes = 64ull << 20;
  // "host:port" pairs a fetch may connect to although their address is not public.
  std::vector<std::string> fetch_allowed_hosts;
};

struct WebServices {
  // The client (the inference service sets its web client); when not set, one is built for the
  // call.
  std::optional<http::Client> client;
  AccountServices accounts;
  WebSettings settings;
};

// "Mozilla/5.0 (compatible; KIV/1.0; +{site_url})".
std::string web_user_agent(const WebSettings& settings);

boost::asio::awaitable<WebResult<SearchResponse>> web_search(std::string query, std::optional<std::uint32_t> max_results,
                                                             const WebServices& services);
boost::asio::awaitable<WebResult<FetchResponse>> fetch_page(std::string url, const WebServices& services);

// Whether a numeric address (IPv4 or IPv6 text) is public: in no range of the IANA IPv4 and IPv6
// special-purpose registries that is not globally reachable (loopback, private, link-local,
// shared, documentation, benchmarking, protocol assignments, discard, local NAT64, ...), nor
// multicast, reserved or site-local. IPv4-mapped, NAT64 (64:ff9b::/96) and 6to4 addresses are
// judged by the IPv4 address they carry; IPv4-compatible ones (::a.b.c.d) are refused.
bool is_public_address(std::string_view address);

// ---- Reading pages and answers ----------------------------------------------------------------

// "<!doctype html", "<html" or "<body" in the ASCII-lower-cased first 512 bytes (the whole body
// when byte 512 falls inside a character).
bool looks_like_html(std::string_view body);
// The collapsed text of the first "title" element, nothing when absent or empty.
std::optional<std::string> html_page_title(std::string_view html);
inline std::optional<std::string> extract_page_title(std::string_view html) { return html_page_title(html); }
// The collapsed texts of p, li, h1-h6, blockquote, td, th, caption, figcaption, dd, dt and pre
// (nested matches each taken), joined with "\n"; else the collapsed text of "body"; else empty.
std::string extract_page_text(std::string_view html);
// Runs of Unicode white space as single blanks, none at either end.
std::string collapse_white_space(std::string_view text);

SearchResponse tavily_search_response(std::string query, const json::Value& answer);
SearchResponse hosted_search_response(std::string query, const json::Value& answer);
inline SearchResponse parse_tavily_results(std::string query, const json::Value& answer) {
  return tavily_search_response(std::move(query), answer);
}
inline SearchResponse parse_hosted_search_results(std::string query, const json::Value& answer) {
  return hosted_search_response(std::move(query), answer);
}
// The hits of a results page ("div.result, div.web-result" blocks), at most `limit`.
SearchResponse parse_html_search_results(std::string query, std::string_view html, std::uint32_t limit);

}  // namespace kiv::inference
