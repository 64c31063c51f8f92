// One child run that may be ended early: the text for its standard input, a time limit, a
// cancellation token, the child's group killed and the child reaped on every early end, and both
// outputs collected. The runners of short programs (osascript, shortcuts and the like) use it
// instead of driving a `Process` by hand.
//
// `run_cancellable(run)` blocks the calling thread (run it on a blocking pool from async code):
// - The child gets `stdin_text` through a pipe that is closed once the text is written (the null
//   device when there is none), and its stdout and stderr through pipes that are drained while
//   it runs, so a child that writes more than a pipe holds, or that does not read its input,
//   never stalls the run past its limit. A child that closes its input before taking the whole
//   text (it exits without reading, or reads a part and stops) is no failure of the run: the rest
//   of the text is dropped and the run goes on to the child's exit and outputs, whichever of the
//   exit and the write came first.
// - The limit counts from just before the start, or, with `LimitFrom::stdin_closed`, from the
//   moment the whole text is written and stdin closed (or the child has closed it).
// - Without `output_after_exit` the outputs are read to their end and then the exit collected,
//   all under the limit: until the child is reaped its group can still be killed, so descendants
//   that keep the pipes open go at the limit too. With it, the exit is awaited under the limit and
//   the outputs then get that long to end (`output_unfinished` otherwise).
// - Cancelling `cancel` kills the child's group with SIGKILL and reaps the child before
//   `cancel()` returns; a run whose token is cancelled before the start starts nothing. The run
//   then fails with `cancelled`, whatever the child's end looked like.
// Every early end (each failure but `start`) kills the group and reaps the child before the call
// returns. A non-zero exit or a death by signal is an output, not a failure.
//
// Failures carry their kind; `detail` is the text of the exception behind one (start, stdin_failed,
// wait_failed, output_failed) for callers that show it, never something to decide on.
// Thread safety: runs share nothing and may proceed on any threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/expected.hpp"
#include "kiv/base/process.hpp"

namespace kiv::base {

struct CancellableRun {
  // Program, arguments, environment, working directory, group and parent-death signal of the
  // child. Its stdio settings, stdin_data and timeout are not used: the run sets its own.
  ProcessSpec spec;
  std::optional<std::string> stdin_text;
  // None: no limit. A limit that does not fit on the clock counts as none.
  std::optional<std::chrono::nanoseconds> limit;
  enum class LimitFrom { start, stdin_closed };
  LimitFrom limit_from = LimitFrom::start;
  std::optional<std::chrono::nanoseconds> output_after_exit;
  std::optional<CancellationToken> cancel;
};

enum class CancellableRunFailure {
  start,              // the program could not be started (error_number: the errno, 0 when none)
  cancelled,          // the token was cancelled
  stdin_failed,       // writing the standard input failed
  timed_out,          // the limit passed
  wait_failed,        // asking for the child's state failed
  output_failed,      // reading the outputs failed
  output_unfinished,  // the outputs were still open `output_after_exit` after the exit
};

struct CancellableRunError {
  CancellableRunFailure kind = CancellableRunFailure::start;
  int error_number = 0;
  std::string detail;
};

struct CancellableRunOutput {
  std::string stdout_data;
  std::string stderr_data;
  ExitStatus status;
};

Expected<CancellableRunOutput, CancellableRunError> run_cancellable(const CancellableRun& run);

}  // namespace kiv::base
