/*
 * Turns environment variables and the token file on disk into the client's settings. Apart from
 * HOME and the version-warning switch, variables are read through env_text, which treats text that
 * is not valid UTF-8 as unset. choose_credential sits on top and ranks the sources of a token.
 * Nothing is cached here, so a later call sees a changed variable or a token file that was
 * replaced.
 */
#include "kiv/daemon_client/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "kiv/base/utf8.hpp"

namespace kiv::daemon_client {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!base::utf8::is_valid(value)) return std::nullopt;
  return value;
}

std::string_view trim_unicode_space(std::string_view text) {
  return base::utf8::trim_white_space(text);
}

std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit of 5 still
    // fits and gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and the text
    // is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string default_daemon_url() {
  if (auto url = env_text("KIV_DAEMON_URL")) return *url;
  return std::string(kDefaultDaemonUrl);
}

// A value of 0 parses and is returned as 0; text that does not parse falls back to the default.
std::uint64_t daemon_timeout_secs() {
  if (auto text = env_text("KIV_DAEMON_TIMEOUT")) {
    if (auto secs = parse_unsigned_setting(*text)) return *secs;
  }
  return kDefaultTimeoutSecs;
}

std::optional<std::uint64_t> execute_timeout_secs() {
  if (auto text = env_text("KIV_EXECUTE_TIMEOUT")) return parse_unsigned_setting(*text);
  return std::nullopt;
}

std::optional<std::string> memory_namespace() {
  auto text = env_text("KIV_MEMORY_NAMESPACE");
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Presence alone counts, so a variable set to the empty string suppresses the warning too.
bool version_warning_suppressed() { return std::getenv("KIV_NO_VERSION_WARNING") != nullptr; }

TokenDir auth_token_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return {std::nullopt,
            "no HOME / XDG_RUNTIME_DIR / LOCALAPPDATA — can't resolve auth-token directory"};
  }
  return {std::filesystem::path(home) / "Library" / "Application Support" /
              std::string(kHostApplicationId),
          {}};
}

TokenLookup discover_auth_token() {
  if (auto env = env_text("KIV_AUTH_TOKEN")) {
    std::string_view trimmed = trim_unicode_space(*env);
    if (!trimmed.empty()) return TokenLookup::found(std::string(trimmed));
  }
  TokenDir dir = auth_token_dir();
  if (!dir.path) return TokenLookup::failed(dir.error);
  const std::filesystem::path file = *dir.path / std::string(kTokenFileName);

  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return TokenLookup::failed(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    return TokenLookup::nothing();
  }
  // On POSIX systems a directory can be opened for reading and fail only at the read, so it is
  // turned away before the open.
  if (std::filesystem::is_directory(status)) {
    return TokenLookup::failed("Is a directory (os error " + std::to_string(EISDIR) + ")");
  }
  // The stream does not say why an open failed, so errno is cleared first to keep a stale value
  // out of the message. ENOENT here means the file went away after the status check, which counts
  // as no token.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    if (err == ENOENT) return TokenLookup::nothing();
    return TokenLookup::failed(std::string(std::strerror(err)) + " (os error " +
                               std::to_string(err) + ")");
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return TokenLookup::failed("Input/output error (os error " + std::to_string(EIO) + ")");
  }
  if (!base::utf8::is_valid(content)) return TokenLookup::failed("stream did not contain valid UTF-8");
  return TokenLookup::found(std::string(trim_unicode_space(content)));
}

// An explicit token wins even when it is empty. The agent pair counts only if both variables are
// non-empty; otherwise the lookup goes on to KIV_AUTH_TOKEN and then the token file.
Credential choose_credential(const std::optional<std::string>& explicit_token) {
  if (explicit_token) return {Credential::Kind::explicit_token, *explicit_token, {}};
  auto agent_id = env_text("KIV_AGENT_ID");
  auto agent_token = env_text("KIV_AGENT_TOKEN");
  if (agent_id && agent_token && !agent_id->empty() && !agent_token->empty()) {
    return {Credential::Kind::agent_attach, *agent_token, *agent_id};
  }
  TokenLookup found = discover_auth_token();
  if (found.kind == TokenLookup::Kind::token) {
    return {Credential::Kind::discovered, std::move(found.text), {}};
  }
  return {};
}

}  // namespace kiv::daemon_client
