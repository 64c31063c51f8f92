// osascript runs: kiv-base's cancellable child run with the program on standard input, the exit
// awaited under the time limit and the output given a moment after it; its failures in osascript's
// words.
#include "kiv/integrations/frame/jxa.hpp"


#include <cstdlib>
#include <system_error>

#include "kiv/base/process_cancellable.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::integrations {

namespace {

// How long the output may go on arriving after the program ended.
constexpr std::chrono::seconds kOutputDrain{2};

#ifdef __APPLE__
constexpr bool kSearchPath = true;
#else
constexpr bool kSearchPath = false;
#endif

IntegrationError backend_error(std::string detail) { return IntegrationError::backend(std::move(detail)); }

std::string timeout_text(std::chrono::nanoseconds timeout) {
  return "osascript did not respond within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
         "s — the target app may not be running, or automation permission may not be granted (check `kiv "
         "permissions status automation`)";
}

}  // namespace

std::optional<std::filesystem::path> osascript_path() {
  const std::string setting = kiv::base::program_setting_name("osascript");
  if (const char* value = std::getenv(setting.c_str()); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  return kiv::base::find_program("osascript", {.search_path = kSearchPath});
}

IntegrationResult<std::string> run_jxa(std::string_view program, const std::vector<std::string>& args,
                                       const JxaOptions& options) {
  const std::optional<std::filesystem::path> osascript = options.program ? options.program : osascript_path();
  if (!osascript) return backend_error("osascript: " + std::generic_category().message(ENOENT));

  kiv::base::CancellableRun run;
  run.spec.program = osascript->string();
  run.spec.args = {"-l", "JavaScript", "-"};
  run.spec.args.insert(run.spec.args.end(), args.begin(), args.end());
  run.spec.group = kiv::base::ProcessGroup::own_group;
  run.stdin_text = std::string(program);
  run.limit = options.timeout;
  run.output_after_exit = kOutputDrain;
  if (options.cancel != nullptr) run.cancel = *options.cancel;

  auto result = kiv::base::run_cancellable(run);
  if (!result) {
    const kiv::base::CancellableRunError& e = result.error();
    using Failure = kiv::base::CancellableRunFailure;
    switch (e.kind) {
      case Failure::start:
        return backend_error("osascript: " +
                             (e.error_number != 0 ? std::generic_category().message(e.error_number) : e.detail));
      case Failure::cancelled:
        return backend_error("osascript cancelled");
      case Failure::stdin_failed:
        return backend_error("osascript stdin: " + e.detail);
      case Failure::timed_out:
        return backend_error(timeout_text(options.timeout));
      case Failure::wait_failed:
        return backend_error("osascript wait: " + e.detail);
      case Failure::output_failed:
        return backend_error("osascript output: " + e.detail);
      case Failure::output_unfinished:
        return backend_error("osascript output: the output did not end with the program");
    }
  }
  if (!result->status.success()) {
    return backend_error("osascript failed: " + kiv::base::utf8::excerpt(kiv::base::utf8::trim_white_space(
                                                    kiv::base::utf8::lossy(result->stderr_data))));
  }
  return std::move(result->stdout_data);
}

}  // namespace kiv::integrations
