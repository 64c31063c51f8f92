#pragma once
// The automation family: AppleScript and JavaScript-for-Automation runs, notifications, Shortcuts
// and the PowerShell refusal, for Python. Each takes the function's args_json text.
//
// - run_applescript_json: RunAppleScriptArgs, then run_applescript; the CommandOutput.
// - run_powershell_json: RunPowerShellArgs, then always the Unsupported "powershell.exe is only
//   available on Windows" text.
// - list_shortcuts_json: ListShortcutsArgs, then list_shortcuts; the JSON array of ToolkitTool, one
//   per listed shortcut in the listed order.
// - run_shortcut_json: RunShortcutArgs, then run_shortcut; the CommandOutput.
// - local_notification_json: LocalNotificationArgs, then validate_notification ("title is
//   required" / "body is required", as they stand), then local_notification; the
//   NotificationResult.
// Every failure is a runtime error: "invalid args: {}" with the reader's message before anything
// starts, the automation error's display text, or "serialize: {}". The runs go through the waiter;
// when its wait is cancelled (Ctrl-C in Python), the child's group is killed and the child reaped,
// and a shortcut's input file removed, before the wait ends.
#include <string_view>

#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"

namespace kiv::ffi_common {

BridgeResult run_applescript_json(Waiter& waiter, std::string_view args_json);
BridgeResult run_powershell_json(std::string_view args_json);
BridgeResult list_shortcuts_json(Waiter& waiter, std::string_view args_json);
BridgeResult run_shortcut_json(Waiter& waiter, std::string_view args_json);
BridgeResult local_notification_json(Waiter& waiter, std::string_view args_json);

}  // namespace kiv::ffi_common
