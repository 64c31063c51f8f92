// Argument and result records of the Shortcuts, script and local-notification entries:
//   ListShortcutsArgs, RunShortcutArgs   read from the `args_json` argument
//   RunAppleScriptArgs, RunPowerShellArgs  read from the `args_json` argument
//   LocalNotificationArgs               read; NotificationResult written
//   ToolkitTool                         written (one shortcut offered as a tool; `identifier`
//                                       null when the listing gave none)
//   CommandOutput                       written (a script or shortcut run; `exit_code` null when
//                                       the process ended without one)
//
// Read from one JSON text: an object (exact names, any order, unknown members
// ignored, duplicates refused, null only for "or null" members) or an array of
// the members in order ("invalid length {position}, expected struct ... with N
// elements" when a required one is missing). Contents are not checked here.
// NotificationResult is written with all three members in order.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"

#include "kiv/json/codec.hpp"

namespace kiv::automation {

struct ListShortcutsArgs {
  std::optional<std::string> folder;  // "--folder-name"
  bool with_identifiers = false;      // "--show-identifiers"
  bool operator==(const ListShortcutsArgs&) const = default;
};
KIV_JSON_DECLARE(ListShortcutsArgs);

struct RunShortcutArgs {
  std::string name_or_id;
  std::optional<std::string> input;
  std::optional<std::string> output_type;
  std::optional<std::uint64_t> timeout_ms;  // none: no limit
  bool operator==(const RunShortcutArgs&) const = default;
};
KIV_JSON_DECLARE(RunShortcutArgs);

struct LocalNotificationArgs {
  std::string title;
  std::string body;
  std::optional<std::string> subtitle;
  std::optional<std::string> sound;
  bool operator==(const LocalNotificationArgs&) const = default;
};
KIV_JSON_DECLARE(LocalNotificationArgs);

struct NotificationResult {
  bool delivered = true;
  std::string platform = "macos";
  std::string backend = "user-notification-apple-event";
  bool operator==(const NotificationResult&) const = default;
};
KIV_JSON_DECLARE(NotificationResult);

struct RunAppleScriptArgs {
  std::string script;                   // empty: refused by the runner
  std::optional<std::string> language;  // see runs_as_javascript
  std::vector<std::string> args;        // handed to the script's run handler, in order
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const RunAppleScriptArgs&) const = default;
};
KIV_JSON_DECLARE(RunAppleScriptArgs);

// Whether the script runs as JavaScript for Automation: `language` exactly "jxa" or
// "javascript"; anything else, or none, runs it as AppleScript.
bool runs_as_javascript(const RunAppleScriptArgs& args);

struct RunPowerShellArgs {
  std::string script;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const RunPowerShellArgs&) const = default;
};
KIV_JSON_DECLARE(RunPowerShellArgs);

struct ToolkitTool {
  std::string name;
  std::optional<std::string> identifier;
  std::string tool_slug;
  std::string tool_description;
  kiv::json::Value parameters_schema;
  bool operator==(const ToolkitTool&) const = default;
};
KIV_JSON_DECLARE(ToolkitTool);

struct CommandOutput {
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::optional<std::int32_t> exit_code;
  bool operator==(const CommandOutput&) const = default;
};
KIV_JSON_DECLARE(CommandOutput);

}  // namespace kiv::automation
