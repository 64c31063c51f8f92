#include <fmt/format.h>

#include "adapters/credentials.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/health.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents::adapters::claude_code {

AuthKind inspect_credentials(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".claude";
  std::filesystem::path file = dir / ".credentials.json";
  if (!file_present(file)) file = dir / "auth.json";
  if (!file_present(file)) return dir_present(dir) ? AuthKind::unknown : AuthKind::unauthenticated;
  const auto names = credential_file_keys(file);
  if (!names) return AuthKind::unknown;
  if (any_contains(*names, {"oauth", "account"})) return AuthKind::subscription;
  if (any_contains(*names, {"apikey"}) || any_equals(*names, {"api_key"})) return AuthKind::api_key;
  return AuthKind::unknown;
}

void read_auth_status(const StatusOutput& output, ExternalAgentHealth& health) {
  if (output.exit_code != 0) {
    health.status = ExternalAgentHealthStatus::unknown;
    health.reason = fmt::format("`claude auth status` exited {}; stderr: {}", output.exit_code,
                                base::utf8::trim_white_space(output.stderr_text));
    return;
  }
  kiv::json::Value parsed;
  try {
    parsed = kiv::json::parse(output.stdout_text);
  } catch (const kiv::json::Error& e) {
    health.status = ExternalAgentHealthStatus::unknown;
    health.reason =
        fmt::format("could not parse `claude auth status` output ({}); stderr: {}", e.what(), output.stderr_text);
    return;
  }
  const kiv::json::Value* logged_in = parsed.is_object() ? parsed.find("loggedIn") : nullptr;
  const bool ready = logged_in != nullptr && logged_in->is_bool() && logged_in->as_bool();
  health.details = std::move(parsed);
  if (ready) {
    health.status = ExternalAgentHealthStatus::ready;
  } else {
    health.status = ExternalAgentHealthStatus::not_configured;
    health.reason = "Run `claude auth login` to authenticate";
  }
}

boost::asio::awaitable<ExternalAgentHealth> probe_sign_in(std::string binary_path) {
  ExternalAgentHealth health = new_agent_health("claude-code");
  std::vector<std::string> args{"auth", "status"};
  StatusRun run = co_await run_status_command(std::move(binary_path), std::move(args));
  if (!run.output) {
    mark_probe_failed(health, run.failure);
  } else {
    read_auth_status(*run.output, health);
  }
  co_return health;
}

}  // namespace kiv::external_agents::adapters::claude_code
