#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "kiv/base/off_workers.hpp"

#include "kiv/http/status.hpp"
#include "kiv/inference/remote/endpoints.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/inference/search/web.hpp"

namespace kiv::inference {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool public_v4(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 127 || a[0] == 10) return false;             // unspecified, loopback, private
  if (a[0] == 169 && a[1] == 254) return false;                           // link-local
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;                   // private
  if (a[0] == 192 && a[1] == 168) return false;                           // private
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;                   // shared address space (CGNAT)
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;                   // benchmarking
  if (a[0] >= 224) return false;                                          // multicast, reserved, broadcast
  return true;
}

// The client, or the HTTP-case error of a client that cannot be built.
WebResult<http::Client> client_of(const WebServices& services) {
  if (services.client) return *services.client;
  auto built = build_web_client(InferenceSettings{});
  if (auto* client = std::get_if<http::Client>(&built)) return *client;
  return WebSearchError::http(std::get<std::string>(built));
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
    failed = WebSearchError::http(fmt::format("{}: {}", context, error_text(e)));
  }
  co_return std::move(*failed);
}

WebResult<json::Value> json_body(const http::Response& response, std::string_view context) {
  try {
    return json::parse(response.body);
  } catch (const std::exception& e) {
    return WebSearchError::parse(fmt::format("{}: {}", context, e.what()));
  }
}

std::optional<WebSearchError> refuse_plain_http(std::string_view url, std::string_view context) {
  if (credential_may_travel(url)) return std::nullopt;
  return WebSearchError::http(
      fmt::format("{}: refusing to send a credential over plain http to {} (use https)", context, url_host(url)));
}

boost::asio::awaitable<WebResult<SearchResponse>> hosted_search(const http::Client& client, std::string query,
                                                                std::uint32_t count, std::string base_in,
                                                                std::string token, const WebSettings& settings) {
  const std::string base(without_trailing_slashes(base_in));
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

std::string form_encode(std::string_view s) {
  std::string out;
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

bool is_public_address(std::string_view address) {
  const std::string text(address);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return public_v4(v4);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static const unsigned char zero[16] = {};
  if (std::memcmp(v6, zero, 16) == 0) return false;                                  // ::
  if (std::memcmp(v6, zero, 15) == 0 && v6[15] == 1) return false;                   // ::1
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;                         // fe80::/10
  if ((v6[0] & 0xFE) == 0xFC) return false;                                          // fc00::/7
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0) return false;                         // fec0::/10
  if (v6[0] == 0xFF) return false;                                                    // ff00::/8
  // Forms that carry an IPv4 address are judged by it.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6, mapped, 12) == 0) return public_v4(v6 + 12);
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(v6, nat64, 12) == 0) return public_v4(v6 + 12);                     // 64:ff9b::/96
  if (v6[0] == 0x20 && v6[1] == 0x02) return public_v4(v6 + 2);                       // 2002::/16 (6to4)
  return true;
}

boost::asio::awaitable<WebResult<SearchResponse>> web_search(std::string query, std::optional<std::uint32_t> max_results,
                                                             const WebServices& services) {
  const std::uint32_t count = clamp_search_results(max_results);
  std::optional<std::string> token = co_await resolve_managed_access_token(services.accounts.account.get());
  std::optional<std::string> tavily;
  if (!token || token->empty()) {
    token.reset();
    tavily = co_await resolve_keychain_api_key_async("TAVILY_API_KEY", services.accounts.secrets);
  }
  auto client = client_of(services);
  if (!client.ok()) co_return client.error();
  if (token) {
    std::string api_base = managed_api_base_url();
    if (std::shared_ptr<AccountProvider> account = services.accounts.account) {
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

boost::asio::awaitable<WebResult<FetchResponse>> fetch_page(std::string url, const WebServices& services) {
  auto client = client_of(services);
  if (!client.ok()) co_return client.error();
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = url.substr(0, scheme_end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
      co_return WebSearchError::http(fmt::format("fetch: only http and https URLs are fetched, not {}", scheme));
    }
  }
  http::Request request = http::get(url);
  request.headers.add("User-Agent", web_user_agent(services.settings));
  request.max_body_bytes = services.settings.fetch_max_body_bytes;
  auto allowed = services.settings.fetch_allowed_hosts;
  request.address_check = [allowed](const http::ConnectTarget& target) {
    if (is_public_address(target.address)) return true;
    for (const std::string& entry : allowed) {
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
    failed = e.kind() == http::ErrorKind::body || (e.is_timeout() && e.status() != 0)
                 ? WebSearchError::parse(fmt::format("fetch body: {}", error_text(e)))
                 : WebSearchError::http(fmt::format("fetch: {}", error_text(e)));
  }
  if (failed) co_return *failed;
  FetchResponse out;
  out.url = response->url;
  out.status = static_cast<std::uint16_t>(response->status);
  if (auto type = response->headers.get("content-type")) {
    const bool clean = std::all_of(type->begin(), type->end(), [](char c) {
      return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
    });
    if (clean) out.content_type = *type;
  }
  const std::string& body = response->body;
  if (out.content_type.find("html") != std::string::npos || looks_like_html(body)) {
    out.title = html_page_title(body);
    out.text = extract_page_text(body);
  } else {
    out.text = body;
  }
  co_return out;
}

}  // namespace kiv::inference
