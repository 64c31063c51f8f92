#include "kiv/external_agents/health.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/detection.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "stand_in.hpp"

namespace kiv::external_agents {
namespace health_test {

using namespace std::chrono_literals;
using kiv::json::Value;
using kiv::testing::TempDir;
using Status = ExternalAgentHealthStatus;

const AgentCliAdapter& claude() { return agent_cli_adapters()[0]; }
const AgentCliAdapter& codex() { return agent_cli_adapters()[1]; }
const AgentCliAdapter& gemini() { return agent_cli_adapters()[2]; }

const std::string kGeminiReason =
    "gemini CLI has no headless auth-status command (running it without args triggers a browser OAuth flow); "
    "falling back to credential-file shape inspection. Ground truth requires an actual invocation.";

// A fresh cache dated by a manual clock, a fresh home, and a log of the stand-in's starts.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    env.set("HOME", home.path().string());
    env.set("KIV_AGENT_STAND_IN_LOG", log());
    set_health_clock_for_testing(&clock);
    reset_health_cache_for_testing();
  }
  ~HealthTest() override {
    reset_health_cache_for_testing();
    set_health_clock_for_testing(nullptr);
  }
  std::string log() const { return home.at("starts.jsonl"); }
  std::size_t starts() const { return test::log_lines(log()).size(); }

  kiv::testing::ScopedEnv env{"KIV_CLAUDE_CODE_BIN", "KIV_CODEX_BIN", "KIV_GEMINI_BIN", "USERPROFILE",
                              "KIV_AGENT_STATUS_PROBE_LIMIT_MS", "KIV_AGENT_STAND_IN_SCRIPT"};
  TempDir home;
  TempDir bin;
  base::ManualClock clock;
};

TEST(HealthReaders, CodexLoginStatus) {
  struct Case {
    int exit_code;
    const char* out;
    const char* err;
    Status status;
    Value details;
    std::optional<std::string> reason;
  };
  const Value none = Value::object();
  const Case cases[] = {
      {0, "Logged in using ChatGPT\n", "", Status::ready,
       Value::object({{"method", "ChatGPT"}, {"raw", "Logged in using ChatGPT"}}), std::nullopt},
      {0, "", "Logged in using an API key - sk-***", Status::ready,
       Value::object({{"method", "API key"}, {"raw", "Logged in using an API key - sk-***"}}), std::nullopt},
      {0, "logged in", "", Status::ready, Value::object({{"method", "Unknown"}, {"raw", "logged in"}}), std::nullopt},
      {1, "Logged in using ChatGPT", "", Status::unknown, none,
       "`codex login status` exited 1: Logged in using ChatGPT"},
      {0, "NOT LOGGED IN", "", Status::not_configured, Value::object({{"raw", "NOT LOGGED IN"}}),
       "Run `codex login` to authenticate"},
      {2, " out ", "Not logged in", Status::not_configured, Value::object({{"raw", "out\nNot logged in"}}),
       "Run `codex login` to authenticate"},
      {0, "Logged out", "", Status::not_configured, Value::object({{"raw", "Logged out"}}),
       "Run `codex login` to authenticate"},
      {0, "hello", "world", Status::unknown, none, "`codex login status` exited 0: hello\nworld"},
      {-1, "", "", Status::unknown, none, "`codex login status` exited -1: "},
  };
  for (const auto& c : cases) {
    ExternalAgentHealth health = new_agent_health("codex");
    adapters::codex::read_login_status({c.exit_code, c.out, c.err}, health);
    EXPECT_EQ(health.status, c.status) << c.out << c.err;
    EXPECT_EQ(health.details, c.details) << c.out << c.err;
    EXPECT_EQ(health.reason, c.reason) << c.out << c.err;
  }
}

TEST(HealthReaders, ClaudeAuthStatus) {
  struct Case {
    int exit_code;
    const char* out;
    const char* err;
    Status status;
    Value details;
    std::optional<std::string> reason;
  };
  const Value none = Value::object();
  const std::string login = "Run `claude auth login` to authenticate";
  const Case cases[] = {
      {0, R"({"loggedIn":true,"email":"a@b"})", "", Status::ready,
       Value::object({{"loggedIn", true}, {"email", "a@b"}}), std::nullopt},
      {0, R"({"loggedIn":"true"})", "", Status::not_configured, Value::object({{"loggedIn", "true"}}), login},
      {0, R"({"loggedIn":false})", "", Status::not_configured, Value::object({{"loggedIn", false}}), login},
      {0, R"({})", "", Status::not_configured, Value::object(), login},
      {0, "[true]\n", "", Status::not_configured, Value::array({true}), login},
      {3, "{}", "  boom \n", Status::unknown, none, "`claude auth status` exited 3; stderr: boom"},
      {0, "", " warn ", Status::unknown, none,
       "could not parse `claude auth status` output (EOF while parsing a value at line 1 column 0); stderr:  warn "},
  };
  for (const auto& c : cases) {
    ExternalAgentHealth health = new_agent_health("claude-code");
    adapters::claude_code::read_auth_status({c.exit_code, c.out, c.err}, health);
    EXPECT_EQ(health.status, c.status) << c.out;
    EXPECT_EQ(health.details, c.details) << c.out;
    EXPECT_EQ(health.reason, c.reason) << c.out;
  }
}

TEST_F(HealthTest, StatusCommandsOfTheStandIns) {
  ExternalAgentHealth health = kiv::testing::run(external_agent_health(claude(), test::stand_in("claude"), false));
  EXPECT_EQ(health.id, "claude-code");
  EXPECT_EQ(health.status, Status::ready);
  EXPECT_EQ(health.details, Value::object({{"loggedIn", true}, {"authMethod", "claude.ai"}}));
  EXPECT_EQ(health.checked_at, unix_now_secs(clock));

  health = kiv::testing::run(external_agent_health(codex(), test::stand_in("codex"), false));
  EXPECT_EQ(health.status, Status::ready);
  EXPECT_EQ(health.details["method"], Value("ChatGPT"));

  const auto lines = test::log_lines(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["argv"], Value::array({test::stand_in("claude"), "auth", "status"}));
  EXPECT_EQ(lines[1]["argv"], Value::array({test::stand_in("codex"), "login", "status"}));
}

TEST_F(HealthTest, FailedStatusCommands) {
  // Ended by a signal: exit code -1.
  const std::string killed = test::link_stand_in(
      bin.path(), "codex", Value::object({{"login status", Value::object({{"stdout", "?"}, {"signal", 9}})}}));
  ExternalAgentHealth health = kiv::testing::run(codex().probe_sign_in(killed));
  EXPECT_EQ(health.status, Status::unknown);
  EXPECT_EQ(health.reason, "`codex login status` exited -1: ?");

  // Missing binary.
  health = kiv::testing::run(claude().probe_sign_in(bin.at("missing/claude")));
  EXPECT_EQ(health.status, Status::network_error);
  EXPECT_EQ(health.reason, "status probe failed: spawn failed: No such file or directory");
  EXPECT_EQ(health.details, Value::object());

  // Prints nothing and never exits: timed out, child killed.
  env.set("KIV_AGENT_STATUS_PROBE_LIMIT_MS", "1500");  // lowered from 5 s, room for a busy machine
  const std::string hangs =
      test::link_stand_in(bin.path(), "claude", Value::object({{"auth status", Value::object({{"hang", true}})}}));
  health = kiv::testing::run(claude().probe_sign_in(hangs));
  EXPECT_EQ(health.status, Status::network_error);
  EXPECT_EQ(health.reason, "status probe failed: timed out");
  const auto lines = test::log_lines(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(kiv::testing::process_gone(static_cast<pid_t>(lines[1]["pid"].get_u64().value_or(0))));
}

TEST_F(HealthTest, GeminiFromCredentialFiles) {
  struct Case {
    const char* file;
    const char* content;
    Status status;
  };
  const Case cases[] = {
      {nullptr, nullptr, Status::not_configured},
      {".gemini/", nullptr, Status::unknown},
      {".gemini/oauth_creds.json", R"({"refresh_token":"r"})", Status::ready},
      {".gemini/settings.json", R"({"apiKey":"k"})", Status::ready},
      {".gemini/oauth_creds.json", "not json", Status::unknown},
  };
  for (const auto& c : cases) {
    TempDir case_home;
    env.set("HOME", case_home.path().string());
    if (c.file != nullptr && c.content == nullptr) case_home.mkdir(c.file);
    if (c.content != nullptr) case_home.write(c.file, c.content);
    ExternalAgentHealth health = kiv::testing::run(gemini().probe_sign_in("/nonexistent/gemini"));
    EXPECT_EQ(health.id, "gemini");
    EXPECT_EQ(health.status, c.status) << (c.file ? c.file : "no directory");
    EXPECT_EQ(health.reason, kGeminiReason);
    EXPECT_EQ(health.details, Value::object());
  }
  env.unset("HOME");
  ExternalAgentHealth health = kiv::testing::run(gemini().probe_sign_in(""));
  EXPECT_EQ(health.status, Status::unknown);
  EXPECT_EQ(health.reason, "HOME/USERPROFILE unset; cannot inspect ~/.gemini");
  EXPECT_EQ(starts(), 0u);
}

TEST_F(HealthTest, CacheKeepsARecordThirtySeconds) {
  const std::string path = test::stand_in("codex");
  const ExternalAgentHealth first = kiv::testing::run(external_agent_health(codex(), path, false));
  ASSERT_EQ(starts(), 1u);

  clock.advance(29s);
  EXPECT_EQ(kiv::testing::run(external_agent_health(codex(), path, false)), first);
  EXPECT_EQ(starts(), 1u);

  // Forced: probes again and replaces the entry.
  const ExternalAgentHealth forced = kiv::testing::run(external_agent_health(codex(), path, true));
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(forced.checked_at, first.checked_at + 29);
  clock.advance(29s);
  EXPECT_EQ(kiv::testing::run(external_agent_health(codex(), path, false)), forced);
  EXPECT_EQ(starts(), 2u);

  clock.advance(1s);  // 30 seconds old: stale
  const ExternalAgentHealth later = kiv::testing::run(external_agent_health(codex(), path, false));
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(later.checked_at, forced.checked_at + 30);

  // An entry dated ahead of the clock (the clock was set back) counts as fresh.
  clock.set_system_now(clock.system_now() - std::chrono::hours(1));
  EXPECT_EQ(kiv::testing::run(external_agent_health(codex(), path, false)), later);
  EXPECT_EQ(starts(), 3u);

  // A failed probe is cached too; entries are per adapter.
  const ExternalAgentHealth failed = kiv::testing::run(external_agent_health(claude(), bin.at("missing"), false));
  EXPECT_EQ(failed.status, Status::network_error);
  EXPECT_EQ(kiv::testing::run(external_agent_health(claude(), test::stand_in("claude"), false)), failed);
  EXPECT_EQ(starts(), 3u);
}

TEST_F(HealthTest, CollectKeepsDetectionsVerdictAndProbesInOrder) {
  AgentCliInfo unusable;
  unusable.id = "codex";
  unusable.binary_path = bin.at("codex");
  ExternalAgentHealth verdict = new_agent_health("codex");
  verdict.status = Status::not_executable;
  verdict.reason = "file is not executable (no +x bit) at " + unusable.binary_path;
  unusable.health = verdict;
  unusable.execution = CliUnusable{*verdict.reason, verdict.checked_at};

  AgentCliInfo usable;
  usable.id = "claude-code";
  usable.binary_path = test::stand_in("claude");
  AgentCliInfo stranger = usable;
  stranger.id = "claude";

  auto collected = kiv::testing::run(collect_external_agent_health({unusable, stranger, usable}, false));
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0], verdict);
  EXPECT_EQ(collected[1].id, "claude-code");
  EXPECT_EQ(collected[1].status, Status::ready);
  EXPECT_EQ(starts(), 1u);  // only the usable claude was started
}

TEST_F(HealthTest, HealthForIdRunsDetection) {
  env.set("KIV_CODEX_BIN", test::stand_in("codex"));
  env.set("PATH", "");
  auto health = kiv::testing::run(external_agent_health_for_id("codex", false));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, Status::ready);
  // The executable name is not an id; an undetected tool gives nothing.
  EXPECT_EQ(kiv::testing::run(external_agent_health_for_id("claude", false)), std::nullopt);
  EXPECT_EQ(kiv::testing::run(external_agent_health_for_id("claude-code", false)), std::nullopt);
}

}  // namespace
}  // namespace kiv::external_agents
