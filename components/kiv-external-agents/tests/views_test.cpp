/*
 * Checks the JSON text that the external agent views produce, mostly by comparing whole strings,
 * so member order, spelling and the choice between omitting a member and writing null all count as
 * behaviour. The larger cases write a sparsely filled value first, then fill the same object
 * further and write it again, so later expectations depend on the earlier assignments. The table
 * of known CLIs is checked by position, and the first test also borrows its capabilities from that
 * table.
 */
#include "kiv/external_agents/views.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kiv::external_agents {
namespace views_test {

TEST(ExternalAgentViews, CliInfoWritten) {
  // Capabilities come from entry 1 of the known table, so changing that entry also changes the
  // JSON expected below. Version and health are not set here, and the first expected text has
  // neither member.
  AgentCliInfo info{.id = "codex",
                    .display_name = "Codex CLI",
                    .binary_path = "/usr/local/bin/codex",
                    .auth_kind = AgentCliAuthKind::api_key,
                    .capabilities = known_agent_clis()[1].capabilities,
                    .detected_at = 1700000000,
                    .execution = CliRunnable{}};
  EXPECT_EQ(kiv::json::write(info),
            R"({"id":"codex","display_name":"Codex CLI","binary_path":"/usr/local/bin/codex","auth_kind":"api_key",)"
            R"("capabilities":{"tool_use":true,"mcp":false,"hooks":false,"sessions":true,"streaming":true,"images":true},)"
            R"("detected_at":1700000000,"execution":{"state":"runnable"}})");

  info.version = "1.2.3";
  info.auth_kind = AgentCliAuthKind::unauthenticated;
  info.health = ExternalAgentHealth{.id = "codex",
                                    .status = ExternalAgentHealthStatus::not_configured,
                                    .details = kiv::json::parse(R"({"probe":"login"})"),
                                    .reason = "not signed in",
                                    .checked_at = 5};
  // Assigning the other alternative replaces the runnable state, so "state" changes to "unusable"
  // and the reason and time appear beside it.
  info.execution = CliUnusable{.reason = "no login", .checked_at = 6};
  EXPECT_EQ(kiv::json::write(std::vector<AgentCliInfo>{info}),
            R"([{"id":"codex","display_name":"Codex CLI","binary_path":"/usr/local/bin/codex","version":"1.2.3",)"
            R"("auth_kind":"unauthenticated","capabilities":{"tool_use":true,"mcp":false,"hooks":false,"sessions":true,)"
            R"("streaming":true,"images":true},"detected_at":1700000000,"health":{"id":"codex","status":"not_configured",)"
            R"("details":{"probe":"login"},"reason":"not signed in","checked_at":5},)"
            R"("execution":{"state":"unusable","reason":"no login","checked_at":6}}])");

  // The byte 0xFE can never occur in UTF-8, so the writer must throw instead of emitting text that
  // is not valid JSON.
  info.binary_path = "/bin/\xfe";
  EXPECT_THROW((void)kiv::json::write(info), kiv::json::Error);
}

TEST(ExternalAgentViews, HealthWritten) {
  // Unset members differ: details is written as null and checked_at as 0, while reason is left
  // out.
  EXPECT_EQ(kiv::json::write(std::vector<ExternalAgentHealth>{{.id = "gemini", .status = ExternalAgentHealthStatus::ready}}),
            R"([{"id":"gemini","status":"ready","details":null,"checked_at":0}])");
  const std::pair<ExternalAgentHealthStatus, const char*> names[] = {
      {ExternalAgentHealthStatus::expired, R"("expired")"},
      {ExternalAgentHealthStatus::network_error, R"("network_error")"},
      {ExternalAgentHealthStatus::unknown, R"("unknown")"},
      {ExternalAgentHealthStatus::not_executable, R"("not_executable")"},
  };
  for (const auto& [status, name] : names) EXPECT_EQ(kiv::json::write(status), name);
}

TEST(ExternalAgentViews, ResultWritten) {
  ExternalAgentResult result{.answer = "done", .turns = 2, .tool_calls = 1, .duration_ms = 1500};
  result.tool_uses.push_back({.id = "t1", .name = "Read", .input = kiv::json::parse(R"({"path":"a"})")});
  // A default tool use keeps all three members, with empty strings and a null input.
  result.tool_uses.push_back({});
  EXPECT_EQ(kiv::json::write(result),
            R"({"answer":"done","turns":2,"tool_calls":1,"tool_uses":[{"id":"t1","name":"Read","input":{"path":"a"}},)"
            R"({"id":"","name":"","input":null}],"duration_ms":1500,"is_error":false})");

  result.session_id = "s";
  // JSON has no infinity, so a cost that is set but not finite becomes null, whereas the unset
  // cost above is omitted.
  result.total_cost_usd = std::numeric_limits<double>::infinity();
  result.dropped_attachments = 2;
  result.is_error = true;
  result.error = "boom";
  // An empty list is still written, as [].
  result.tool_uses.clear();
  EXPECT_EQ(kiv::json::write(result),
            R"({"answer":"done","session_id":"s","turns":2,"tool_calls":1,"tool_uses":[],"duration_ms":1500,)"
            R"("total_cost_usd":null,"dropped_attachments":2,"is_error":true,"error":"boom"})");
  // 0.25 is exact in binary, so its shortest decimal text is predictable; the comma in the
  // searched text rules out extra digits.
  result.total_cost_usd = 0.25;
  EXPECT_NE(kiv::json::write(result).find(R"("total_cost_usd":0.25,)"), std::string::npos);
}

TEST(ExternalAgentViews, KnownTools) {
  const auto known = known_agent_clis();
  // Stops the test on a wrong size, since the indexing below would otherwise run out of range.
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[0].id, "claude-code");
  EXPECT_EQ(known[0].program, "claude");
  EXPECT_EQ(known[0].capabilities, (AgentCliCapabilities{true, true, true, true, true, true}));
  EXPECT_EQ(known[2].display_name, "Gemini CLI");
  EXPECT_EQ(known[2].capabilities, known[1].capabilities);
  // Together with the equality above, this also fixes mcp and hooks as false for entry 1, as the
  // first test's JSON expects.
  EXPECT_FALSE(known[2].capabilities.mcp || known[2].capabilities.hooks);
}

}  // namespace
}  // namespace kiv::external_agents
