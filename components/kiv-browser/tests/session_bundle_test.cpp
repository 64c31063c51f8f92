#include "kiv/browser/session_bundle.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/record_cases.hpp"

namespace kiv::browser {
namespace session_bundle_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

TEST(SessionBundleCodec, RoundTrips) {
  expect_round_trips<SessionBundle>({
      {"{}", R"({"cookies":[],"headers":{},"local_storage":{}})"},
      {"[]", R"({"cookies":[],"headers":{},"local_storage":{}})"},
      {R"({"headers":{"X-A":"1","X-A":"2"},"other":null})", R"({"cookies":[],"headers":{"X-A":"2"},"local_storage":{}})"},
      {R"({"local_storage":{"https://a.test":{"k":"v"}},"cookies":[["n","v","d"]]})",
       R"({"cookies":[{"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":null}],)"
       R"("headers":{},"local_storage":{"https://a.test":{"k":"v"}}})"},
  });
  EXPECT_TRUE(read_session_bundle(R"([[],{"h":"v"}])").local_storage.empty());
}

TEST(SessionBundleCodec, Failures) {
  expect_failures<SessionBundle>({
      {R"({"local_storage":{"https://a.test":{"k":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"headers":null})", "invalid type: unit value, expected a map"},
      {R"({"cookies":[{"name":"n","value":"v"}]})", "missing field `domain`"},
      {R"("cookies")", R"(invalid type: string "cookies", expected struct SessionBundle)"},
      {"[[],{},{},1]", "trailing characters", true},
  });
}

}  // namespace
}  // namespace kiv::browser
