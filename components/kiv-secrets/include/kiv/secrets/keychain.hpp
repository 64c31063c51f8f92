// Keychain access: the one way the runtime reads, checks, writes and deletes the generic-password
// items of the user's login keychain, each named by a service and an account.
//
// Every operation runs the keychain tool `security` as a child process (kiv-base's process
// runner) and reads its exit status and output. While it runs, a watchdog polls whether a
// keychain authorisation prompt is on screen (`pgrep -x SecurityAgent`) and kills a tool that has
// run past its limit: `helper_limit` without a prompt, `prompt_limit` while one shows, decided
// afresh at every poll once the lower of the two has passed (before that no answer could end it). The killed run fails with the helper failure text, code -1, whose last
// part ends with a note telling the user to answer the prompt.
//
// The programs are found by kiv-base's program rule: the settings KIV_SECURITY_BIN and
// KIV_PGREP_BIN, else PATH on macOS. Elsewhere the keychain tool is found only through its
// setting; without it every operation fails with `Unavailable` ("the macOS keychain is available
// only on macOS") and the probe answers unavailable with that reason.
//
// The limits are settings too: KIV_KEYCHAIN_HELPER_LIMIT_MS (15000), KIV_KEYCHAIN_PROMPT_LIMIT_MS
// (180000) and KIV_KEYCHAIN_POLL_MS (10), read when a `Keychain` is made from the environment.
//
// Values never travel in the tool's argument list (readable by every local user): a write sends
// the whole command on the tool's standard input in its interactive mode, the value hex-encoded,
// so any UTF-8 value (quotes, backslashes, line feeds) goes through unchanged. A text holding a
// NUL is refused before anything runs.
//
// The operations block the calling thread for as long as the tool runs (up to the limit, plus the
// time to kill and reap it): from async code run them on the blocking pool. A cancellation token
// given to an operation kills and reaps a running tool at the next poll; the operation then fails
// with `Backend` "/usr/bin/security {sub-command} cancelled".
//
// A `Keychain` holds no state between calls and may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/base/cancellation.hpp"

namespace kiv::secrets {

// Service of the runtime's own items: the account store's items and provider API keys.
inline constexpr std::string_view kKeychainService = "kiv";
// The item the availability probe looks for; it is never written.
inline constexpr std::string_view kProbeService = "kiv-internal";
inline constexpr std::string_view kProbeAccount = "__availability_probe__";
// Exit status with which the keychain tool says that no such item exists.
inline constexpr int kItemNotFoundExitCode = 44;
// The reason given when the keychain tool cannot be used on this platform.
inline constexpr std::string_view kNotOnThisPlatform = "the macOS keychain is available only on macOS";

// The error of every keychain operation.
struct SecretError {
  enum class Kind { unavailable, not_found, backend, invalid_json };
  Kind kind = Kind::backend;
  std::string message;  // unavailable, backend, invalid_json: the cause
  std::string service;  // not_found: the item asked for
  std::string account;

  static SecretError unavailable(std::string message) { return {Kind::unavailable, std::move(message), {}, {}}; }
  static SecretError backend(std::string message) { return {Kind::backend, std::move(message), {}, {}}; }
  static SecretError not_found(std::string service, std::string account) {
    return {Kind::not_found, {}, std::move(service), std::move(account)};
  }

  // "secret store unavailable: {}", "no entry for service={} key={}", "secret store error: {}" or
  // "stored value is not valid JSON: {}".
  std::string text() const;
  bool operator==(const SecretError&) const = default;
};

// A value or a SecretError.
template <class T>
using SecretResult = base::Expected<T, SecretError>;

struct Done {
  bool operator==(const Done&) const = default;
};

// Whether an item exists.
struct SecretStatus {
  std::string service;
  std::string key;
  bool exists = false;
};

// The answer of the availability probe; `reason` only when unavailable.
struct KeychainAvailability {
  bool available = false;
  std::optional<std::string> reason;
};

// One run of the keychain tool.
struct HelperOutput {
  std::string stdout_data;
  std::string stderr_data;  // followed by the kill note when the watchdog killed the tool
  std::optional<int> exit_code;  // absent when the tool ended by a signal
  bool success = false;          // exited with status 0
  bool killed = false;           // killed by the watchdog
  bool cancelled = false;        // killed because the caller's token was cancelled
};

struct KeychainLimits {
  std::chrono::milliseconds helper_limit{15'000};
  std::chrono::milliseconds prompt_limit{180'000};
  std::chrono::milliseconds poll_interval{10};

  // The defaults, each replaced by its setting when that is a positive whole number.
  static KeychainLimits from_environment();
};

// Whether a keychain authorisation prompt is on screen.
class PromptWatch {
 public:
  virtual ~PromptWatch() = default;
  virtual bool prompt_showing() = 0;
};

// `pgrep -x SecurityAgent` exits 0; a pgrep that cannot be found or run answers no.
class PgrepPromptWatch final : public PromptWatch {
 public:
  explicit PgrepPromptWatch(std::optional<std::filesystem::path> pgrep) : pgrep_(std::move(pgrep)) {}
  // pgrep found by the program rule.
  static std::shared_ptr<PgrepPromptWatch> from_environment();
  bool prompt_showing() override;

 private:
  std::optional<std::filesystem::path> pgrep_;
};

// Where the keychain tool is and how it is watched.
struct KeychainConfig {
  std::optional<std::filesystem::path> security;  // none: the keychain is unavailable here
  std::shared_ptr<PromptWatch> prompt;            // none: no prompt is ever showing
  KeychainLimits limits;

  // The program rule and the limit settings, read now.
  static KeychainConfig from_environment();
};

class Keychain {
 public:
  explicit Keychain(KeychainConfig config) : config_(std::move(config)) {}
  static Keychain from_environment() { return Keychain(KeychainConfig::from_environment()); }

  const KeychainConfig& config() const noexcept { return config_; }

  // The value of the item; `NotFound` when it does not exist.
  SecretResult<std::string> read_password(std::string_view service, std::string_view account,
                                          const base::CancellationToken* cancel = nullptr) const;
  // Whether the item exists; its value is not read.
  SecretResult<SecretStatus> find_item(std::string_view service, std::string_view account,
                                       const base::CancellationToken* cancel = nullptr) const;
  // Creates the item or updates its value in place (never deletes first).
  SecretResult<Done> upsert_password(std::string_view service, std::string_view account, std::string_view value,
                                     const base::CancellationToken* cancel = nullptr) const;
  // Deletes the item; a missing item counts as deleted.
  SecretResult<Done> delete_password(std::string_view service, std::string_view account,
                                     const base::CancellationToken* cancel = nullptr) const;
  // Looks for the probe item: found or missing means available; anything else, or no tool, is an
  // answer with its reason. Never fails.
  KeychainAvailability probe(const base::CancellationToken* cancel = nullptr) const;

  // One run of the tool under the watchdog. Fails only when the tool cannot be started (the
  // I/O error's text) or the tool is not available (`Unavailable`).
  SecretResult<HelperOutput> run_helper(const std::vector<std::string>& args, std::optional<std::string> input,
                                        const base::CancellationToken* cancel = nullptr) const;

 private:
  KeychainConfig config_;
};

// The account store's own items: in the service "kiv" exactly, the ten reserved names, any of
// them followed by "#chunk" and anything, and any name starting with "ZEMBRIX_TOKENS_".
bool is_reserved_keychain_account(std::string_view service, std::string_view account);

// The value a `find-generic-password -g` run printed (its password line, on standard error or
// else standard output), or the Backend error naming what is wrong with it.
SecretResult<std::string> password_from_output(const HelperOutput& output);

// "/usr/bin/security {sub_command} failed: code={} {stderr, lossy UTF-8, trimmed}".
std::string helper_failure_text(std::string_view sub_command, const HelperOutput& output);

// The note appended to standard error when the watchdog kills the tool after `limit`.
std::string kill_note(std::chrono::milliseconds limit);

}  // namespace kiv::secrets
