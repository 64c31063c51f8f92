// The parts of a ws:// or wss:// URL that the connect needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::daemon_client {

struct WsUrl {
  bool secure = false;  // wss
  std::string host;     // without brackets for IPv6 literals
  std::string port;     // "80" / "443" when the URL names none
  std::string target;   // path and query, "/" when empty
  std::string host_header;  // host[:port] as the Host header carries it
};

// nullopt with `error` set when `url` is not a ws/wss URL with a host.
std::optional<WsUrl> parse_ws_url(std::string_view url, std::string& error);

}  // namespace kiv::daemon_client
