#include "kiv/external_agents/detection.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/external_agents/adapters.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "stand_in.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::external_agents {
namespace detection_test {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::TempDir;

// The environment detection reads, cleared of what the developer's shell may hold.
struct DetectionEnv {
  kiv::testing::ScopedEnv env{"KIV_CLAUDE_CODE_BIN", "KIV_CODEX_BIN", "KIV_GEMINI_BIN",
                              "KIV_AGENT_VERSION_PROBE_LIMIT_MS", "KIV_AGENT_STAND_IN_SCRIPT",
                              "KIV_AGENT_STAND_IN_LOG", "USERPROFILE"};
  TempDir home;
  DetectionEnv() { env.set("HOME", home.path().string()); }
};

const AgentCliAdapter& adapter(int i) { return agent_cli_adapters()[static_cast<std::size_t>(i)]; }

std::optional<AgentCliInfo> probe(int i, const std::string& path_var, const fs::path& home) {
  // No excluded prefixes: the test directories live in the scratch directory.
  return kiv::testing::run(probe_agent_cli(adapter(i), path_var, home, {}));
}

std::string unusable_reason(const AgentCliInfo& info) {
  const auto* unusable = std::get_if<CliUnusable>(&info.execution);
  return unusable != nullptr ? unusable->reason : std::string("<runnable>");
}

TEST(Detection, ParseVersionText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2.1.0 (build 77)", "2.1.0"},
      {"tool-cli 0.9.4", "0.9.4"},
      {"4.0.1,", "4.0.1"},
      {"beta build", std::nullopt},
      {"codex-cli\u00a00.46.0-alpha.3)\n", "0.46.0-alpha.3"},
      {"v1.0 7", "7"},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version_text(text), expected) << text;
}

TEST(Detection, OverrideVariableAndHome) {
  EXPECT_EQ(override_variable_name("claude-code"), "KIV_CLAUDE_CODE_BIN");
  EXPECT_EQ(override_variable_name("codex"), "KIV_CODEX_BIN");
  kiv::testing::ScopedEnv env{"KIV_CODEX_BIN", "HOME", "USERPROFILE"};
  EXPECT_EQ(binary_override("codex"), std::nullopt);
  env.set("KIV_CODEX_BIN", " \t\u00a0");
  EXPECT_EQ(binary_override("codex"), std::nullopt);
  env.set("KIV_CODEX_BIN", "  /opt/codex ");
  EXPECT_EQ(binary_override("codex"), "/opt/codex");
  EXPECT_EQ(home_dir(), std::nullopt);
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(home_dir(), fs::path("/profile"));
  env.set("HOME", "");
  EXPECT_EQ(home_dir(), fs::path(""));
}

TEST(Detection, PathCandidates) {
  TempDir dir;
  const std::string a = test::link_stand_in(dir / "a", "claude");
  fs::create_directories(dir / "b");
  fs::create_symlink(a, dir / "b" / "claude");  // reaches the same file as a/claude
  fs::create_symlink(dir / "gone", dir / "b" / "codex");  // dangling: still a candidate
  const std::string A = (dir / "a").string(), B = (dir / "b").string();

  EXPECT_EQ(path_candidates("claude", ":" + A + "::", {}), std::vector<std::string>{A + "/claude"});
  EXPECT_EQ(path_candidates("claude", B + "/:" + A, {}), std::vector<std::string>{B + "/claude"});
  EXPECT_EQ(path_candidates("codex", A + ":" + B, {}), std::vector<std::string>{B + "/codex"});
  EXPECT_TRUE(path_candidates("gemini", A + ":" + B, {}).empty());
  EXPECT_TRUE(path_candidates("claude", "", {}).empty());
  // An entry under a scratch directory is never a candidate.
  ASSERT_TRUE(A.starts_with("/tmp/")) << "the test expects its scratch directory under /tmp";
  EXPECT_TRUE(path_candidates("claude", A, temp_dir_prefixes()).empty());
  // The prefix ends with a slash: /tmpfoo is another directory.
  EXPECT_EQ(path_candidates("claude", A, {"/tmpx/"}), std::vector<std::string>{A + "/claude"});
}

TEST(Detection, CheckExecutable) {
  TempDir dir;
  const std::string plain = dir.write("plain", "x");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_EQ(check_executable(plain), "file is not executable (no +x bit)");
  EXPECT_EQ(check_executable(dir.path().string()), "not a regular file");
  EXPECT_EQ(check_executable(dir.at("missing")), "cannot stat: No such file or directory");
  EXPECT_EQ(check_executable(dir.at("dangling")),
            "dangling symlink — the target no longer exists (No such file or directory); an app bundle it pointed "
            "into was probably moved or updated");
  ::chmod(plain.c_str(), 0010);  // one execute bit is enough
  EXPECT_EQ(check_executable(plain), std::nullopt);
}

TEST(Detection, CandidatesInOrder) {
  DetectionEnv e;
  TempDir dir;
  // A first candidate without execute bits, then a good one: the good one, no trace of the first.
  dir.write("noexec/claude", "#!/bin/sh\n");
  test::link_stand_in(dir / "good", "claude");
  auto info = probe(0, dir.at("noexec") + ":" + dir.at("good"), e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->binary_path, dir.at("good/claude"));
  EXPECT_EQ(info->version, "1.2.3");
  EXPECT_EQ(info->execution, AgentCliReadiness(CliRunnable{}));
  EXPECT_FALSE(info->health.has_value());
  EXPECT_EQ(info->display_name, "Claude Code");
  EXPECT_EQ(info->auth_kind, AuthKind::unauthenticated);
  EXPECT_FALSE(is_unusable(*info));

  // Found nowhere: no record.
  EXPECT_EQ(probe(0, dir.at("empty"), e.home.path()), std::nullopt);
}

TEST(Detection, UnusableCandidates) {
  DetectionEnv e;
  TempDir dir;
  const std::string noexec = dir.write("noexec/codex", "#!/bin/sh\n");
  auto info = probe(1, dir.at("noexec"), e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(unusable_reason(*info), "file is not executable (no +x bit) at " + noexec);
  ASSERT_TRUE(info->health.has_value());
  EXPECT_EQ(info->health->status, ExternalAgentHealthStatus::not_executable);
  EXPECT_EQ(info->health->details, Value::object({{"binary_path", noexec}}));
  EXPECT_EQ(info->health->reason, unusable_reason(*info));
  EXPECT_EQ(info->health->checked_at, std::get<CliUnusable>(info->execution).checked_at);
  EXPECT_EQ(info->binary_path, noexec);
  EXPECT_TRUE(is_unusable(*info));

  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "moved-away", dir / "dangling" / "codex");
  info = probe(1, dir.at("dangling"), e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(unusable_reason(*info).starts_with("dangling symlink — the target no longer exists (No such file"))
      << unusable_reason(*info);
  EXPECT_TRUE(unusable_reason(*info).ends_with(" at " + dir.at("dangling/codex")));

  // Executable but impossible to start.
  const std::string broken = dir.write("broken/codex", "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  info = probe(1, dir.at("broken"), e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(unusable_reason(*info), "cannot execute: No such file or directory at " + broken);

  // Killed by signal 9 answering --version.
  test::link_stand_in(dir / "killed", "codex", Value::object({{"--version", Value::object({{"signal", 9}})}}));
  info = probe(1, dir.at("killed"), e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(unusable_reason(*info),
            "killed by signal 9 — binary was killed at exec; on macOS this is usually Gatekeeper quarantine (check "
            "`xattr -l <path>` for com.apple.quarantine) at " +
                dir.at("killed/codex"));
}

TEST(Detection, OverrideSettings) {
  DetectionEnv e;
  TempDir dir;
  // A missing file named by the override: the note names the variable.
  e.env.set("KIV_GEMINI_BIN", dir.at("missing/gemini"));
  auto info = probe(2, "", e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(unusable_reason(*info),
            "cannot stat: No such file or directory (pinned by $KIV_GEMINI_BIN) at " + dir.at("missing/gemini"));

  // An override in a scratch directory is used as it is, PATH never looked at.
  const std::string pinned = test::link_stand_in(dir / "pinned", "codex");
  e.env.set("KIV_CODEX_BIN", "  " + pinned + "\n");
  info = probe(1, "/nonexistent", e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->binary_path, pinned);
  EXPECT_EQ(info->version, "1.2.3");

  // A blank override is ignored and PATH searched.
  e.env.set("KIV_CODEX_BIN", "   ");
  test::link_stand_in(dir / "onpath", "codex", Value::object({{"--version", Value::object({{"stdout", "codex 9.9.9"}})}}));
  info = probe(1, dir.at("onpath"), e.home.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "9.9.9");
}

TEST(Detection, UnversionedAnswersStayRunnable) {
  DetectionEnv e;
  // Lowered from 2 s, with room for the stand-in to start on a busy machine.
  e.env.set("KIV_AGENT_VERSION_PROBE_LIMIT_MS", "1500");
  const std::string log = e.home.at("log.jsonl");
  e.env.set("KIV_AGENT_STAND_IN_LOG", log);
  struct Case {
    const char* what;
    Value step;
  };
  const Case cases[] = {
      {"exits 1", Value::object({{"stdout", "claude 1.0.0"}, {"exit", 1}})},
      {"hangs", Value::object({{"hang", true}})},
      {"killed by another signal", Value::object({{"stdout", "claude 1.0.0"}, {"signal", 15}})},
      {"prints nothing", Value::object({{"stdout", " \n"}})},
      {"not UTF-8", Value::object({{"stdout_hex", "312e30ff"}})},
      {"no version word", Value::object({{"stdout", "beta build"}})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test::link_stand_in(dir / "bin", "claude", Value::object({{"--version", c.step}}));
    auto info = probe(0, dir.at("bin"), e.home.path());
    ASSERT_TRUE(info.has_value()) << c.what;
    EXPECT_EQ(info->execution, AgentCliReadiness(CliRunnable{})) << c.what;
    EXPECT_EQ(info->version, std::nullopt) << c.what;
    EXPECT_EQ(info->binary_path, dir.at("bin/claude")) << c.what;
  }
  // The hanging child was killed when its time ran out.
  const auto starts = test::log_lines(log);
  ASSERT_EQ(starts.size(), std::size(cases));
  EXPECT_TRUE(kiv::testing::process_gone(static_cast<pid_t>(starts[1]["pid"].get_u64().value_or(0))));
}

// Detection passes over PATH entries under the scratch directories; a checkout there (under
// /tmp, say) has its stand-ins on such an entry, so the tests that find them through PATH can
// only check that they are passed over.
bool stand_ins_in_scratch() {
  const std::string dir = kiv::testing::stand_ins_dir() + "/";
  for (const std::string& prefix : temp_dir_prefixes()) {
    if (dir.starts_with(prefix)) return true;
  }
  return false;
}

TEST(Detection, DetectsTheStandInsSortedById) {
  DetectionEnv e;
  e.home.write(".codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  auto infos = kiv::testing::run(detect_agent_clis_from(kiv::testing::stand_ins_dir(), e.home.path()));
  // The same from the runtime's bare executor, many threads and no strand.
  for (int i = 0; i < 3; ++i) {
    auto bare = kiv::testing::start_on_bare_executor(detect_agent_clis_from(kiv::testing::stand_ins_dir(), e.home.path()));
    ASSERT_EQ(bare.wait_for(kiv::testing::kSoon), std::future_status::ready);
    const auto again = bare.get();
    ASSERT_EQ(again.size(), infos.size());
    for (std::size_t k = 0; k < again.size(); ++k) {
      EXPECT_EQ(again[k].id, infos[k].id);
      EXPECT_EQ(again[k].version, infos[k].version);
    }
  }
  if (stand_ins_in_scratch()) {
    EXPECT_TRUE(infos.empty());
    GTEST_SKIP() << "the stand-ins sit under a scratch directory, which detection passes over";
  }
  ASSERT_EQ(infos.size(), 3u);
  const char* ids[] = {"claude-code", "codex", "gemini"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(infos[i].id, ids[i]);
    EXPECT_EQ(infos[i].version, "1.2.3");
    EXPECT_EQ(infos[i].capabilities, agent_cli_adapters()[i].tool.capabilities);
    EXPECT_EQ(infos[i].binary_path, kiv::testing::stand_ins_dir() + "/" + std::string(agent_cli_adapters()[i].executable()));
  }
  EXPECT_EQ(infos[1].auth_kind, AuthKind::api_key);
  EXPECT_EQ(infos[0].auth_kind, AuthKind::unauthenticated);

  // Nothing on PATH and no override: nothing detected.
  EXPECT_TRUE(kiv::testing::run(detect_agent_clis_from("", e.home.path())).empty());
}

TEST(Detection, DetectReadsPathAndHome) {
  DetectionEnv e;
  e.env.set("PATH", ":" + kiv::testing::stand_ins_dir() + "::");
  e.env.unset("HOME");
  auto infos = kiv::testing::run(detect_agent_clis());
  if (stand_ins_in_scratch()) {
    EXPECT_TRUE(infos.empty());
    GTEST_SKIP() << "the stand-ins sit under a scratch directory, which detection passes over";
  }
  ASSERT_EQ(infos.size(), 3u);
  // Without HOME and USERPROFILE the credentials are looked for under "/".
  EXPECT_EQ(infos[2].auth_kind, adapters::gemini::inspect_credentials("/"));
  e.env.unset("PATH");
  EXPECT_TRUE(kiv::testing::run(detect_agent_clis()).empty());
}

}  // namespace
}  // namespace kiv::external_agents
