#include "kiv/ffi_common/automation.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "kiv/automation/runners.hpp"
#include "kiv/automation/shortcuts.hpp"
#include "kiv/json/error.hpp"

namespace kiv::ffi_common {

namespace {

namespace am = kiv::automation;

template <class T>
Result<T> read_args(std::string_view args_json) {
  try {
    return kiv::json::read<T>(args_json);
  } catch (const kiv::json::Error& e) {
    return runtime_error(std::string("invalid args: ") + e.what());
  }
}

template <class T>
BridgeResult write_result(const T& value) {
  try {
    return kiv::json::write(value);
  } catch (const std::exception& e) {
    return runtime_error(std::string("serialize: ") + e.what());
  }
}

template <class T>
BridgeResult answer(const am::AutomationResult<T>& result) {
  if (!result) return runtime_error(result.error().display());
  return write_result(result.value());
}

}  // namespace

BridgeResult run_applescript_json(Waiter& waiter, std::string_view args_json) {
  Result<am::RunAppleScriptArgs> args = read_args<am::RunAppleScriptArgs>(args_json);
  if (!args) return std::move(args).error();
  return answer(block_on(waiter, am::run_applescript(std::move(*args))));
}

BridgeResult run_powershell_json(std::string_view args_json) {
  Result<am::RunPowerShellArgs> args = read_args<am::RunPowerShellArgs>(args_json);
  if (!args) return std::move(args).error();
  return runtime_error(am::run_powershell(*args).display());
}

BridgeResult list_shortcuts_json(Waiter& waiter, std::string_view args_json) {
  Result<am::ListShortcutsArgs> args = read_args<am::ListShortcutsArgs>(args_json);
  if (!args) return std::move(args).error();
  am::AutomationResult<std::vector<am::ShortcutEntry>> listed = block_on(waiter, am::list_shortcuts(std::move(*args)));
  if (!listed) return runtime_error(listed.error().display());
  std::vector<am::ToolkitTool> tools;
  for (const am::ShortcutEntry& entry : listed.value()) tools.push_back(am::shortcut_tool(entry));
  return write_result(tools);
}

BridgeResult run_shortcut_json(Waiter& waiter, std::string_view args_json) {
  Result<am::RunShortcutArgs> args = read_args<am::RunShortcutArgs>(args_json);
  if (!args) return std::move(args).error();
  return answer(block_on(waiter, am::run_shortcut(std::move(*args))));
}

BridgeResult local_notification_json(Waiter& waiter, std::string_view args_json) {
  Result<am::LocalNotificationArgs> args = read_args<am::LocalNotificationArgs>(args_json);
  if (!args) return std::move(args).error();
  if (std::optional<std::string> refused = am::validate_notification(*args)) return runtime_error(std::move(*refused));
  return answer(block_on(waiter, am::local_notification(std::move(*args))));
}

}  // namespace kiv::ffi_common
