#include "kiv/daemon_client/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kiv::daemon_client {
namespace {

// Decodes one well-formed UTF-8 sequence at `pos`; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = decode_utf8(s, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Unicode's White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::uint32_t cp = 0;
  while (begin < text.size()) {
    const std::size_t len = decode_utf8(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = decode_utf8(text, start, cp);
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string default_daemon_url() {
  if (auto url = env_text("KIV_DAEMON_URL")) return *url;
  return std::string(kDefaultDaemonUrl);
}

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
  if (std::filesystem::is_directory(status)) {
    return TokenLookup::failed("Is a directory (os error " + std::to_string(EISDIR) + ")");
  }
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
  if (!valid_utf8(content)) return TokenLookup::failed("stream did not contain valid UTF-8");
  return TokenLookup::found(std::string(trim_unicode_space(content)));
}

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
