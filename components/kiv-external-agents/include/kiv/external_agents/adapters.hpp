// The adapter table of the three supported coding-agent tools, in the fixed order claude, codex,
// gemini, and the per-tool knowledge that needs no process: the credential inspections, which
// tell from a tool's own credential files under the home directory how the user is signed in.
//
// Each adapter lives in its module under adapters/ (claude_code, codex, gemini); the table joins
// them to the tools' names and capabilities (`known_agent_clis`). The table is immutable and
// shared; the inspections read files synchronously, keep no state and never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/external_agents/health.hpp"
#include "kiv/external_agents/views.hpp"

namespace kiv::external_agents {

// How the user is signed in to a tool, as its credential files tell.
using AuthKind = AgentCliAuthKind;

struct AgentCliAdapter {
  std::uint8_t kind;          // 0 claude, 1 codex, 2 gemini: the position in the table
  const KnownAgentCli& tool;  // id, display name, executable name, capability flags
  std::optional<std::string> (*parse_version)(std::string_view text);
  AuthKind (*inspect_credentials)(const std::filesystem::path& home);
  // The sign-in probe (health): never fails, every failure is a status with a reason.
  boost::asio::awaitable<ExternalAgentHealth> (*probe_sign_in)(std::string binary_path);

  std::string_view id() const noexcept { return tool.id; }
  std::string_view executable() const noexcept { return tool.program; }
};

// "claude-code", "codex", "gemini", in this order, whatever is installed.
std::span<const AgentCliAdapter> agent_cli_adapters();
// The adapter of an id (exactly, case-sensitive); none for any other text.
const AgentCliAdapter* adapter_for_id(std::string_view id);

// The top-level member names of a JSON credential file, in ASCII lower case; none when the file
// cannot be read, does not parse or is not an object. Values are never looked at.
std::optional<std::vector<std::string>> credential_file_keys(const std::filesystem::path& file);

namespace adapters::claude_code {
// `.claude/.credentials.json`, else `.claude/auth.json`.
AuthKind inspect_credentials(const std::filesystem::path& home);
// `claude auth status`.
boost::asio::awaitable<ExternalAgentHealth> probe_sign_in(std::string binary_path);
// Fills `health` from the command's answer: ready when it exits 0 with an object whose "loggedIn"
// is true (the object as details), not_configured for any other parsed answer, unknown otherwise.
void read_auth_status(const StatusOutput& output, ExternalAgentHealth& health);
}  // namespace adapters::claude_code

namespace adapters::codex {
// `.codex/auth.json`.
AuthKind inspect_credentials(const std::filesystem::path& home);
// `codex login status`.
boost::asio::awaitable<ExternalAgentHealth> probe_sign_in(std::string binary_path);
// Fills `health` from the command's text: ready (with the sign-in method), not_configured, or
// unknown.
void read_login_status(const StatusOutput& output, ExternalAgentHealth& health);
}  // namespace adapters::codex

namespace adapters::gemini {
// `.gemini/oauth_creds.json`, else `.gemini/settings.json`.
AuthKind inspect_credentials(const std::filesystem::path& home);
// No status command is safe to run unattended: judged from the credential files of the home
// directory (HOME, else USERPROFILE). `binary_path` is not used.
boost::asio::awaitable<ExternalAgentHealth> probe_sign_in(std::string binary_path);
}  // namespace adapters::gemini

}  // namespace kiv::external_agents
