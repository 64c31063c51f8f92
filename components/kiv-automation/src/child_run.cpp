#include "child_run.hpp"


#include <signal.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/process_cancellable.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"

namespace kiv::automation::detail {

namespace {

namespace base = kiv::base;

AutomationError timed_out(const ChildRun& run) {
  return AutomationError::subprocess_failed({"", run.timeout_text + duration_text(*run.limit), std::nullopt});
}

// The whole run on a thread of the blocking pool; `cancel` ends it early.
AutomationResult<CommandOutput> run_blocking_part(const ChildRun& run, const base::CancellationToken& cancel) {
  base::CancellableRun child;
  child.spec.program = run.program.string();
  child.spec.args = run.args;
  child.spec.group = base::ProcessGroup::own_group;
  // An automation run ends with the runtime.
  child.spec.parent_death_signal = SIGKILL;
  child.stdin_text = run.stdin_text;
  child.limit = run.limit;
  if (run.limit_after_stdin) child.limit_from = base::CancellableRun::LimitFrom::stdin_closed;
  child.cancel = cancel;

  auto result = base::run_cancellable(child);
  if (!result) {
    const base::CancellableRunError& e = result.error();
    using Failure = base::CancellableRunFailure;
    switch (e.kind) {
      case Failure::start:
        return AutomationError::spawn_failed(run.name + ": " +
                                             (e.error_number != 0 ? os_error_text(e.error_number) : e.detail));
      case Failure::cancelled:
        return AutomationError::io(os_error_text(ECANCELED));
      case Failure::stdin_failed:
      case Failure::wait_failed:
      case Failure::output_failed:
        return AutomationError::io(e.detail);
      case Failure::timed_out:
      case Failure::output_unfinished:
        return timed_out(run);
    }
  }
  return command_output(result->stdout_data, result->stderr_data, result->status.exit_code, result->status.signal);
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

AutomationResult<std::filesystem::path> platform_program(std::string_view name) {
  if (auto path = kiv::integrations::macos_program(name)) return std::move(*path);
  return AutomationError::unsupported(std::string(name) + " is available only on macOS");
}

boost::asio::awaitable<AutomationResult<CommandOutput>> run_child(ChildRun run) {
  base::CancellationToken cancel;
  auto shared_run = std::make_shared<const ChildRun>(std::move(run));
  auto job = [shared_run, cancel] { return run_blocking_part(*shared_run, cancel); };
  std::optional<AutomationResult<CommandOutput>> result;
  std::exception_ptr abandoned;
  try {
    result.emplace(co_await base::run_blocking(std::move(job)));
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (abandoned) {
    // The awaiting task was cancelled (or the pool failed): the child goes before the task ends
    // (cancelling kills and reaps it, and a run not started yet starts nothing).
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto end = [cancel] { cancel.cancel(); };
    co_await base::run_blocking(std::move(end));
    std::rethrow_exception(abandoned);
  }
  co_return std::move(*result);
}

}  // namespace kiv::automation::detail
