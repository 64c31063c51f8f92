// SessionBundle: a saved browser session state (cookies, extra HTTP headers, local-storage items),
// stored as the value of a secret and named by a browse script's session reference.
//
// JSON (kiv::json record description, "struct SessionBundle"): {"cookies" (list of CookieParam),
// "headers" (map of header name to value), "local_storage" (map of origin to a map of item key
// to item value)}, each empty when absent; any array prefix reads. A key given twice keeps its
// later value; maps keep no order. `read_session_bundle` reads a whole text and throws
// kiv::json::Error (the reader's message and position).
//
// A plain value; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/browser/cookie.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::browser {

struct SessionBundle {
  std::vector<CookieParam> cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::map<std::string, std::string>> local_storage;

  bool operator==(const SessionBundle&) const = default;
};

KIV_JSON_DECLARE(SessionBundle);

SessionBundle read_session_bundle(std::string_view text);

}  // namespace kiv::browser
