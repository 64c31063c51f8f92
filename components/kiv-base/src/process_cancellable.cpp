#include "kiv/base/process_cancellable.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "kiv/base/process_kill.hpp"

namespace kiv::base {

namespace cancellable_run {

using RunClock = std::chrono::steady_clock;
using Failure = CancellableRunFailure;

// The child of one run, shared by the run and the token's callback. Once cancelled, nothing more
// starts.
struct Flight {
  std::mutex mutex;
  std::shared_ptr<Process> child;
  bool cancelled = false;

  bool was_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }

  // The token's side: kills what is left of the child and reaps it.
  void cancel() noexcept {
    std::shared_ptr<Process> running;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      running = child;
    }
    if (running) kill_and_reap(*running);
  }
};

// The deadline `limit` from `from`, or none when the limit does not fit on the clock.
WaitDeadline deadline_from(RunClock::time_point from, std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return std::nullopt;
  if (*limit > RunClock::time_point::max() - from) return std::nullopt;
  return from + std::chrono::duration_cast<RunClock::duration>(*limit);
}

CancellableRunError failure(Failure kind, std::string detail = {}, int error_number = 0) {
  return CancellableRunError{kind, error_number, std::move(detail)};
}

bool timed_out(const StreamRead& read) { return read.status == StreamRead::Status::timed_out; }

}  // namespace cancellable_run

Expected<CancellableRunOutput, CancellableRunError> run_cancellable(const CancellableRun& run) {
  using namespace cancellable_run;
  ProcessSpec spec = run.spec;
  spec.stdin_data.reset();
  spec.timeout.reset();
  spec.stdin_mode = run.stdin_text ? Stdio::pipe : Stdio::null;
  spec.stdout_mode = Stdio::pipe;
  spec.stderr_mode = Stdio::pipe;

  Flight flight;
  // Withdrawn before `flight` goes (a callback running at that moment is waited for).
  CancelRegistration registration;
  if (run.cancel) registration = run.cancel->on_cancel([&flight] { flight.cancel(); });

  const RunClock::time_point limit_start = RunClock::now();
  std::shared_ptr<Process> child;
  {
    std::lock_guard lock(flight.mutex);
    if (flight.cancelled) return failure(Failure::cancelled);
    try {
      child = std::make_shared<Process>(Process::spawn(spec));
    } catch (const ProcessError& e) {
      return failure(Failure::start, e.what(), e.error_number());
    }
    flight.child = child;
  }

  // An early end: the group goes and the child is reaped; a cancelled run says so, whatever the
  // kill made of the step that was under way.
  auto end_early = [&](Failure kind, std::string detail = {}) {
    kill_and_reap(*child);
    if (flight.was_cancelled()) return failure(Failure::cancelled);
    return failure(kind, std::move(detail));
  };

  WaitDeadline deadline = deadline_from(limit_start, run.limit);
  if (run.stdin_text) {
    WriteStatus written;
    try {
      written = child->write_stdin(*run.stdin_text, deadline);
      if (written == WriteStatus::written) child->close_stdin();
    } catch (const std::exception& e) {
      return end_early(Failure::stdin_failed, e.what());
    }
    // A child that closed its input before taking the whole text (it exited, or read what it
    // wanted) is answered as it ends, like any other: the rest of the text is dropped.
    if (written == WriteStatus::timed_out) return end_early(Failure::timed_out);
    if (run.limit_from == CancellableRun::LimitFrom::stdin_closed) deadline = deadline_from(RunClock::now(), run.limit);
  }

  std::optional<ExitStatus> status;
  // The exit under the limit; the failure when it did not come.
  auto await_exit = [&]() -> std::optional<CancellableRunError> {
    try {
      status = child->wait(deadline);
    } catch (const std::exception& e) {
      return end_early(Failure::wait_failed, e.what());
    }
    if (!status) return end_early(Failure::timed_out);
    return std::nullopt;
  };

  const bool exit_first = run.output_after_exit.has_value();
  if (exit_first) {
    if (auto failed = await_exit()) return std::move(*failed);
  }
  const WaitDeadline output_deadline = exit_first ? deadline_from(RunClock::now(), run.output_after_exit) : deadline;
  StreamRead out, err;
  try {
    out = child->read_to_end(OutputStream::out, output_deadline);
    if (!timed_out(out)) err = child->read_to_end(OutputStream::err, output_deadline);
  } catch (const std::exception& e) {
    return end_early(Failure::output_failed, e.what());
  }
  if (timed_out(out) || timed_out(err)) return end_early(exit_first ? Failure::output_unfinished : Failure::timed_out);
  if (!exit_first) {
    if (auto failed = await_exit()) return std::move(*failed);
  }
  CancellableRunOutput output{std::move(out.text), std::move(err.text), *status};
  if (flight.was_cancelled()) return failure(Failure::cancelled);
  return output;
}

}  // namespace kiv::base
