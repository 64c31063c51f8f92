// Browse scripts: the operations that `browser_run` performs in a persistent
// browser session (`BrowseScript`), the stored session bundle they may start
// from (`SessionRef`), and the ten operation kinds (`BrowseOp`, tagged by "op").
//
// Reading only; no writer exists. `BrowseScript` refuses members other than
// `operations` and `session_ref`; every operation kind, `SessionRef` and
// `CookieParam` skip unknown members. An operation is an object whose "op" may
// stand anywhere, or an array [op, members in order...]. Integers are checked
// against their widths (`delta_y` i32, `timeout_ms` u64) and refused, not
// limited, when out of range. Wait conditions and element ids are interpreted
// only when the script runs.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/browser/cookie.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::browser {

inline constexpr std::uint64_t kDefaultWaitTimeoutMs = 30000;

struct NavigateOp {
  std::string url;
  bool operator==(const NavigateOp&) const = default;
};
struct ObserveOp {
  bool ocr = false;  // also read the screenshot with text recognition
  bool operator==(const ObserveOp&) const = default;
};
struct ClickOp {
  std::string element_id;
  bool operator==(const ClickOp&) const = default;
};
struct TypeOp {
  std::string element_id;
  std::string text;
  bool operator==(const TypeOp&) const = default;
};
struct ScrollOp {
  std::int32_t delta_y = 0;
  bool operator==(const ScrollOp&) const = default;
};
struct KeypressOp {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const KeypressOp&) const = default;
};
// condition: "page_loaded", "url_changed", "element_with_name:<name>" or
// "a11y_contains_text:<text>", checked when the step runs.
struct WaitOp {
  std::string condition;
  std::uint64_t timeout_ms = kDefaultWaitTimeoutMs;
  bool operator==(const WaitOp&) const = default;
};
struct SetCookiesOp {
  std::vector<CookieParam> cookies;
  bool operator==(const SetCookiesOp&) const = default;
};
struct SetExtraHeadersOp {
  std::map<std::string, std::string> headers;  // a repeated name keeps its later value
  bool operator==(const SetExtraHeadersOp&) const = default;
};
struct SetLocalStorageOp {
  std::string origin;
  std::map<std::string, std::string> items;
  bool operator==(const SetLocalStorageOp&) const = default;
};

using BrowseOp = std::variant<NavigateOp, ObserveOp, ClickOp, TypeOp, ScrollOp, KeypressOp, WaitOp, SetCookiesOp,
                              SetExtraHeadersOp, SetLocalStorageOp>;

// A stored session bundle: the secret `key` under `service` (none: "kiv").
struct SessionRef {
  std::optional<std::string> service;
  std::string key;
  bool operator==(const SessionRef&) const = default;
};

struct BrowseScript {
  std::vector<BrowseOp> operations;
  std::optional<SessionRef> session_ref;
  bool operator==(const BrowseScript&) const = default;
};

KIV_JSON_DECLARE(NavigateOp);
KIV_JSON_DECLARE(ObserveOp);
KIV_JSON_DECLARE(ClickOp);
KIV_JSON_DECLARE(TypeOp);
KIV_JSON_DECLARE(ScrollOp);
KIV_JSON_DECLARE(KeypressOp);
KIV_JSON_DECLARE(WaitOp);
KIV_JSON_DECLARE(SetCookiesOp);
KIV_JSON_DECLARE(SetExtraHeadersOp);
KIV_JSON_DECLARE(SetLocalStorageOp);
KIV_JSON_DECLARE(BrowseOp);
KIV_JSON_DECLARE(SessionRef);
KIV_JSON_DECLARE(BrowseScript);

// Reads a script from JSON text; throws kiv::json::Error with the reader's
// message and position ("parse script: {}" is the caller's wrapping).
BrowseScript parse_browse_script(std::string_view json_text);

// The path of a cookie that names none: "/".
std::string default_cookie_path();

// The key-event modifier mask of the modifier names: the bits of `key_modifiers(modifiers)`
// (kiv/browser/key_modifier.hpp), other names skipped.
std::uint32_t modifier_mask(const std::vector<std::string>& modifiers);

}  // namespace kiv::browser
