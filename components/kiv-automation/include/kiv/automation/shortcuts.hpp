// The user's Shortcuts through the `shortcuts` program: running one, listing them, and offering
// each listed shortcut to agents as a tool.
//
// `run_shortcut` and `list_shortcuts` are tasks on an async runtime, as `run_osascript` is
// (runners.hpp): the shared sandbox rule, output rule and duration text apply, the child leads
// its own process group, and whenever a run ends early (its time limit, or the awaiting task being
// cancelled) that group is killed and the child reaped before the task ends. So nothing acts on
// the user's behalf after the failure has been reported.
//
// The input of a run is written to a file of its own in the temporary directory (TMPDIR, else the
// per-user one, else /tmp): "kiv-shortcut-input-" followed by a random part, created exclusively
// and readable by the owner only, so no other user can plant, replace or read it. It is removed
// once the child has ended (or was never started), whatever the outcome.
//
// `shortcuts` is found by the program rule (KIV_SHORTCUTS_BIN, else the search path on macOS);
// elsewhere only through the setting: without it the operations fail, after the name check and
// before any file is written, with Unsupported "shortcuts is available only on macOS".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/automation/records.hpp"
#include "kiv/automation/runners.hpp"
#include "kiv/json/value.hpp"

namespace kiv::automation {

inline constexpr std::string_view kShortcutInputPrefix = "kiv-shortcut-input-";

struct ShortcutEntry {
  std::string name;
  std::optional<std::string> id;
  bool operator==(const ShortcutEntry&) const = default;
};

// An empty name_or_id is InvalidInput "shortcut name/identifier is empty" (a name of blanks
// passes). Then "run", the name, "--input-path" and the input file when `input` is present (also
// when empty), "--output-path" "-", and "--output-type" with `output_type` when given. With
// `timeout_ms` the limit starts before the child does; when it passes first the result is
// SubprocessFailed with empty stdout, stderr "shortcuts run timed out after {duration}" and no
// exit code.
boost::asio::awaitable<AutomationResult<CommandOutput>> run_shortcut(RunShortcutArgs args);

// "list", then "--folder-name" and the folder when given, "--show-identifiers" when asked; no
// limit; the output read by parse_shortcut_list.
boost::asio::awaitable<AutomationResult<std::vector<ShortcutEntry>>> list_shortcuts(ListShortcutsArgs args);

// One entry per non-blank line (lines end at "\n", a "\r" before it belongs to the end; each is
// trimmed of Unicode white space). With identifiers, a trimmed line that ends with ")" and holds
// " (" is cut at its last " (": the name before it, the id between it and the final ")".
std::vector<ShortcutEntry> parse_shortcut_list(std::string_view stdout_text, bool with_identifiers);

// "shortcut_" and the name with ASCII letters lower-cased, digits kept and every run of anything
// else as one "_", trailing "_" removed ("shortcut" for a name without letters or digits).
std::string shortcut_tool_name(const ShortcutEntry& entry);
// Run the macOS Shortcut "{name}" (id={id}). — the id part only when there is one.
std::string shortcut_tool_description(const ShortcutEntry& entry);
// {"properties":{"input":{"description":...,"type":"string"}},"type":"object"}
kiv::json::Value shortcut_tool_schema();
// The tool offered for one listed shortcut.
ToolkitTool shortcut_tool(const ShortcutEntry& entry);

}  // namespace kiv::automation
