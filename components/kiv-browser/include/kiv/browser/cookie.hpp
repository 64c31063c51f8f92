// CookieParam: one cookie put into the browser by a browse script
// ("set_cookies") or a saved session bundle, with its JSON decoding.
//
// `name`, `value` and `domain` are required; `path` defaults to "/", `secure`
// and `http_only` to false, `same_site` to none (JSON null too). Members named
// as the browser protocol spells them ("httpOnly", "sameSite") are unknown here
// and skipped. Duplicates fail; the record also reads from a JSON array of its
// members in order (the first three present).
//
// A plain value; distinct records may be used from different threads.
#pragma once

#include <optional>
#include <string>

#include "kiv/json/codec.hpp"

namespace kiv::browser {

struct CookieParam {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;  // taken as given, not checked

  bool operator==(const CookieParam&) const = default;
};

KIV_JSON_DECLARE(CookieParam);

}  // namespace kiv::browser
