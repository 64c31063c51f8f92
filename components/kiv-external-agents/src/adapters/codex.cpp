#include <fmt/format.h>

#include "adapters/credentials.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/health.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents::adapters::codex {

AuthKind inspect_credentials(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".codex";
  const std::filesystem::path file = dir / "auth.json";
  if (!file_present(file)) return dir_present(dir) ? AuthKind::unknown : AuthKind::unauthenticated;
  const auto names = credential_file_keys(file);
  if (!names) return AuthKind::unknown;
  if (any_contains(*names, {"token", "chatgpt", "session"})) return AuthKind::subscription;
  if (any_contains(*names, {"openai_api_key", "api_key", "apikey"})) return AuthKind::api_key;
  return AuthKind::unknown;
}

void read_login_status(const StatusOutput& output, ExternalAgentHealth& health) {
  const std::string combined = fmt::format("{}\n{}", base::utf8::trim_white_space(output.stdout_text),
                                           base::utf8::trim_white_space(output.stderr_text));
  const std::string raw(base::utf8::trim_white_space(combined));
  std::string lowered = combined;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (output.exit_code == 0 && has("logged in") && !has("not logged in")) {
    const char* method = has("chatgpt") ? "ChatGPT" : has("api key") ? "API key" : "Unknown";
    health.status = ExternalAgentHealthStatus::ready;
    health.details = kiv::json::Value::object({{"method", method}, {"raw", raw}});
  } else if (has("not logged in") || has("logged out")) {
    health.status = ExternalAgentHealthStatus::not_configured;
    health.details = kiv::json::Value::object({{"raw", raw}});
    health.reason = "Run `codex login` to authenticate";
  } else {
    health.status = ExternalAgentHealthStatus::unknown;
    health.reason = fmt::format("`codex login status` exited {}: {}", output.exit_code, base::utf8::excerpt(raw));
  }
}

boost::asio::awaitable<ExternalAgentHealth> probe_sign_in(std::string binary_path) {
  ExternalAgentHealth health = new_agent_health("codex");
  std::vector<std::string> args{"login", "status"};
  StatusRun run = co_await run_status_command(std::move(binary_path), std::move(args));
  if (!run.output) {
    mark_probe_failed(health, run.failure);
  } else {
    read_login_status(*run.output, health);
  }
  co_return health;
}

}  // namespace kiv::external_agents::adapters::codex
