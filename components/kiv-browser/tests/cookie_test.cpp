/*
 * Pins the JSON form of CookieParam as tables of input text paired with the expected output or the
 * exact error text. The shared helpers run the single-object tables, while lists are read directly
 * through kiv::json::read. The cases are independent and share no state, so a row can be added
 * without regard to order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kiv/browser/cookie.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::browser {
namespace cookie_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// Output has all seven members in a fixed order, whatever the input's order or omissions. Omitted
// optional members take defaults, also in the array form, which is positional:
// ["n","v","d","/a",true] sets path and secure, leaving http_only false and same_site null. An
// empty path stays empty instead of becoming "/", and same_site accepts any text.
TEST(CookieParamCodec, RoundTrips) {
  expect_round_trips<CookieParam>({
      {R"({"name":"n","value":"v","domain":"d"})",
       R"({"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":null})"},
      // Protocol spellings are unlisted members and change nothing.
      {R"({"domain":"d","value":"v","name":"n","httpOnly":true,"sameSite":"Lax","same_site":null})",
       R"({"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":null})"},
      {R"({"name":"","value":"","domain":"","path":"","secure":true,"http_only":true,"same_site":"whatever"})",
       R"({"name":"","value":"","domain":"","path":"","secure":true,"http_only":true,"same_site":"whatever"})"},
      {R"({"name":"n","value":"v","domain":"d","same_site":"None"})",
       R"({"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":"None"})"},
      {R"(["n","v","d"])",
       R"({"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":null})"},
      {R"(["n","v","d","/a",true])",
       R"({"name":"n","value":"v","domain":"d","path":"/a","secure":true,"http_only":false,"same_site":null})"},
  });
}

// With several members absent, the error names the first in declaration order: {"domain":"d"}
// lacks name and value, and reports name. Defaults cover absence only, so an explicit null for
// path or http_only is a type error.
TEST(CookieParamCodec, Failures) {
  expect_failures<CookieParam>({
      {R"({"value":"v","domain":"d"})", "missing field `name`"},
      {R"({"domain":"d"})", "missing field `name`"},
      {R"({"name":"n","domain":"d"})", "missing field `value`"},
      {R"({"name":"n","value":"v","path":"/x"})", "missing field `domain`"},
      {R"({"name":"n","value":"v","domain":"d","name":"m"})", "duplicate field `name`", true},
      {R"({"name":"n","value":"v","domain":"d","path":null})", "invalid type: unit value, expected a string"},
      {R"({"name":"n","value":"v","domain":"d","secure":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"name":"n","value":"v","domain":"d","http_only":null})", "invalid type: unit value, expected a boolean"},
      {R"({"name":"n","value":null,"domain":"d"})", "invalid type: unit value, expected a string"},
      {R"(["n","v"])", "invalid length 2, expected struct CookieParam with 7 elements"},
      {"[]", "invalid length 0, expected struct CookieParam with 7 elements"},
      {R"("n=v")", R"(invalid type: string "n=v", expected struct CookieParam)"},
  });
}

// One bad element fails the whole list, with the element's own message and no index.
TEST(CookieParamCodec, Lists) {
  EXPECT_TRUE(kiv::json::read<std::vector<CookieParam>>("[]").empty());
  EXPECT_EQ(kiv::json::read<std::vector<CookieParam>>(R"([{"name":"a","value":"1","domain":"x"}])").size(), 1u);
  EXPECT_EQ(kiv::testing::text_error<std::vector<CookieParam>>(
                R"([{"name":"a","value":"1","domain":"x"},{"name":"b","value":"2"}])"),
            "missing field `domain`");
}

}  // namespace
}  // namespace kiv::browser
