#include "child_run.hpp"


#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kiv/base/process.hpp"
#include "kiv/base/process_kill.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"

namespace kiv::automation::detail {

namespace {

namespace base = kiv::base;
using Clock = std::chrono::steady_clock;

// The child of one run, shared by the run and its release. Once released, nothing more starts.
struct Flight {
  std::mutex mutex;
  std::shared_ptr<base::Process> child;
  bool released = false;
};

// The deadline `limit` from `from`, or none when the limit does not fit on the clock.
base::WaitDeadline deadline_from(Clock::time_point from, std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return std::nullopt;
  if (*limit > Clock::time_point::max() - from) return std::nullopt;
  return from + *limit;
}

AutomationError timed_out(const ChildRun& run) {
  return AutomationError::subprocess_failed({"", run.timeout_text + duration_text(*run.limit), std::nullopt});
}

// The whole run on a thread of the blocking pool.
AutomationResult<CommandOutput> run_blocking_part(const ChildRun& run, Flight& flight) {
  base::ProcessSpec spec;
  spec.program = run.program.string();
  spec.args = run.args;
  spec.stdin_mode = run.stdin_text ? base::Stdio::pipe : base::Stdio::null;
  spec.stdout_mode = base::Stdio::pipe;
  spec.stderr_mode = base::Stdio::pipe;
  spec.group = base::ProcessGroup::own_group;

  Clock::time_point limit_start = Clock::now();
  std::shared_ptr<base::Process> child;
  {
    std::lock_guard lock(flight.mutex);
    if (flight.released) return AutomationError::io(os_error_text(ECANCELED));
    try {
      child = std::make_shared<base::Process>(base::Process::spawn(spec));
    } catch (const base::ProcessError& e) {
      const std::string reason = e.error_number() != 0 ? os_error_text(e.error_number()) : std::string(e.what());
      return AutomationError::spawn_failed(run.name + ": " + reason);
    }
    flight.child = child;
  }

  base::WaitDeadline deadline = deadline_from(limit_start, run.limit);
  if (run.stdin_text) {
    base::WriteStatus written;
    try {
      written = child->write_stdin(*run.stdin_text, deadline);
    } catch (const std::exception& e) {
      kiv::base::kill_and_reap(*child);
      return AutomationError::io(e.what());
    }
    if (written == base::WriteStatus::closed) {
      kiv::base::kill_and_reap(*child);
      return AutomationError::io(os_error_text(EPIPE));
    }
    if (written == base::WriteStatus::timed_out) {
      kiv::base::kill_and_reap(*child);
      return timed_out(run);
    }
    child->close_stdin();
    if (run.limit_after_stdin) deadline = deadline_from(Clock::now(), run.limit);
  }

  // The outputs first, then the exit: until the child is reaped its group can still be killed,
  // descendants that keep the pipes open included.
  try {
    base::StreamRead out = child->read_to_end(base::OutputStream::out, deadline);
    base::StreamRead err = out.status == base::StreamRead::Status::timed_out
                               ? out
                               : child->read_to_end(base::OutputStream::err, deadline);
    std::optional<base::ExitStatus> status;
    if (out.status != base::StreamRead::Status::timed_out && err.status != base::StreamRead::Status::timed_out) {
      status = child->wait(deadline);
    }
    if (!status) {
      kiv::base::kill_and_reap(*child);
      return timed_out(run);
    }
    return command_output(out.text, err.text, status->exit_code, status->signal);
  } catch (const std::exception& e) {
    kiv::base::kill_and_reap(*child);
    return AutomationError::io(e.what());
  }
}

// Kills what is left of the run's child and reaps it; nothing starts afterwards.
void release(Flight& flight) {
  std::shared_ptr<base::Process> child;
  {
    std::lock_guard lock(flight.mutex);
    flight.released = true;
    child = std::move(flight.child);
  }
  if (child) kiv::base::kill_and_reap(*child);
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
  auto flight = std::make_shared<Flight>();
  auto shared_run = std::make_shared<const ChildRun>(std::move(run));
  auto job = [shared_run, flight] { return run_blocking_part(*shared_run, *flight); };
  std::optional<AutomationResult<CommandOutput>> result;
  std::exception_ptr abandoned;
  try {
    result.emplace(co_await base::run_blocking(std::move(job)));
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (abandoned) {
    // The awaiting task was cancelled (or the pool failed): the child goes before the task ends.
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto end = [flight] { release(*flight); };
    co_await base::run_blocking(std::move(end));
    std::rethrow_exception(abandoned);
  }
  co_return std::move(*result);
}

}  // namespace kiv::automation::detail
