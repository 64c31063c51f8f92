#include <gtest/gtest.h>

#include "kiv/registry/agent_process.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::registry {
namespace {

TEST(AgentProcessSpec, Defaults) {
  const auto agent = kiv::json::read<AgentProcessSpec>(R"({"id":"a","name":"A","command":"/bin/agent"})");
  EXPECT_EQ(agent, (AgentProcessSpec{.id = "a", .name = "A", .command = "/bin/agent"}));
  EXPECT_TRUE(agent.args.empty() && agent.env.empty() && agent.capabilities.empty());
  EXPECT_EQ(agent.restart, RestartPolicy::on_failure);
  EXPECT_EQ(agent.max_restarts, 10u);
  EXPECT_EQ(agent.backoff_secs, 5u);
  EXPECT_FALSE(agent.auto_start);
  EXPECT_FALSE(agent.cwd || agent.token);
  EXPECT_EQ(kiv::json::read<AgentProcessSpec>(R"({"id":"a","name":"A","command":"/bin/agent","cwd":null})"), agent);
  EXPECT_EQ(kiv::json::read<AgentProcessSpec>(R"(["a","A","/bin/agent"])"), agent);
  const auto full = kiv::json::read<AgentProcessSpec>(
      R"(["a","A","c",["-v"],"/w",{"K":"V"},{"always":null},3,60,true,"tok",["web"]])");
  EXPECT_EQ(full.restart, RestartPolicy::always);
  EXPECT_EQ(full.env.at("K"), "V");
  EXPECT_EQ(full.token, "tok");
}

TEST(AgentProcessSpec, Refusals) {
  kiv::testing::expect_failures<AgentProcessSpec>({
      {R"({"id":"a","name":"A","command":"c","args":null})", "invalid type: unit value, expected a sequence"},
      {R"(["a","A"])", "invalid length 2, expected struct AgentSpec with 12 elements"},
      {R"({"id":"a","name":"A","command":"c","restart":"sometimes"})",
       "unknown variant `sometimes`, expected one of `never`, `on_failure`, `always`"},
      {R"({"id":"a","name":"A","command":"c","restart":"Always"})",
       "unknown variant `Always`, expected one of `never`, `on_failure`, `always`"},
      {R"({"id":"a","name":"A","command":"c","max_restarts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"A","command":"c","max_restarts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","name":"A","command":"c","backoff_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","name":"A","command":"c","env":{"K":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","name":"A"})", "missing field `command`"},
      {R"({"id":"a","id":"b","name":"A","command":"c"})", "duplicate field `id`", true},
      {R"("a")", "invalid type: string \"a\", expected struct AgentSpec"},
  });
}

}  // namespace
}  // namespace kiv::registry
