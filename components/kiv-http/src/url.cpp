/*
 * Decides whether a credential may be sent to a URL. credential_may_travel accepts https outright,
 * and for http extracts the host with url_host and requires is_loopback_host to accept it. Other
 * schemes, or a URL without "://", are refused.
 */
#include "kiv/http/url.hpp"

#include <algorithm>

namespace kiv::http {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return fold(x) == fold(y);
         });
}

}  // namespace

std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = url.substr(scheme_end + 3);
  // Cut at the path, query or fragment first, so an @ further on is not mistaken for the end of
  // userinfo.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // IPv6 literals contain colons, so [::1]:8080 gives ::1 here.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_ascii_case(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  if (!host.starts_with("127.")) return false;
  int parts = 1;
  for (char c : host) {
    if (c == '.') ++parts;
    else if (c < '0' || c > '9') return false;
  }
  return parts == 4;
}

bool credential_may_travel(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto scheme = url.substr(0, scheme_end);
  if (equals_ignoring_ascii_case(scheme, "https")) return true;
  if (equals_ignoring_ascii_case(scheme, "http")) return is_loopback_host(url_host(url));
  return false;
}

}  // namespace kiv::http
