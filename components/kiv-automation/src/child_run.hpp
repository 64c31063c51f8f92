// One automation child run on the async runtime, shared by the osascript and shortcuts runners:
// kiv-base's cancellable child run on the blocking pool (optional standard input, both outputs
// read to their end and the exit collected under an optional limit, the child's group killed and
// the child reaped on every early end, the cancellation of the awaiting task included), its
// failures in automation's kinds and the output rule. The child gets a parent-death signal.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/automation/runners.hpp"

namespace kiv::automation::detail {

struct ChildRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Written to standard input, which is then closed; none: standard input is the null device.
  std::optional<std::string> stdin_text;
  std::optional<std::chrono::nanoseconds> limit;
  // Whether the limit starts once the standard input is written (else before the start).
  bool limit_after_stdin = false;
  // "osascript": the spawn failure is "{name}: {error}".
  std::string name;
  // The stderr of a time-out, before the duration text.
  std::string timeout_text;
};

boost::asio::awaitable<AutomationResult<CommandOutput>> run_child(ChildRun run);

// "{text} (os error {number})".
std::string os_error_text(int error_number);

// A macOS program by the program rule, or Unsupported "{name} is available only on macOS".
AutomationResult<std::filesystem::path> platform_program(std::string_view name);

}  // namespace kiv::automation::detail
