#include <gtest/gtest.h>

#include "kiv/scheduler/schedule_graph.hpp"
#include "kiv/scheduler/schedule_request.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::scheduler {
namespace schedule_records_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

TEST(ScheduleGraphCodec, RoundTrips) {
  expect_round_trips<ScheduleGraph>({
      {"{}", R"({"units":[]})"},
      {"[]", R"({"units":[]})"},
      // Relations between units are not checked here.
      {R"({"units":[{"id":"a"},{"id":"b","duration":18446744073709551615,"depends_on":["a","b","ghost"],"deps":["x"]},{"id":"a","duration":0}]})",
       R"({"units":[{"id":"a","duration":0,"depends_on":[]},{"id":"b","duration":18446744073709551615,)"
       R"("depends_on":["a","b","ghost"]},{"id":"a","duration":0,"depends_on":[]}]})"},
      {R"([[["a"],["b",3,["a"]]]])",
       R"({"units":[{"id":"a","duration":0,"depends_on":[]},{"id":"b","duration":3,"depends_on":["a"]}]})"},
  });
}

TEST(ScheduleGraphCodec, Failures) {
  expect_failures<ScheduleGraph>({
      {R"({"units":[{"id":"a"},{"duration":1}]})", "missing field `id`"},
      {R"({"units":[{"id":"a","duration":2.5}]})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"units":[{"id":"a","duration":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"units":[{"id":"a","duration":null}]})", "invalid type: unit value, expected u64"},
      {R"({"units":[{"id":"a","depends_on":null}]})", "invalid type: unit value, expected a sequence"},
      {R"({"units":[{"id":"a","depends_on":[1]}]})", "invalid type: integer `1`, expected a string"},
      {R"({"units":null})", "invalid type: unit value, expected a sequence"},
      {R"({"units":[],"units":[]})", "duplicate field `units`", true},
      {R"({"units":[[]]})", "invalid length 0, expected struct ScheduleUnit with 3 elements"},
      {R"("g")", R"(invalid type: string "g", expected struct ScheduleGraph)"},
      {R"({"units":[5]})", "invalid type: integer `5`, expected struct ScheduleUnit"},
  });
}

#define REQ_DEFAULTS_AFTER_CADENCE                                                               \
  ",\"durable\":true,\"working_dir\":null,\"env\":{},\"timeout_secs\":null}"

TEST(ScheduleReqCodec, RoundTrips) {
  expect_round_trips<ScheduleReq>({
      {R"({"name":"n","program":"p","cadence":{"interval_secs":60}})",
       R"({"name":"n","program":"p","args":[],"cadence":{"interval_secs":60,"cron":null})" REQ_DEFAULTS_AFTER_CADENCE},
      // Both or neither cadence member: decoded, judged later by the scheduling entry.
      {R"({"name":"n","program":"p","cadence":{}})",
       R"({"name":"n","program":"p","args":[],"cadence":{"interval_secs":null,"cron":null})" REQ_DEFAULTS_AFTER_CADENCE},
      {R"({"permission_tier":3,"cadence":{"cron":"0 * * * *","interval_secs":5},"durable":false,"program":"p","name":"n",)"
       R"("args":["-v",""],"working_dir":"/w","env":{"B":"2","A":"1","A":"3"},"timeout_secs":0})",
       R"({"name":"n","program":"p","args":["-v",""],"cadence":{"interval_secs":5,"cron":"0 * * * *"},)"
       R"("durable":false,"working_dir":"/w","env":{"A":"3","B":"2"},"timeout_secs":0})"},
      {R"({"name":"n","program":"p","cadence":{"cron":null},"working_dir":null,"timeout_secs":null})",
       R"({"name":"n","program":"p","args":[],"cadence":{"interval_secs":null,"cron":null})" REQ_DEFAULTS_AFTER_CADENCE},
      {R"(["n","p",[],[null,"@daily"]])",
       R"({"name":"n","program":"p","args":[],"cadence":{"interval_secs":null,"cron":"@daily"})" REQ_DEFAULTS_AFTER_CADENCE},
      {R"(["n","p",["a"],{"interval_secs":1},false,"/w",{"K":"v"},9])",
       R"({"name":"n","program":"p","args":["a"],"cadence":{"interval_secs":1,"cron":null},"durable":false,)"
       R"("working_dir":"/w","env":{"K":"v"},"timeout_secs":9})"},
  });
}

TEST(ScheduleReqCodec, Failures) {
  expect_failures<ScheduleReq>({
      {R"({"program":"p","cadence":{}})", "missing field `name`"},
      {R"({"name":"n","cadence":{}})", "missing field `program`"},
      {R"({"name":"n","program":"p"})", "missing field `cadence`"},
      {R"({"name":"n","program":"p","cadence":null})", "invalid type: unit value, expected struct Cadence"},
      {R"({"name":"n","program":"p","cadence":{},"durable":null})", "invalid type: unit value, expected a boolean"},
      {R"({"name":"n","program":"p","cadence":{},"env":{"K":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","program":"p","cadence":{},"env":null})", "invalid type: unit value, expected a map"},
      {R"({"name":"n","program":"p","cadence":{},"args":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"name":"n","program":"p","cadence":{},"timeout_secs":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"name":"n","program":"p","cadence":{},"timeout_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","program":"p","cadence":{"interval_secs":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","program":"p","cadence":{"cron":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","name":"n","program":"p","cadence":{}})", "duplicate field `name`", true},
      {R"({"name":"n","program":"p","cadence":{"cron":"a","cron":"b"}})", "duplicate field `cron`", true},
      {R"(["n","p",[]])", "invalid length 3, expected struct ScheduleReq with 8 elements"},
      {R"(["n","p",[],[60]])", "invalid length 1, expected struct Cadence with 2 elements"},
      {R"(["n","p",[],[]])", "invalid length 0, expected struct Cadence with 2 elements"},
      {"7", "invalid type: integer `7`, expected struct ScheduleReq"},
  });
}

TEST(ScheduleReqCodec, DefaultsOfAMinimalRequest) {
  const auto req = kiv::json::read<ScheduleReq>(R"({"name":"n","program":"p","cadence":{"interval_secs":60}})");
  EXPECT_TRUE(req.args.empty());
  EXPECT_TRUE(req.durable);
  EXPECT_EQ(req.working_dir, std::nullopt);
  EXPECT_TRUE(req.env.empty());
  EXPECT_EQ(req.timeout_secs, std::nullopt);
  EXPECT_EQ(req.cadence, (Cadence{60, std::nullopt}));
}

}  // namespace
}  // namespace kiv::scheduler
