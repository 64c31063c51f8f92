/*
 * Splits a ws or wss URL into the pieces that the TCP connect, the TLS handshake and the HTTP
 * upgrade use. The text is cut from left to right into scheme, authority and path with query, and
 * a failure at one stage sets the error and ends the parse. Views into the caller's text serve
 * only while parsing; the result holds copies.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>

#include "kiv/base/utf8.hpp"

namespace kiv::daemon_client {

std::optional<WsUrl> parse_ws_url(std::string_view url, std::string& error) {
  WsUrl out;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    error = url.empty() ? "empty URL" : "relative URL without a base";
    return std::nullopt;
  }
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    error = "URL scheme not supported: " + base::utf8::excerpt(scheme);
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // A fragment is not part of an HTTP request target, so it is cut off; the query stays.
  if (const std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    // User info is dropped here, which also keeps it out of host_header. Searching for the last
    // '@' copes with one inside a password.
    authority = authority.substr(authority.rfind('@') + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "invalid IPv6 address";
      return std::nullopt;
    }
    // For "[::1]:9100" the host is "::1" and the port "9100", while host_header keeps the
    // brackets.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "invalid port number";
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else {
    const std::size_t port_colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  if (out.host.empty()) {
    error = "empty host";
    return std::nullopt;
  }
  if (!port.empty()) {
    // The length and digit checks come first so that std::stoul can neither throw nor overflow.
    // 65536 passes both and fails the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      error = "invalid port number";
      return std::nullopt;
    }
    out.port = std::string(port);
  } else {
    out.port = out.secure ? "443" : "80";
  }
  out.target = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  out.host_header = authority.empty() ? out.host : std::string(authority);
  return out;
}

}  // namespace kiv::daemon_client
