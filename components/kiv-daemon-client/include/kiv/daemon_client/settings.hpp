// Environment settings of the daemon client, and the credential a new connection presents.
//
// Every setting is read when the operation that needs it runs (never cached), so a changed
// environment takes effect at the next connect or the next deadline computed:
//   KIV_DAEMON_URL          the daemon's WebSocket URL, used unchanged (default ws://127.0.0.1:9100)
//   KIV_DAEMON_TIMEOUT      default reply deadline in whole seconds (default 30)
//   KIV_EXECUTE_TIMEOUT     deadline of "proposal.submit" in whole seconds (default: derived)
//   KIV_MEMORY_NAMESPACE    "memory_namespace" of "session.auth", trimmed, when non-empty
//   KIV_AGENT_ID, KIV_AGENT_TOKEN   agent attach, both non-empty, used untrimmed
//   KIV_AUTH_TOKEN          the daemon token, trimmed, when non-empty
//   KIV_NO_VERSION_WARNING  presence suppresses the version-skew notice on standard error
//   HOME                    locates the token file
// A variable that is not valid UTF-8 counts as unset.
//
// The token file is HOME/Library/Application Support/<kHostApplicationId>/auth-token, written by
// the daemon; its content trimmed of white space is the token.
//
// Thread safety: all functions may be called from any thread (they only read the environment
// and the file system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/application.hpp"

namespace kiv::daemon_client {

inline constexpr std::string_view kDefaultDaemonUrl = "ws://127.0.0.1:9100";
inline constexpr std::uint64_t kDefaultTimeoutSecs = 30;
// The application identifier; names the directory of the token file.
inline constexpr std::string_view kHostApplicationId = kiv::base::kApplicationId;
inline constexpr std::string_view kTokenFileName = "auth-token";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Text trimmed of Unicode white space at both ends (input assumed to be UTF-8).
std::string_view trim_unicode_space(std::string_view text);

// An unsigned setting: trimmed, an optional leading "+", then decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text);

// KIV_DAEMON_URL unchanged, else kDefaultDaemonUrl.
std::string default_daemon_url();
// KIV_DAEMON_TIMEOUT when usable, else 30.
std::uint64_t daemon_timeout_secs();
// KIV_EXECUTE_TIMEOUT when usable.
std::optional<std::uint64_t> execute_timeout_secs();
// KIV_MEMORY_NAMESPACE trimmed, when non-empty after trimming.
std::optional<std::string> memory_namespace();
// Whether KIV_NO_VERSION_WARNING is set (any value, even empty).
bool version_warning_suppressed();

// The directory of the token file, or the error text when HOME is unset.
struct TokenDir {
  std::optional<std::filesystem::path> path;
  std::string error;
};
TokenDir auth_token_dir();

// Result of token discovery: a token (possibly empty), none, or an input/output error.
struct TokenLookup {
  enum class Kind { token, none, error };
  Kind kind = Kind::none;
  std::string text;  // the token, or the error text

  static TokenLookup found(std::string token) { return {Kind::token, std::move(token)}; }
  static TokenLookup nothing() { return {Kind::none, {}}; }
  static TokenLookup failed(std::string error) { return {Kind::error, std::move(error)}; }
};

// KIV_AUTH_TOKEN (trimmed, when non-empty), else the token file: missing gives none, unreadable
// or not UTF-8 gives an error, otherwise its trimmed content (an empty file gives "").
TokenLookup discover_auth_token();

// The credential of one new connection.
struct Credential {
  enum class Kind { none, explicit_token, agent_attach, discovered };
  Kind kind = Kind::none;
  std::string token;
  std::string agent_id;  // agent attach only
};

// The explicit token when given; else agent attach when KIV_AGENT_ID and KIV_AGENT_TOKEN are both
// non-empty; else the discovered token; else none (a discovery error is dropped).
Credential choose_credential(const std::optional<std::string>& explicit_token);

}  // namespace kiv::daemon_client
