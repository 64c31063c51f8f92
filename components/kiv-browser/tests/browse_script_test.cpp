#include <gtest/gtest.h>

#include <string>

#include "kiv/browser/browse_script.hpp"

namespace kiv::browser {
namespace browse_script_test {

std::string error_of(std::string_view text) {
  try {
    (void)parse_browse_script(text);
  } catch (const kiv::json::Error& e) {
    return e.message();
  }
  return "ok";
}

std::string op_error(std::string_view op) { return error_of(R"({"operations":[)" + std::string(op) + "]}"); }

BrowseOp op_of(std::string_view op) {
  return parse_browse_script(R"({"operations":[)" + std::string(op) + "]}").operations.at(0);
}

TEST(BrowseScript, Reads) {
  const BrowseScript empty = parse_browse_script(R"({"operations":[]})");
  EXPECT_TRUE(empty.operations.empty());
  EXPECT_FALSE(empty.session_ref.has_value());
  EXPECT_EQ(parse_browse_script(R"({"operations":[],"session_ref":null})"), empty);
  EXPECT_EQ(parse_browse_script(R"([[]])"), empty);
  const auto ref = parse_browse_script(R"({"session_ref":{"key":"k","x":1},"operations":[]})").session_ref;
  EXPECT_EQ(ref, (SessionRef{std::nullopt, "k"}));
  EXPECT_EQ(parse_browse_script(R"([[],["svc","k"]])").session_ref, (SessionRef{"svc", "k"}));

  EXPECT_EQ(op_of(R"({"op":"wait","condition":"page_loaded"})"), BrowseOp(WaitOp{"page_loaded", 30000}));
  EXPECT_EQ(op_of(R"({"condition":"bogus form","op":"wait"})"), BrowseOp(WaitOp{"bogus form", 30000}));
  EXPECT_EQ(op_of(R"({"op":"observe"})"), BrowseOp(ObserveOp{false}));
  EXPECT_EQ(op_of(R"(["observe"])"), BrowseOp(ObserveOp{false}));
  EXPECT_EQ(op_of(R"(["observe",true])"), BrowseOp(ObserveOp{true}));
  EXPECT_EQ(op_of(R"(["type","e1","hello"])"), BrowseOp(TypeOp{"e1", "hello"}));
  EXPECT_EQ(op_of(R"({"op":"scroll","delta_y":-2147483648})"), BrowseOp(ScrollOp{INT32_MIN}));
  EXPECT_EQ(op_of(R"({"op":"keypress","key":"Enter"})"), BrowseOp(KeypressOp{"Enter", {}}));
  EXPECT_EQ(op_of(R"({"op":"set_extra_headers","headers":{"A":"1","A":"2"}})"),
            BrowseOp(SetExtraHeadersOp{{{"A", "2"}}}));
  EXPECT_EQ(op_of(R"({"op":"set_local_storage","origin":"https://a","items":{"k":"v"},"extra":[1]})"),
            BrowseOp(SetLocalStorageOp{"https://a", {{"k", "v"}}}));
  const auto cookies = std::get<SetCookiesOp>(op_of(
      R"({"op":"set_cookies","cookies":[{"name":"n","value":"v","domain":"d","sameSite":"Lax"},["a","b","c","/p",true]]})"));
  ASSERT_EQ(cookies.cookies.size(), 2u);
  EXPECT_EQ(cookies.cookies[0], (CookieParam{"n", "v", "d", "/", false, false, std::nullopt}));
  EXPECT_EQ(cookies.cookies[1].path, "/p");
  EXPECT_TRUE(cookies.cookies[1].secure);
  EXPECT_EQ(default_cookie_path(), "/");
}

TEST(BrowseScript, Refusals) {
  const std::string kinds =
      "one of `navigate`, `observe`, `click`, `type`, `scroll`, `keypress`, `wait`, `set_cookies`, "
      "`set_extra_headers`, `set_local_storage`";
  const struct {
    std::string text;
    std::string message;
  } scripts[] = {
      {"{}", "missing field `operations`"},
      {R"({"operations":[],"extra":1})", "unknown field `extra`, expected `operations` or `session_ref`"},
      {R"({"operations":[],"operations":[]})", "duplicate field `operations`"},
      {R"("x")", "invalid type: string \"x\", expected struct BrowseScript"},
      {R"([])", "invalid length 0, expected struct BrowseScript with 2 elements"},
      {R"([[],null,1])", "trailing characters"},
      {R"({"operations":[],"session_ref":{}})", "missing field `key`"},
      {R"({"operations":[],"session_ref":[]})", "invalid length 1, expected struct SessionRef with 2 elements"},
      {R"({"operations":[],"session_ref":["k"]})", "invalid length 1, expected struct SessionRef with 2 elements"},
      {R"({"operations":[],"session_ref":"k"})", "invalid type: string \"k\", expected struct SessionRef"},
  };
  for (const auto& c : scripts) EXPECT_EQ(error_of(c.text), c.message) << c.text;

  const struct {
    const char* op;
    std::string message;
  } ops[] = {
      {R"({"op":"wait","condition":"c","timeout_ms":null})", "invalid type: unit value, expected u64"},
      {R"({"op":"wait","condition":"c","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"scroll","delta_y":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"scroll","delta_y":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"(["observe",true,false])", "invalid length 2, expected 1 element in sequence"},
      {R"(["type","e1"])", "invalid length 1, expected struct variant BrowseOp::Type with 2 elements"},
      {R"({"op":"Navigate","url":"u"})", "unknown variant `Navigate`, expected " + kinds},
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"([])", "missing field `op`"},
      {R"({"url":"u"})", "missing field `op`"},
      {R"({"op":"click","op":"click","element_id":"e"})", "duplicate field `op`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum BrowseOp"},
      {R"({"op":"set_extra_headers","headers":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"set_cookies","cookies":[["a","b"]]})", "invalid length 2, expected struct CookieParam with 7 elements"},
      {R"({"op":"set_cookies","cookies":[["a","b","c","/",false,false,null,1]]})",
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"op":"set_cookies","cookies":["a"]})", "invalid type: string \"a\", expected struct CookieParam"},
      {R"({"op":"navigate"})", "missing field `url`"},
  };
  for (const auto& c : ops) EXPECT_EQ(op_error(c.op), c.message) << c.op;
  // Errors carry the position in the script text.
  try {
    (void)parse_browse_script(R"({"operations":[{"op":"navigate"}]})");
  } catch (const kiv::json::Error& e) {
    EXPECT_TRUE(e.has_position());
  }
}

TEST(BrowseScript, ModifierMask) {
  EXPECT_EQ(modifier_mask({}), 0u);
  EXPECT_EQ(modifier_mask({"SHIFT", "Cmd", "hyper"}), 12u);
  EXPECT_EQ(modifier_mask({"alt", "control", "ctrl", "Meta", "command"}), 7u);
}

}  // namespace
}  // namespace kiv::browser
