// Codec of the cookie record.
#include "kiv/browser/cookie.hpp"

#include "kiv/json/record.hpp"

namespace kiv::browser {

namespace {
// Describes field by field how a cookie record is read from and written to JSON; this function
// supplies "/" when a cookie comes without a path, while name, value and domain are given no
// default.
std::string default_path() { return "/"; }
}  // namespace

KIV_JSON_DEFINE(CookieParam, "CookieParam",
                field("name", &CookieParam::name),
                field("value", &CookieParam::value),
                field("domain", &CookieParam::domain),
                field("path", &CookieParam::path).default_fn(&default_path),
                field("secure", &CookieParam::secure).or_default(),
                field("http_only", &CookieParam::http_only).or_default(),
                field("same_site", &CookieParam::same_site).or_default());

}  // namespace kiv::browser
