#include <gtest/gtest.h>

#include "kiv/registry/agent_process.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::registry {
namespace agent_process_test {

TEST(AgentProcessSpec, Defaults) {
  const auto agent = kiv::json::read<AgentProcessSpec>(R"({"id":"a","name":"A","command":"/bin/agent"})");
  EXPECT_EQ(agent, (AgentProcessSpec{.id = "a", .name = "A", .command = "/bin/agent"}));
  EXPECT_TRUE(agent.args.empty() && agent.env.empty() && agent.capabilities.empty());
  EXPECT_EQ(agent.restart, RestartPolicy::on_failure);
  EXPECT_EQ(agent.max_restarts, 10u);
  EXPECT_EQ(agent.backoff_secs, 5u);
  EXPECT_FALSE(agent.auto_start);
  EXPECT_FALSE(agent.cwd);
  EXPECT_EQ(agent.token, "");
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
      {R"({"id":"a","name":"A","command":"c","token":null})", "invalid type: unit value, expected a string"},
      {R"({"id":"a","name":"A","command":"c","cwd":7})", "invalid type: integer `7`, expected path string"},
  });
}

constexpr const char* kMinimalWritten =
    R"({"id":"a","name":"A","command":"/bin/agent","args":[],"cwd":null,"env":{},"restart":"on_failure",)"
    R"("max_restarts":10,"backoff_secs":5,"auto_start":false,"token":"","capabilities":[]})";

TEST(AgentProcessSpec, WritesAllTwelveMembers) {
  kiv::testing::expect_round_trips<AgentProcessSpec>({
      {R"({"id":"a","name":"A","command":"/bin/agent"})", kMinimalWritten},
      {R"({"capabilities":["web"],"token":"t","auto_start":true,"backoff_secs":1,"max_restarts":0,"restart":"never",)"
       R"("env":{"B":"2","A":"1"},"cwd":"/w","args":["-v"],"command":"/c","name":"N","id":"i"})",
       R"({"id":"i","name":"N","command":"/c","args":["-v"],"cwd":"/w","env":{"A":"1","B":"2"},"restart":"never",)"
       R"("max_restarts":0,"backoff_secs":1,"auto_start":true,"token":"t","capabilities":["web"]})"},
  });
}

TEST(AgentProcessSpec, IndentedForm) {
  const auto agent = kiv::json::read<AgentProcessSpec>(R"({"id":"a","name":"A","command":"/bin/agent","env":{"K":"V"}})");
  EXPECT_EQ(kiv::json::write_pretty(agent),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"name\": \"A\",\n"
            "  \"command\": \"/bin/agent\",\n"
            "  \"args\": [],\n"
            "  \"cwd\": null,\n"
            "  \"env\": {\n"
            "    \"K\": \"V\"\n"
            "  },\n"
            "  \"restart\": \"on_failure\",\n"
            "  \"max_restarts\": 10,\n"
            "  \"backoff_secs\": 5,\n"
            "  \"auto_start\": false,\n"
            "  \"token\": \"\",\n"
            "  \"capabilities\": []\n"
            "}");
  EXPECT_EQ(kiv::json::read<AgentProcessSpec>(kiv::json::write_pretty(agent)), agent);
}

TEST(AgentProcessSpec, CwdThatIsNotUtf8FailsToWrite) {
  AgentProcessSpec agent{.id = "a", .name = "A", .command = "/c", .cwd = std::string("/w/\xff")};
  try {
    (void)kiv::json::write(agent);
    FAIL() << "written";
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
  EXPECT_THROW((void)kiv::json::to_value(agent), kiv::json::Error);
}

}  // namespace
}  // namespace kiv::registry

namespace kiv::registry {
namespace agent_process_test {

TEST(AgentProcessSpec, EnvAndUnknownMembers) {
  const auto agent = kiv::json::read<AgentProcessSpec>(
      R"({"id":"a","name":"A","command":"/c","env":{"B":"1","A":"x","A":"2"},"health_url":"h","restart":{"always":null}})");
  EXPECT_EQ(agent.env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "1"}}));
  EXPECT_EQ(agent.restart, RestartPolicy::always);
  EXPECT_EQ(kiv::json::write(agent),
            R"({"id":"a","name":"A","command":"/c","args":[],"cwd":null,"env":{"A":"2","B":"1"},"restart":"always",)"
            R"("max_restarts":10,"backoff_secs":5,"auto_start":false,"token":"","capabilities":[]})");
  EXPECT_EQ(kiv::testing::text_error<AgentProcessSpec>(R"({"name":"A"})"), "missing field `id`");
}

TEST(AgentList, ReadAndWritten) {
  EXPECT_EQ(read_agent_list("{}"), Manifest{});
  EXPECT_EQ(read_agent_list(" {\"agents\":[]} \n"), Manifest{});
  const Manifest two = read_agent_list(
      R"({"agents":[{"id":"a","name":"first","command":"/c"},{"id":"a","name":"second","command":"/c"}],"v":1})");
  ASSERT_EQ(two.agents.size(), 2u);
  EXPECT_EQ(two.agents[1].name, "second");
  kiv::testing::expect_failures<Manifest>({
      {R"({"agents":[]} x)", "trailing characters", true},
      {R"({"agents":[],"agents":[]})", "duplicate field `agents`", true},
      {R"({"agents":[{"id":"a"}]})", "missing field `name`"},
  });
  EXPECT_EQ(write_agent_list(Manifest{}), "{\n  \"agents\": []\n}");
  Manifest one;
  one.agents.push_back({.id = "a", .name = "A", .command = "/c", .env = {{"K", "V"}}, .token = "t"});
  EXPECT_EQ(write_agent_list(one),
            "{\n"
            "  \"agents\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"A\",\n"
            "      \"command\": \"/c\",\n"
            "      \"args\": [],\n"
            "      \"cwd\": null,\n"
            "      \"env\": {\n"
            "        \"K\": \"V\"\n"
            "      },\n"
            "      \"restart\": \"on_failure\",\n"
            "      \"max_restarts\": 10,\n"
            "      \"backoff_secs\": 5,\n"
            "      \"auto_start\": false,\n"
            "      \"token\": \"t\",\n"
            "      \"capabilities\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(read_agent_list(write_agent_list(one)), one);
}

}  // namespace
}  // namespace kiv::registry
