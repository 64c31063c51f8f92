// Record descriptions of the Shortcuts and notification records.
#include "kiv/automation/records.hpp"

#include "kiv/json/record.hpp"

namespace kiv::automation {

// Field order counts as well as the names, because a record is also read from an array by
// position: ["Work",true] sets folder, then with_identifiers.
KIV_JSON_DEFINE(ListShortcutsArgs, "ListShortcutsArgs",
                field("folder", &ListShortcutsArgs::folder).or_default(),
                field("with_identifiers", &ListShortcutsArgs::with_identifiers).or_default());

// Only name_or_id lacks a default, so leaving it out is a read error, while a missing or null
// timeout_ms reads as no value. An empty name passes here and is refused by run_shortcut.
KIV_JSON_DEFINE(RunShortcutArgs, "RunShortcutArgs",
                field("name_or_id", &RunShortcutArgs::name_or_id),
                field("input", &RunShortcutArgs::input).or_default(),
                field("output_type", &RunShortcutArgs::output_type).or_default(),
                field("timeout_ms", &RunShortcutArgs::timeout_ms).or_default());

KIV_JSON_DEFINE(LocalNotificationArgs, "LocalNotificationArgs",
                field("title", &LocalNotificationArgs::title),
                field("body", &LocalNotificationArgs::body),
                field("subtitle", &LocalNotificationArgs::subtitle).or_default(),
                field("sound", &LocalNotificationArgs::sound).or_default());

KIV_JSON_DEFINE(NotificationResult, "NotificationResult",
                field("delivered", &NotificationResult::delivered),
                field("platform", &NotificationResult::platform),
                field("backend", &NotificationResult::backend));

KIV_JSON_DEFINE(RunAppleScriptArgs, "RunAppleScriptArgs",
                field("script", &RunAppleScriptArgs::script),
                field("language", &RunAppleScriptArgs::language).or_default(),
                field("args", &RunAppleScriptArgs::args).or_default(),
                field("timeout_ms", &RunAppleScriptArgs::timeout_ms).or_default());

// The match is exact and case-sensitive: "jxa" gives true, while "JXA", "JavaScript", an empty
// string and no language at all give false and so run as AppleScript.
bool runs_as_javascript(const RunAppleScriptArgs& args) {
  return args.language == "jxa" || args.language == "javascript";
}

KIV_JSON_DEFINE(RunPowerShellArgs, "RunPowerShellArgs",
                field("script", &RunPowerShellArgs::script),
                field("timeout_ms", &RunPowerShellArgs::timeout_ms).or_default());

// Without an identifier or a schema the keys are still written, each as null.
KIV_JSON_DEFINE(ToolkitTool, "ToolkitTool",
                field("name", &ToolkitTool::name),
                field("identifier", &ToolkitTool::identifier),
                field("tool_slug", &ToolkitTool::tool_slug),
                field("tool_description", &ToolkitTool::tool_description),
                field("parameters_schema", &ToolkitTool::parameters_schema).or_default());

// The keys are stdout and stderr although the members carry a _text suffix; the bare names are
// macros in the C standard I/O header. An absent exit_code is written as null.
KIV_JSON_DEFINE(CommandOutput, "CommandOutput",
                field("stdout", &CommandOutput::stdout_text),
                field("stderr", &CommandOutput::stderr_text),
                field("exit_code", &CommandOutput::exit_code));

}  // namespace kiv::automation
