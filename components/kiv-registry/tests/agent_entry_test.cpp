#include "kiv/registry/agent_entry.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/record_cases.hpp"

namespace kiv::registry {
namespace agent_entry_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

constexpr const char* kMinimal =
    R"({"name":"a","dashboard_url":"http://127.0.0.1:1","status":"idle","display_name":null,"capability":null,)"
    R"("port":null,"pid":null,"registered_at":0,"last_heartbeat_at":0})";

TEST(AgentEntryCodec, RoundTrips) {
  expect_round_trips<AgentEntry>({
      {R"({"name":"a","dashboard_url":"http://127.0.0.1:1"})", kMinimal},
      {R"(["a","http://127.0.0.1:1"])", kMinimal},
      {R"({"pid":null,"dashboard_url":"http://127.0.0.1:1","name":"a","extra":{}})", kMinimal},
      {R"(["a","u",{"stopping":null},"A","code",65535,4294967295,5,6])",
       R"({"name":"a","dashboard_url":"u","status":"stopping","display_name":"A","capability":"code","port":65535,)"
       R"("pid":4294967295,"registered_at":5,"last_heartbeat_at":6})"},
  });
}

TEST(AgentEntryCodec, Failures) {
  expect_failures<AgentEntry>({
      {R"({"name":"a"})", "missing field `dashboard_url`"},
      {R"(["a"])", "invalid length 1, expected struct AgentEntry with 9 elements"},
      {R"({"name":"a","dashboard_url":"u","status":"Running"})",
       "unknown variant `Running`, expected one of `running`, `idle`, `errored`, `stopping`"},
      {R"({"name":"a","dashboard_url":"u","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","dashboard_url":"u","pid":5000000000})", "invalid value: integer `5000000000`, expected u32"},
      {R"({"name":"a","dashboard_url":"u","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","dashboard_url":"u","registered_at":null})", "invalid type: unit value, expected u64"},
  });
}

}  // namespace
}  // namespace kiv::registry
