// osascript runs: the program on standard input, a 25 ms poll that drains the pipes, the
// time limit and cancellation with the child's group killed and reaped.
#include "kiv/integrations/frame/jxa.hpp"


#include <cstdlib>
#include <system_error>
#include <thread>

#include "kiv/base/process.hpp"
#include "kiv/base/process_kill.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::integrations {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kJxaPoll{25};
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

std::string error_text(const kiv::base::ProcessError& e) {
  if (e.error_number() != 0) return std::generic_category().message(e.error_number());
  return e.what();
}

// Kills the child's group and reaps the child.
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

  kiv::base::ProcessSpec spec;
  spec.program = osascript->string();
  spec.args = {"-l", "JavaScript", "-"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.stdin_mode = kiv::base::Stdio::pipe;
  spec.group = kiv::base::ProcessGroup::own_group;

  std::optional<kiv::base::Process> child;
  try {
    child.emplace(kiv::base::Process::spawn(spec));
  } catch (const kiv::base::ProcessError& e) {
    return backend_error("osascript: " + error_text(e));
  }
  const auto started = Clock::now();
  const auto expired = [&] { return Clock::now() - started > options.timeout; };

  switch (child->write_stdin(program, started + options.timeout)) {
    case kiv::base::WriteStatus::written:
      break;
    case kiv::base::WriteStatus::closed:
      kiv::base::kill_and_reap(*child);
      return backend_error("osascript stdin: " + std::generic_category().message(EPIPE));
    case kiv::base::WriteStatus::timed_out:
      kiv::base::kill_and_reap(*child);
      return backend_error(timeout_text(options.timeout));
  }
  child->close_stdin();

  std::optional<kiv::base::ExitStatus> status;
  while (true) {
    try {
      status = child->wait(Clock::now() + kJxaPoll);
    } catch (const std::exception& e) {
      kiv::base::kill_and_reap(*child);
      return backend_error(std::string("osascript wait: ") + e.what());
    }
    if (status) break;
    if (options.cancel != nullptr && options.cancel->is_cancelled()) {
      kiv::base::kill_and_reap(*child);
      return backend_error("osascript cancelled");
    }
    if (expired()) {
      kiv::base::kill_and_reap(*child);
      return backend_error(timeout_text(options.timeout));
    }
  }

  const auto drain = Clock::now() + kOutputDrain;
  kiv::base::StreamRead out = child->read_to_end(kiv::base::OutputStream::out, drain);
  kiv::base::StreamRead err = child->read_to_end(kiv::base::OutputStream::err, drain);
  if (out.status == kiv::base::StreamRead::Status::timed_out ||
      err.status == kiv::base::StreamRead::Status::timed_out) {
    return backend_error("osascript output: the output did not end with the program");
  }
  if (!status->success()) {
    return backend_error("osascript failed: " +
                std::string(kiv::base::utf8::trim_white_space(kiv::base::utf8::lossy(err.text))));
  }
  return std::move(out.text);
}

}  // namespace kiv::integrations
