/*
 * Runs web searches and page fetches as coroutines that hand back failures as WebSearchError
 * values. A search picks one of three services by the credentials at hand: a managed account
 * token, else a Tavily key, else the public result page, which needs none. All three send through
 * one helper that caps the answer and turns client exceptions into errors, and each then checks
 * the status itself. Page fetches send on their own, because they add a check on the address being
 * connected to, built on the IP range tables here, and sort their errors differently.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "kiv/base/off_workers.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/http/status.hpp"
#include "kiv/inference/remote/endpoints.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/inference/search/web.hpp"

namespace kiv::inference {

namespace {

// Lets a configured base be joined with "/path" without a doubled slash. The result is a view into
// the argument, so that string must outlive it.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Whether the first `bits` bits of `address` are those of `prefix`.
using Prefix = std::array<unsigned char, 16>;

// Both addresses are in network byte order. Whole bytes are compared first, then the top bits of
// the last one: for 172.16/12 the second byte is masked with 0xF0, so 31 (0x1F) matches 16 (0x10)
// and 32 (0x20) does not. `bits` must not exceed the address's length, 32 for IPv4 and 128 for
// IPv6, or the read runs past its end.
bool in_prefix(const unsigned char* address, const Prefix& prefix, unsigned bits) {
  for (unsigned i = 0; bits > 0; ++i) {
    const unsigned take = bits < 8 ? bits : 8;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((address[i] & mask) != (prefix[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

struct Range {
  Prefix prefix;
  unsigned bits;
};

// The IPv4 ranges of the IANA special-purpose registry that are not globally reachable, and the
// multicast and reserved space above 224.0.0.0.
bool public_v4(const unsigned char* a) {
  static const Range kNotPublic[] = {
      {{0}, 8},                // "this network"
      {{10}, 8},               // private
      {{100, 64}, 10},         // shared address space (CGNAT)
      {{127}, 8},              // loopback
      {{169, 254}, 16},        // link-local
      {{172, 16}, 12},         // private
      {{192, 0, 0}, 24},       // IETF protocol assignments
      {{192, 0, 2}, 24},       // documentation (TEST-NET-1)
      {{192, 168}, 16},        // private
      {{198, 18}, 15},         // benchmarking
      {{198, 51, 100}, 24},    // documentation (TEST-NET-2)
      {{203, 0, 113}, 24},     // documentation (TEST-NET-3)
      {{224}, 3},              // multicast, reserved, limited broadcast
  };
  for (const Range& r : kNotPublic) {
    if (in_prefix(a, r.prefix, r.bits)) return false;
  }
  return true;
}

// The IPv6 ranges of the IANA special-purpose registry that are not globally reachable (the
// globally reachable assignments inside 2001::/23 excepted), site-local and multicast. Forms that
// carry an IPv4 address are judged apart.
bool public_v6(const unsigned char* a) {
  static const Range kReachable[] = {
      {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // PCP anycast
      {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
      {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 128},  // DNS-SD service registration anycast
      {{0x20, 0x01, 0x00, 0x03}, 32},                                         // AMT
      {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                             // AS112-v6
      {{0x20, 0x01, 0x00, 0x20}, 28},                                         // ORCHIDv2
      {{0x20, 0x01, 0x00, 0x30}, 28},                                         // drone remote ID
  };
  // These exceptions must be tested first, since they lie inside 2001::/23, which the second table
  // refuses: 2001:3::1 returns true here, while 2001:2::1 goes on and is refused.
  for (const Range& r : kReachable) {
    if (in_prefix(a, r.prefix, r.bits)) return true;
  }
  static const Range kNotPublic[] = {
      {{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48},      // local-use IPv4/IPv6 translation
      {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64},            // discard-only
      {{0x01, 0x00, 0, 0, 0, 0, 0, 0x01}, 64},         // dummy prefix
      {{0x20, 0x01}, 23},                              // IETF protocol assignments (Teredo included)
      {{0x20, 0x01, 0x0D, 0xB8}, 32},                  // documentation
      {{0x3F, 0xFF}, 20},                              // documentation
      {{0x5F, 0x00}, 16},                              // segment routing (SRv6) SIDs
      {{0xFC}, 7},                                     // unique local
      {{0xFE, 0x80}, 10},                              // link-local
      {{0xFE, 0xC0}, 10},                              // site-local (deprecated)
      {{0xFF}, 8},                                     // multicast
  };
  for (const Range& r : kNotPublic) {
    if (in_prefix(a, r.prefix, r.bits)) return false;
  }
  return true;
}

// The client, or the HTTP-case error of a client that cannot be built.
WebResult<http::Client> client_of(const WebServices& services) {
  if (services.client) return *services.client;
  auto built = build_web_client(InferenceSettings{});
  if (built) return std::move(built).value();
  return WebSearchError::http(std::move(built).error());
}

std::string http_status(int status) { return fmt::format("HTTP {}", http::status_line(status)); }

std::string error_text(const http::Error& e) { return redact_secrets(e); }

// Sends a search request, its answer capped at the settings' size; on failure gives the HTTP
// case "{context}: {error}".
boost::asio::awaitable<WebResult<http::Response>> exchange(const http::Client& client, http::Request request,
                                                          std::string_view context, const WebSettings& settings) {
  request.max_body_bytes = settings.max_response_bytes;
  std::optional<WebSearchError> failed;
  try {
    auto op = client.send(std::move(request));
    co_return co_await std::move(op);
  } catch (const http::Error& e) {
    // The error is stored and returned after the handler. `failed` is set whenever the last line
    // is reached, because the try block either returns or throws. Exceptions of other types pass
    // through to the caller.
    failed = WebSearchError::http(fmt::format("{}: {}", context, error_text(e)));
  }
  co_return std::move(*failed);
}

// A body that is not JSON becomes the parse case, which keeps malformed answers apart from
// transport failures.
WebResult<json::Value> json_body(const http::Response& response, std::string_view context) {
  try {
    return json::parse(response.body);
  } catch (const std::exception& e) {
    return WebSearchError::parse(fmt::format("{}: {}", context, e.what()));
  }
}

// Gives an error when the credential must not be sent and nothing when it may, so a set result
// means stop. Only the host is put in the message, not the whole URL.
std::optional<WebSearchError> refuse_plain_http(std::string_view url, std::string_view context) {
  if (credential_may_travel(url)) return std::nullopt;
  return WebSearchError::http(
      fmt::format("{}: refusing to send a credential over plain http to {} (use https)", context, url_host(url)));
}

// Works in two steps, because the search path contains the organization's id: the id is looked up
// with the token, then the query is posted under it. A failure in either step ends the search, and
// the context in the message tells which one it was.
boost::asio::awaitable<WebResult<SearchResponse>> hosted_search(const http::Client& client, std::string query,
                                                                std::uint32_t count, std::string base_in,
                                                                std::string token, const WebSettings& settings) {
  const std::string base(without_trailing_slashes(base_in));
  // One check before the first request covers both, since the lookup and the search share this
  // base and carry the same token.
  if (auto refused = refuse_plain_http(base + "/", "zembrix org lookup")) co_return *refused;
  http::Request lookup = http::get(fmt::format("{}/api/v1/organizations/me", base));
  lookup.headers.add("Authorization", fmt::format("Bearer {}", token));
  auto org_reply = co_await exchange(client, std::move(lookup), "zembrix org lookup", settings);
  if (!org_reply.ok()) co_return org_reply.error();
  if (!org_reply.value().is_success()) {
    co_return WebSearchError::http(fmt::format("zembrix org lookup: {}", http_status(org_reply.value().status)));
  }
  auto org = json_body(org_reply.value(), "zembrix org");
  if (!org.ok()) co_return org.error();
  const json::Value* id = org.value().is_object() ? org.value().find("organizationId") : nullptr;
  // The second spelling is tried only when the first is absent. If "organizationId" is there but
  // is not a string, the answer is refused without looking further.
  if (id == nullptr && org.value().is_object()) id = org.value().find("OrganizationId");
  if (id == nullptr || !id->is_string()) {
    co_return WebSearchError::parse("zembrix org response has no organizationId (finish onboarding)");
  }
  http::Request search =
      http::post_json(fmt::format("{}/api/v1/orgs/{}/search", base, id->as_string()),
                      json::Value::object({{"query", query}, {"maxResults", static_cast<unsigned>(count)}}));
  search.headers.add("Authorization", fmt::format("Bearer {}", token));
  auto reply = co_await exchange(client, std::move(search), "zembrix search", settings);
  if (!reply.ok()) co_return reply.error();
  if (!reply.value().is_success()) {
    co_return WebSearchError::http(fmt::format("zembrix search: {}", http_status(reply.value().status)));
  }
  auto answer = json_body(reply.value(), "zembrix search");
  if (!answer.ok()) co_return answer.error();
  co_return hosted_search_response(std::move(query), answer.value());
}

boost::asio::awaitable<WebResult<SearchResponse>> tavily_search(const http::Client& client, std::string query,
                                                                std::uint32_t count, std::string key,
                                                                const WebSettings& settings) {
  const std::string url = fmt::format("{}/search", without_trailing_slashes(settings.tavily_base));
  // The key travels in the request body, not in a header, so the check has to pass before the
  // request is sent.
  if (auto refused = refuse_plain_http(url, "tavily")) co_return *refused;
  http::Request request = http::post_json(url, json::Value::object({{"api_key", key},
                                                                    {"query", query},
                                                                    {"max_results", static_cast<unsigned>(count)},
                                                                    {"search_depth", "basic"},
                                                                    {"include_answer", false},
                                                                    {"include_raw_content", false},
                                                                    {"include_images", false}}));
  auto reply = co_await exchange(client, std::move(request), "tavily", settings);
  if (!reply.ok()) co_return reply.error();
  if (!reply.value().is_success()) {
    co_return WebSearchError::http(fmt::format("tavily: {}", http_status(reply.value().status)));
  }
  auto answer = json_body(reply.value(), "tavily");
  if (!answer.ok()) co_return answer.error();
  co_return tavily_search_response(std::move(query), answer.value());
}

// Encodes byte by byte, so a character of several bytes becomes several escapes: "é" in UTF-8
// gives "%C3%A9". A space becomes '+', and a real '+' becomes "%2B", so the two stay distinct. For
// example, "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and a negative char
  // would not format as two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sends no credential, so there is no plain-http check here. `count` is not part of the request;
// it limits how many hits are read from the page.
boost::asio::awaitable<WebResult<SearchResponse>> page_search(const http::Client& client, std::string query,
                                                              std::uint32_t count, const WebSettings& settings) {
  http::Request request = http::get(
      fmt::format("{}/html/?q={}", without_trailing_slashes(settings.search_page_base), form_encode(query)));
  request.headers.add("User-Agent", web_user_agent(settings));
  auto reply = co_await exchange(client, std::move(request), "duckduckgo", settings);
  if (!reply.ok()) co_return reply.error();
  if (!reply.value().is_success()) {
    co_return WebSearchError::http(fmt::format("duckduckgo: {}", http_status(reply.value().status)));
  }
  co_return parse_html_search_results(std::move(query), reply.value().body, count);
}

}  // namespace

std::string WebSearchError::display() const {
  if (kind_ == Kind::http) return fmt::format("web search HTTP error: {}", message_);
  return fmt::format("web search parse error: {}", message_);
}

std::string web_user_agent(const WebSettings& settings) {
  return fmt::format("Mozilla/5.0 (compatible; KIV/1.0; +{})", settings.site_url);
}

// Takes a literal address, not a host name. Text that is neither valid IPv4 nor valid IPv6 is
// treated as not public, so unreadable input is refused.
bool is_public_address(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return public_v4(v4);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  // ::/96: the unspecified address, loopback and the deprecated IPv4-compatible form (never a
  // public peer: ::a.b.c.d is refused whatever it carries).
  if (in_prefix(v6, {0}, 96)) return false;
  // Forms that carry an IPv4 address are judged by it.
  if (in_prefix(v6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return public_v4(v6 + 12);  // mapped
  // Bytes 12 to 15 hold the IPv4 address. The neighbouring local-use block 64:ff9b:1::/48 differs
  // in byte 5, so it does not match here and is refused by public_v6.
  if (in_prefix(v6, {0, 0x64, 0xFF, 0x9B}, 96)) return public_v4(v6 + 12);  // 64:ff9b::/96 (NAT64)
  if (in_prefix(v6, {0x20, 0x02}, 16)) return public_v4(v6 + 2);           // 2002::/16 (6to4)
  return public_v6(v6);
}

// The service is chosen once, by credentials. If the chosen one fails, its error is returned and
// the next is not tried.
boost::asio::awaitable<WebResult<SearchResponse>> web_search(std::string query, std::optional<std::uint32_t> max_results,
                                                             const WebServices& services) {
  const std::uint32_t count = clamp_search_results(max_results);
  std::optional<std::string> token = co_await resolve_managed_access_token(services.accounts.account.get());
  std::optional<std::string> tavily;
  // An empty token counts as none. It is reset so that the later `if (token)` cannot pick the
  // hosted search with it. The key is looked up only on this path.
  if (!token || token->empty()) {
    token.reset();
    tavily = co_await resolve_keychain_api_key_async("TAVILY_API_KEY", services.accounts.secrets);
  }
  auto client = client_of(services);
  if (!client.ok()) co_return client.error();
  if (token) {
    std::string api_base = managed_api_base_url();
    if (std::shared_ptr<AccountProvider> account = services.accounts.account) {
      // The lambda holds its own shared pointer, so the account stays alive while the call runs
      // elsewhere. The coroutine waits for the answer without running api_base() itself.
      auto ask = [account] { return account->api_base(); };
      api_base = co_await base::run_off_workers(std::move(ask));
    }
    co_return co_await hosted_search(client.value(), std::move(query), count, std::move(api_base), *token,
                                     services.settings);
  }
  if (tavily && !tavily->empty()) {
    co_return co_await tavily_search(client.value(), std::move(query), count, *tavily, services.settings);
  }
  co_return co_await page_search(client.value(), std::move(query), count, services.settings);
}

// Unlike the searches, a fetch does not treat an error status as a failure: the page is returned
// with its status for the caller to judge.
boost::asio::awaitable<WebResult<FetchResponse>> fetch_page(std::string url, const WebServices& services) {
  auto client = client_of(services);
  if (!client.ok()) co_return client.error();
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = url.substr(0, scheme_end);
    // Schemes ignore letter case, so "HTTPS" has to pass as well; the cast avoids passing a
    // negative value to std::tolower.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
      co_return WebSearchError::http("fetch: only http and https URLs are fetched, not " + base::utf8::excerpt(scheme));
    }
  }
  http::Request request = http::get(url);
  request.headers.add("User-Agent", web_user_agent(services.settings));
  request.max_body_bytes = services.settings.fetch_max_body_bytes;
  auto allowed = services.settings.fetch_allowed_hosts;
  // Judges the address of the connection, not the name in the URL, so an ordinary name that leads
  // to a private address is refused. The allowed hosts are captured by value, so the check does
  // not depend on `services` staying alive.
  request.address_check = [allowed](const http::ConnectTarget& target) {
    if (is_public_address(target.address)) return true;
    for (const std::string& entry : allowed) {
      // An entry must match exactly, port included: "localhost:8080" opens that port only, and
      // "localhost" alone matches nothing. Either the host name or the address may be listed.
      if (entry == fmt::format("{}:{}", target.host, target.port) ||
          entry == fmt::format("{}:{}", target.address, target.port)) {
        return true;
      }
    }
    return false;
  };
  std::optional<WebSearchError> failed;
  std::optional<http::Response> response;
  try {
    auto op = client.value().send(std::move(request));
    response = co_await std::move(op);
  } catch (const http::Error& e) {
    // A failure while reading the body, or a timeout after a status had already arrived, is the
    // parse case; status 0 means no answer had begun, which is the HTTP case along with everything
    // else.
    failed = e.kind() == http::ErrorKind::body || (e.is_timeout() && e.status() != 0)
                 ? WebSearchError::parse(fmt::format("fetch body: {}", error_text(e)))
                 : WebSearchError::http(fmt::format("fetch: {}", error_text(e)));
  }
  if (failed) co_return *failed;
  FetchResponse out;
  // Taken from the response, not from the argument, so it names the page the client reports having
  // read.
  out.url = response->url;
  out.status = static_cast<std::uint16_t>(response->status);
  if (auto type = response->headers.get("content-type")) {
    // Only tabs and printable ASCII (32 to 126) are accepted. Otherwise the type stays empty and
    // the body alone decides whether this is HTML.
    const bool clean = std::all_of(type->begin(), type->end(), [](char c) {
      return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
    });
    if (clean) out.content_type = *type;
  }
  const std::string& body = response->body;
  // "html" also covers "application/xhtml+xml". The search is case-sensitive, so a type written
  // "TEXT/HTML" depends on the body check. Anything not judged HTML is returned as received,
  // without a title.
  if (out.content_type.find("html") != std::string::npos || looks_like_html(body)) {
    out.title = html_page_title(body);
    out.text = extract_page_text(body);
  } else {
    out.text = body;
  }
  co_return out;
}

}  // namespace kiv::inference
