// Running JavaScript-for-Automation programs with osascript.
//
// `run_jxa(program, args, options)` starts osascript with "-l", "JavaScript", "-" and `args`
// (each reaches the program's argv unchanged; no shell), writes the program text to its
// standard input and closes it, then waits, draining both output pipes meanwhile, so a program
// that prints more than a pipe holds still ends. Failures, each the
// `Backend` kind of IntegrationError:
//   "osascript: {}"            the program cannot be started (the system's error text)
//   "osascript: stdin unavailable"
//   "osascript stdin: {}"      the program text could not be written
//   "osascript wait: {}"       asking for the child's state failed
//   "osascript did not respond within {}s — ..."   the time limit (whole seconds) passed
//   "osascript output: {}"     the output could not be collected
//   "osascript failed: {}"     a non-zero exit or death by a signal; standard error decoded as
//                              UTF-8 (bad bytes as U+FFFD) and trimmed
// On the time limit and on cancellation the child's process group is killed and the child
// reaped before the call returns; every path that returns has reaped the child.
// `run_jxa_json<R>` reads the output as R with read_integration_result; a reading failure is
// "osascript returned output that is not the expected JSON: {}".
//
// osascript itself is found by the program rule (KIV_OSASCRIPT_BIN, else PATH on macOS only).
// A call blocks its thread for at most the time limit plus the collection of the output; calls
// share nothing and may run on any threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"

namespace kiv::integrations {

// The limit every app program runs under.
inline constexpr std::chrono::seconds kJxaTimeout{15};

// osascript's path: the setting KIV_OSASCRIPT_BIN when set (as given, so that a wrong setting
// shows as a program that cannot be started), else on macOS the search path. None on other
// platforms without the setting: the apps then give their answer for such a platform.
std::optional<std::filesystem::path> osascript_path();

struct JxaOptions {
  std::chrono::nanoseconds timeout = kJxaTimeout;
  // osascript_path() when not given.
  std::optional<std::filesystem::path> program;
  // When cancelled, the child's group is killed and reaped and the run fails with
  // "osascript cancelled".
  const kiv::base::CancellationToken* cancel = nullptr;
};

// The child's standard output, unchanged.
IntegrationResult<std::string> run_jxa(std::string_view program, const std::vector<std::string>& args,
                                       const JxaOptions& options = {});

template <class R>
IntegrationResult<R> run_jxa_json(std::string_view program, const std::vector<std::string>& args,
                                  const JxaOptions& options = {}) {
  IntegrationResult<std::string> out = run_jxa(program, args, options);
  if (!out) return out.error();
  kiv::base::Outcome<R> read = read_integration_result<R>(out.value());
  if (!read) return IntegrationError::backend("osascript returned output that is not the expected JSON: " + read.error());
  return std::move(read).value();
}

}  // namespace kiv::integrations
