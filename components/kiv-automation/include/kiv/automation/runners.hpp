// Desktop automation through osascript: AppleScript and JavaScript-for-Automation programs, user
// notifications, and what every automation operation shares.
//
// - `AutomationError`: the failure of an automation operation, a value (never thrown), with its
//   display text (`display()`).
// - The sandbox rule (`in_app_sandbox`): inside the macOS App Sandbox every operation refuses to
//   start a process (the privacy subsystem would deny it silently).
// - The output rule (`command_output`): a finished child's bytes and status as a `CommandOutput`
//   (a zero status) or `SubprocessFailed`.
// - `duration_text`: how time limits are written in time-out messages ("10s", "1.5s", "250ms").
// - `run_osascript`: one osascript run, the program on standard input, arguments after "-". It is
//   a task on an async runtime (it must run on a worker thread of one); the child leads its own
//   process group, and that group is killed and the child reaped whenever the run ends early (its
//   time limit, a failed write, or the awaiting task being cancelled) before the task ends.
// - `run_applescript`, `local_notification`, `run_powershell`: the operations behind the Python
//   functions of the same names.
//
// The programs are found by the program rule (KIV_OSASCRIPT_BIN, else the search path on macOS);
// on other platforms only through the setting: without it every operation, once its input is
// checked, fails with Unsupported "osascript is available only on macOS" and starts nothing.
//
// Calls share nothing; any number may run at once on any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/automation/records.hpp"

namespace kiv::automation {

class AutomationError {
 public:
  enum class Kind { unsupported, subprocess_failed, spawn_failed, invalid_input, io };

  static AutomationError unsupported(std::string detail) { return {Kind::unsupported, std::move(detail)}; }
  static AutomationError subprocess_failed(CommandOutput output) {
    AutomationError e{Kind::subprocess_failed, {}};
    e.output_ = std::move(output);
    return e;
  }
  static AutomationError spawn_failed(std::string detail) { return {Kind::spawn_failed, std::move(detail)}; }
  static AutomationError invalid_input(std::string detail) { return {Kind::invalid_input, std::move(detail)}; }
  static AutomationError io(std::string detail) { return {Kind::io, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  // The text payload (empty for SubprocessFailed).
  const std::string& detail() const noexcept { return detail_; }
  // SubprocessFailed: the normalised stdout, stderr and exit code (stdout is not displayed).
  const CommandOutput& output() const noexcept { return output_; }

  // "automation backend not supported on this platform: {}", "subprocess failed (exit {}): {}"
  // (Some(N) or None, then stderr), "could not spawn subprocess: {}", "invalid input: {}",
  // "i/o error: {}".
  std::string display() const;

  bool operator==(const AutomationError&) const = default;

 private:
  AutomationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  CommandOutput output_;
};

// A value of T or an AutomationError.
template <class T>
using AutomationResult = base::Expected<T, AutomationError>;

enum class ScriptLanguage { apple_script, java_script };

// "AppleScript" / "JavaScript", as osascript's "-l" takes them.
std::string_view language_name(ScriptLanguage language);

// The notification program: items 1 to 4 of its arguments are title, body, subtitle and sound;
// one "display notification" whose form depends on which of the last two are empty.
extern const std::string_view NOTIFICATION_APPLESCRIPT;
inline constexpr std::chrono::seconds NOTIFICATION_TIMEOUT{10};

// True exactly when APP_SANDBOX_CONTAINER_ID is set (an empty value included); read afresh.
bool in_app_sandbox();

// The output rule: both outputs decoded as UTF-8 (bad sequences as U+FFFD) with every trailing
// line feed removed; the exit code when the child exited. A zero status gives the CommandOutput,
// anything else SubprocessFailed with the same three values.
AutomationResult<CommandOutput> command_output(std::string_view out, std::string_view err,
                                               std::optional<int> exit_code, std::optional<int> signal);

// Whole seconds and their fraction without trailing zeros and "s" from one second up, else whole
// milliseconds and "ms"; "0ns" for zero.
std::string duration_text(std::chrono::nanoseconds duration);

// The limit of `ms` milliseconds, or none when absent or too large to add to the current instant.
std::optional<std::chrono::nanoseconds> time_limit(std::optional<std::uint64_t> ms);

// "title is required" when the title is blank (Unicode white space), else "body is required"
// when the body is; nothing when both have text.
std::optional<std::string> validate_notification(const LocalNotificationArgs& args);

// An empty script (zero bytes) is InvalidInput "script source is empty"; then the platform; then
// the sandbox rule; then osascript with "-l", the language, "-" and `args`. The script is written
// to standard input, which is then closed; the limit, when given, runs from there. When it passes
// first the child's group is killed and the result is SubprocessFailed with empty stdout, stderr
// "osascript timed out after {duration}" and no exit code.
boost::asio::awaitable<AutomationResult<CommandOutput>> run_osascript(ScriptLanguage language, std::string script,
                                                                      std::vector<std::string> args,
                                                                      std::optional<std::chrono::nanoseconds> timeout);

// JavaScript when `language` is exactly "jxa" or "javascript", else AppleScript; `timeout_ms`
// as the limit.
boost::asio::awaitable<AutomationResult<CommandOutput>> run_applescript(RunAppleScriptArgs args);

// The notification program with title, body, subtitle and sound (absent ones as empty texts) under
// NOTIFICATION_TIMEOUT; the constant NotificationResult when it succeeds. The caller checks the
// arguments with validate_notification first.
boost::asio::awaitable<AutomationResult<NotificationResult>> local_notification(LocalNotificationArgs args);

// Always Unsupported "powershell.exe is only available on Windows"; starts nothing.
AutomationError run_powershell(const RunPowerShellArgs& args);

}  // namespace kiv::automation
