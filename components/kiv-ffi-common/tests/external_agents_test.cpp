// The external-agent bridges against the coding-agent stand-in: the detection cache (filled once,
// replaced by detection), health by id, options errors, and a run's result and failure texts.
#include "kiv/ffi_common/external_agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/base/runtime.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "runtime_waiter.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::ffi_common {
namespace external_agents_test {

namespace fs = std::filesystem;

using RuntimeWaiter = test_support::RuntimeWaiter<>;

std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

// Ids of a JSON array of records.
std::string ids(const BridgeResult& r) {
  std::string out;
  const json::Value list = json::parse(text(r));
  for (const json::Value& v : list.as_array()) out += v["id"].as_string() + " ";
  return out;
}

class ExternalAgentsBridge : public ::testing::Test {
 protected:
  ExternalAgentsBridge() {
    dir.mkdir("bin");
    dir.mkdir("home");
    env.set("PATH", dir.at("bin"));
    env.set("HOME", dir.at("home"));
    env.set("TMPDIR", dir.at("home"));
  }
  // The stand-in playing `tool`, named by its override setting (PATH entries under the scratch
  // directories are never looked at).
  void install(const std::string& tool, const std::string& run_step = "{}") {
    fs::create_symlink(kiv::testing::stand_ins_dir() + "/coding-agent", dir / "bin" / tool);
    std::ofstream(dir.at("bin/" + tool + ".script.json")) << R"({"run":)" << run_step << "}";
    env.set(tool == "claude" ? "KIV_CLAUDE_CODE_BIN" : tool == "codex" ? "KIV_CODEX_BIN" : "KIV_GEMINI_BIN",
            dir.at("bin/" + tool));
  }
  kiv::testing::TempDir dir;
  kiv::testing::ScopedEnv env{"KIV_CLAUDE_CODE_BIN", "KIV_CODEX_BIN", "KIV_GEMINI_BIN", "KIV_AGENT_STAND_IN_SCRIPT",
                              "KIV_AGENT_STAND_IN_LOG", "PATH", "HOME", "USERPROFILE", "TMPDIR"};
  RuntimeWaiter waiter;
};

TEST_F(ExternalAgentsBridge, CacheFilledOnceReplacedByDetection) {
  install("codex");
  // Whatever an earlier test left, a detection sets the cache; listing then detects no more.
  EXPECT_EQ(ids(agents_detect_external_json(waiter, false)), "codex ");
  install("gemini");
  EXPECT_EQ(ids(agents_list_external_json(waiter, false)), "codex ");
  const json::Value with_health = json::parse(text(agents_list_external_json(waiter, true)));
  EXPECT_EQ(with_health[0]["health"]["id"].as_string(), "codex");
  EXPECT_TRUE(json::parse(text(agents_list_external_json(waiter, false)))[0].find("health") == nullptr);
  EXPECT_EQ(ids(agents_detect_external_json(waiter, false)), "codex gemini ");
  EXPECT_EQ(ids(agents_list_external_json(waiter, false)), "codex gemini ");
}

TEST_F(ExternalAgentsBridge, HealthByIdAndErrors) {
  install("claude");
  EXPECT_EQ(ids(agents_health_external_json(waiter, std::nullopt, false)), "claude-code ");
  EXPECT_EQ(json::parse(text(agents_health_external_json(waiter, "claude-code", true)))["status"].as_string(), "ready");
  EXPECT_EQ(text(agents_health_external_json(waiter, "claude", false)), "ERR no detected external agent with id `claude`");
  EXPECT_EQ(text(agents_health_external_json(waiter, "codex", false)), "ERR no detected external agent with id `codex`");
}

TEST_F(ExternalAgentsBridge, InvokeResultAndErrors) {
  install("gemini", R"({"stdout":"the answer"})");
  EXPECT_EQ(text(agents_invoke_external_json(waiter, "gemini", "q", "  ")).substr(0, 22), R"({"answer":"the answer")");
  const BridgeResult bad = agents_invoke_external_json(waiter, "gemini", "q", "[");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::runtime_error);
  EXPECT_EQ(bad.error().message.rfind("invalid options: ", 0), 0u);
  // An array is refused before anything runs, the empty one too.
  for (const char* options : {"[]", R"(["/tmp"])"}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(text(agents_invoke_external_json(waiter, "gemini", "q", options)),
              "ERR invalid options: invalid type: sequence, expected struct InvokeOptions at line 1 column 0");
  }
  EXPECT_EQ(text(agents_invoke_external_json(waiter, "claude", "q", std::nullopt)),
            "ERR subprocess spawn failed: no detected external agent with id `claude`");
}

}  // namespace
}  // namespace kiv::ffi_common
