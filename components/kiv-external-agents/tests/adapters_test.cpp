#include "kiv/external_agents/adapters.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kiv/testing/temp_dir.hpp"

namespace kiv::external_agents {
namespace adapters_test {

TEST(AgentCliAdapters, TableOrderNamesAndFlags) {
  const auto adapters = agent_cli_adapters();
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].id(), "claude-code");
  EXPECT_EQ(adapters[0].executable(), "claude");
  EXPECT_EQ(adapters[1].id(), "codex");
  EXPECT_EQ(adapters[2].id(), "gemini");
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(adapters[i].kind, i);
  EXPECT_EQ(adapters[0].tool.capabilities, (AgentCliCapabilities{true, true, true, true, true, true}));
  EXPECT_EQ(adapters[1].tool.capabilities, (AgentCliCapabilities{true, false, false, true, true, true}));
  EXPECT_EQ(adapters[2].tool.capabilities, adapters[1].tool.capabilities);
  EXPECT_EQ(adapter_for_id("gemini"), &adapters[2]);
  EXPECT_EQ(adapter_for_id("claude"), nullptr);
}

// Files under a fresh home directory: relative path -> content; a path ending in "/" is a
// directory; content "<unreadable>" makes a directory in place of the file (it exists but cannot be
// read as a file, whoever runs the test).
using Files = std::map<std::string, std::string>;

struct CredentialCase {
  const char* what;
  Files files;
  AuthKind expected;
};

void check_cases(AuthKind (*inspect)(const std::filesystem::path&), const std::vector<CredentialCase>& cases) {
  for (const auto& c : cases) {
    kiv::testing::TempDir home;
    for (const auto& [rel, content] : c.files) {
      if (rel.ends_with('/')) {
        home.mkdir(rel);
        continue;
      }
      if (content == "<unreadable>") {
        home.mkdir(rel);
      } else {
        home.write(rel, content);
      }
    }
    EXPECT_EQ(inspect(home.path()), c.expected) << c.what;
  }
}

TEST(AgentCliAdapters, ClaudeCredentials) {
  check_cases(&adapters::claude_code::inspect_credentials,
              {
                  {"nothing", {}, AuthKind::unauthenticated},
                  {"directory only", {{".claude/", ""}}, AuthKind::unknown},
                  {"oauth in any case", {{".claude/.credentials.json", R"({"claudeAiOAuth":{}})"}}, AuthKind::subscription},
                  {"account", {{".claude/auth.json", R"({"ACCOUNT_uuid":1})"}}, AuthKind::subscription},
                  {"api key in any case", {{".claude/auth.json", R"({"primaryApiKey":"x"})"}}, AuthKind::api_key},
                  {"api_key exactly", {{".claude/auth.json", R"({"api_key":null})"}}, AuthKind::api_key},
                  {"oauth wins over apikey", {{".claude/auth.json", R"({"apiKey":1,"oauth":2})"}}, AuthKind::subscription},
                  {"empty object", {{".claude/auth.json", "{}"}}, AuthKind::unknown},
                  {"nested names do not count", {{".claude/auth.json", R"({"x":{"oauth":1}})"}}, AuthKind::unknown},
                  {"not JSON", {{".claude/auth.json", "oauth"}}, AuthKind::unknown},
                  {"an array", {{".claude/auth.json", R"(["oauth"])"}}, AuthKind::unknown},
                  {"unreadable", {{".claude/.credentials.json", "<unreadable>"}}, AuthKind::unknown},
                  {".credentials.json alone is judged",
                   {{".claude/.credentials.json", R"({"apiKey":1})"}, {".claude/auth.json", R"({"oauth":1})"}},
                   AuthKind::api_key},
              });
}

TEST(AgentCliAdapters, CodexCredentials) {
  check_cases(&adapters::codex::inspect_credentials,
              {
                  {"nothing", {}, AuthKind::unauthenticated},
                  {"directory only", {{".codex/", ""}}, AuthKind::unknown},
                  {"tokens", {{".codex/auth.json", R"({"tokens":{}})"}}, AuthKind::subscription},
                  {"chatgpt", {{".codex/auth.json", R"({"ChatGPT_plan":1})"}}, AuthKind::subscription},
                  {"session", {{".codex/auth.json", R"({"sessionId":1})"}}, AuthKind::subscription},
                  {"upper-case key name with null", {{".codex/auth.json", R"({"OPENAI_API_KEY":null})"}}, AuthKind::api_key},
                  {"apikey", {{".codex/auth.json", R"({"myApiKey":""})"}}, AuthKind::api_key},
                  {"other names", {{".codex/auth.json", R"({"last_refresh":1})"}}, AuthKind::unknown},
                  {"array", {{".codex/auth.json", "[]"}}, AuthKind::unknown},
                  {"not JSON", {{".codex/auth.json", "token=1"}}, AuthKind::unknown},
              });
}

TEST(AgentCliAdapters, GeminiCredentials) {
  check_cases(&adapters::gemini::inspect_credentials,
              {
                  {"nothing", {}, AuthKind::unauthenticated},
                  {"directory only", {{".gemini/", ""}}, AuthKind::unknown},
                  {"oauth tokens", {{".gemini/oauth_creds.json", R"({"refresh_token":"r"})"}}, AuthKind::subscription},
                  {"access token", {{".gemini/oauth_creds.json", R"({"Access_Token":"a"})"}}, AuthKind::subscription},
                  {"oauth file without tokens", {{".gemini/oauth_creds.json", R"({"expiry":1})"}}, AuthKind::unknown},
                  {"bad oauth file hides settings",
                   {{".gemini/oauth_creds.json", "nope"}, {".gemini/settings.json", R"({"api_key":"k"})"}},
                   AuthKind::unknown},
                  {"unreadable oauth file hides settings",
                   {{".gemini/oauth_creds.json", "<unreadable>"}, {".gemini/settings.json", R"({"apiKey":"k"})"}},
                   AuthKind::unknown},
                  {"settings api_key", {{".gemini/settings.json", R"({"gemini_api_key":"k"})"}}, AuthKind::api_key},
                  {"settings apikey exactly", {{".gemini/settings.json", R"({"apiKey":"k"})"}}, AuthKind::api_key},
                  {"settings without a key", {{".gemini/settings.json", R"({"theme":"dark"})"}}, AuthKind::unknown},
                  {"settings not JSON", {{".gemini/settings.json", "{"}}, AuthKind::unknown},
              });
}

}  // namespace
}  // namespace kiv::external_agents
