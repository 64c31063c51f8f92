#include <cstdlib>

#include "adapters/credentials.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/health.hpp"

namespace kiv::external_agents::adapters::gemini {

AuthKind inspect_credentials(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".gemini";
  const std::filesystem::path oauth = dir / "oauth_creds.json";
  if (file_present(oauth)) {
    const auto names = credential_file_keys(oauth);
    if (names && any_contains(*names, {"refresh_token", "access_token"})) return AuthKind::subscription;
    return AuthKind::unknown;
  }
  const std::filesystem::path settings = dir / "settings.json";
  if (file_present(settings)) {
    const auto names = credential_file_keys(settings);
    if (!names) return AuthKind::unknown;
    if (any_contains(*names, {"api_key"}) || any_equals(*names, {"apikey"})) return AuthKind::api_key;
  }
  return dir_present(dir) ? AuthKind::unknown : AuthKind::unauthenticated;
}

boost::asio::awaitable<ExternalAgentHealth> probe_sign_in(std::string /*binary_path*/) {
  ExternalAgentHealth health = new_agent_health("gemini");
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) {
    health.reason = "HOME/USERPROFILE unset; cannot inspect ~/.gemini";
    co_return health;
  }
  switch (inspect_credentials(home)) {
    case AuthKind::subscription:
    case AuthKind::api_key:
      health.status = ExternalAgentHealthStatus::ready;
      break;
    case AuthKind::unknown:
      health.status = ExternalAgentHealthStatus::unknown;
      break;
    case AuthKind::unauthenticated:
      health.status = ExternalAgentHealthStatus::not_configured;
      break;
  }
  health.reason =
      "gemini CLI has no headless auth-status command (running it without args triggers a browser OAuth "
      "flow); falling back to credential-file shape inspection. Ground truth requires an actual invocation.";
  co_return health;
}

}  // namespace kiv::external_agents::adapters::gemini
