#include "kiv/registry/supervisor_views.hpp"

#include <gtest/gtest.h>

#include "kiv/json/value.hpp"

namespace kiv::registry {
namespace supervisor_views_test {

constexpr const char* kSpecMembers =
    R"("id":"a","name":"A","command":"/bin/a","args":[],"cwd":null,"env":{},"restart":"on_failure",)"
    R"("max_restarts":10,"backoff_secs":5,"auto_start":false,"token":"","capabilities":[])";

TEST(ManagedAgentView, Written) {
  ManagedAgent stopped{.spec = {.id = "a", .name = "A", .command = "/bin/a"}};
  EXPECT_EQ(kiv::json::write(stopped), std::string("{") + kSpecMembers +
                                           R"(,"status":"stopped","pid":null,"last_exit_code":null,)"
                                           R"("restart_count":0,"started_at":null})");

  ManagedAgent blocked = stopped;
  blocked.status = AgentRunState::backoff;
  blocked.pid = 4294967295u;
  blocked.last_exit_code = -9;
  blocked.restart_count = 3;
  blocked.started_at = -1;
  blocked.blocked_by_pid = 77;
  EXPECT_EQ(kiv::json::write(std::vector<ManagedAgent>{blocked}),
            std::string("[{") + kSpecMembers +
                R"(,"status":"backoff","pid":4294967295,"last_exit_code":-9,"restart_count":3,"started_at":-1,)"
                R"("blocked_by_pid":77}])");

  // As a value (embedded in a larger answer) the members come in name order.
  const std::string embedded = kiv::json::write(kiv::json::to_value(stopped));
  EXPECT_TRUE(embedded.starts_with(R"({"args":[],"auto_start":false,"backoff_secs":5,"capabilities":[],)"
                                   R"("command":"/bin/a","cwd":null,"env":{},"id":"a","last_exit_code":null,)"))
      << embedded;
  EXPECT_EQ(kiv::json::to_value(stopped), kiv::json::parse(kiv::json::write(stopped)));
}

TEST(ManagedAgentView, RunStateNames) {
  const std::pair<AgentRunState, const char*> names[] = {
      {AgentRunState::stopped, R"("stopped")"}, {AgentRunState::starting, R"("starting")"},
      {AgentRunState::running, R"("running")"}, {AgentRunState::backoff, R"("backoff")"},
      {AgentRunState::errored, R"("errored")"},
  };
  for (const auto& [state, name] : names) {
    EXPECT_EQ(kiv::json::write(state), name);
    EXPECT_EQ(kiv::json::read<AgentRunState>(name), state);
  }
  // The targets of a wait are a list of these names.
  EXPECT_EQ(kiv::json::read<std::vector<AgentRunState>>(R"(["running","errored"])"),
            (std::vector<AgentRunState>{AgentRunState::running, AgentRunState::errored}));
}

TEST(StopSignalText, Read) {
  EXPECT_EQ(read_stop_signal(std::nullopt), StopSignal::term);
  EXPECT_EQ(read_stop_signal("term"), StopSignal::term);
  EXPECT_EQ(read_stop_signal("kill"), StopSignal::kill);
  const char* refused[] = {"TERM", "", "term ", "\"term\"", "ki\\u006cl"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    try {
      (void)read_stop_signal(text);
      ADD_FAILURE() << "read";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.message(), "unknown variant `" + std::string(text) + "`, expected `term` or `kill`");
    }
  }
}

TEST(LogTailView, Written) {
  const LogTail tail{.lines = {"e1"},
                     .stderr_lines = {"e1"},
                     .stdout_total = 0,
                     .stderr_total = 4,
                     .stdout_path = "/h/.kiv/logs/a.stdout.log",
                     .stderr_path = "/h/.kiv/logs/a.stderr.log",
                     .more = true};
  EXPECT_EQ(kiv::json::write(tail),
            R"({"lines":["e1"],"stdout":[],"stderr":["e1"],"stdout_total":0,"stderr_total":4,)"
            R"("stdout_path":"/h/.kiv/logs/a.stdout.log","stderr_path":"/h/.kiv/logs/a.stderr.log","more":true})");
}

TEST(CommandCheckView, Written) {
  EXPECT_EQ(kiv::json::write(std::vector<CommandCheck>{
                {.id = "a", .command = "/bin/a", .ok = true},
                {.id = "b", .command = "b", .reason = "command must be an absolute path; PATH lookup is not allowed"}}),
            R"([{"id":"a","command":"/bin/a","ok":true},)"
            R"({"id":"b","command":"b","ok":false,"reason":"command must be an absolute path; PATH lookup is not allowed"}])");
}

}  // namespace
}  // namespace kiv::registry

namespace kiv::registry {
namespace supervisor_views_test {

TEST(SupervisorRecords, SlotViewAndErrors) {
  AgentSlot slot{.spec = {.id = "a", .name = "A", .command = "/bin/a"}, .status = AgentRunState::running, .pid = 42,
                 .restart_count = 1, .started_at = 1700000000};
  const ManagedAgent view = build_managed_agent(slot);
  EXPECT_EQ(view.pid, 42u);
  EXPECT_EQ(view.status, AgentRunState::running);
  EXPECT_EQ(build_managed_agent(slot.spec), ManagedAgent{.spec = slot.spec});

  EXPECT_EQ(display_name(AgentRunState::backoff), "Backoff");
  using enum SupervisorErrorKind;
  const std::pair<SupervisorError, const char*> texts[] = {
      {{invalid_id, "a/b"}, "invalid agent id (must be non-empty, alphanumeric + `-_.`): a/b"},
      {{invalid_command, "python3", "command must be an absolute path; PATH lookup is not allowed"},
       "invalid agent command: python3 (command must be an absolute path; PATH lookup is not allowed)"},
      {{not_found, "a"}, "agent a not found"},
      {{timeout, "a", "1.5s", AgentRunState::starting},
       "timed out after 1.5s waiting for agent a to reach a target status (last status: Starting)"},
      {{no_home_dir}, "could not resolve home directory"},
      {{io, "denied"}, "supervisor I/O error: denied"},
      {{json, "missing field `id`"}, "supervisor JSON error: missing field `id`"},
      {{other, "supervisor singleton not set after init"}, "supervisor singleton not set after init"},
      {{already_owned, "/h/.kiv/agents.json.lock"},
       "another supervisor already owns this manifest (lock file: /h/.kiv/agents.json.lock). Refusing to spawn duplicates."},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace kiv::registry
