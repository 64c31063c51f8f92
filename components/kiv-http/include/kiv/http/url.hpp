// Where a credential may go: the host of a URL and the rule every sender of a secret (an API key,
// a bearer token, a refresh token) applies before anything leaves the process: https anywhere,
// plain http only to a loopback host. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kiv::http {

// The host of a URL (user info and port removed, IPv6 brackets dropped); empty when none.
std::string url_host(std::string_view url);

// "localhost" (any ASCII case), "::1", or a dotted-quad address in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

// Whether a credential may be sent to `url`: https, or http to a loopback host.
bool credential_may_travel(std::string_view url);

}  // namespace kiv::http
