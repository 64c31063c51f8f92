#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/process_cancellable.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::base {
namespace process_cancellable_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Failure = CancellableRunFailure;
using testing::eventually;
using testing::group_gone;
using testing::sh;

// Both ways of collecting the end: outputs then exit under the limit, or the exit first and the
// outputs a moment after it.
struct Mode {
  const char* name;
  std::optional<std::chrono::nanoseconds> output_after_exit;
};
const Mode kModes[] = {{"outputs first", std::nullopt}, {"exit first", 2s}};

CancellableRun script_run(const std::string& script, const Mode& mode) {
  CancellableRun run;
  run.spec = sh(script);
  run.output_after_exit = mode.output_after_exit;
  return run;
}

// The child writes its pid to `pid_file` first (one line, read once it is whole): the pid leads
// the child's own process group. 0 when none came.
pid_t read_pid_file(const fs::path& pid_file) {
  std::optional<pid_t> pid;
  eventually([&] { return (pid = kiv::testing::pid_in(pid_file)).has_value(); }, 5s);
  return pid.value_or(0);
}

TEST(ProcessCancellableTest, OutputsExitStatusAndStandardInput) {
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> stdin_text;
    std::size_t out_size;
    std::size_t err_size;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"both streams and a failing exit are an output", "echo out; echo err >&2; exit 3", std::nullopt, 4, 4, 3, {}},
      {"outputs larger than a pipe buffer", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2", std::nullopt,
       1000000, 300000, 0, {}},
      {"a large input echoed while it is written", "cat", big, big.size(), 0, 0, {}},
      {"a death by signal is an output", "kill -9 $$", std::nullopt, 0, 0, {}, SIGKILL},
      {"no input: standard input is the null device", "cat", std::nullopt, 0, 0, 0, {}},
      // A child that closes its input before taking the whole text answers with its own end,
      // whether it exits before the write ends or after: the text is larger than a pipe holds,
      // so it always does before.
      {"a child that exits without reading its input", "echo gone >&2; exit 5", big, 0, 5, 5, {}},
      {"a child that reads a part of its input and exits", "head -c 1000 | wc -c; exit 0", big, 5, 0, 0, {}},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      CancellableRun run = script_run(c.script, mode);
      run.stdin_text = c.stdin_text;
      run.limit = 60s;
      const auto result = run_cancellable(run);
      ASSERT_TRUE(result) << result.error().detail;
      EXPECT_EQ(result->stdout_data.size(), c.out_size);
      EXPECT_EQ(result->stderr_data.size(), c.err_size);
      EXPECT_EQ(result->status.exit_code, c.exit_code);
      EXPECT_EQ(result->status.signal, c.signal);
      if (c.stdin_text && c.script == "cat") {
        EXPECT_EQ(result->stdout_data, *c.stdin_text);
      }
    }
  }
}

TEST(ProcessCancellableTest, EarlyEndsCarryTheirKindAndLeaveNoChildBehind) {
  kiv::testing::TempDir tmp;
  const fs::path pid_file = tmp.path() / "pid";
  const std::string big(4 << 20, 'x');
  struct Case {
    std::string name;
    std::string script;  // started after writing its pid to $PID_FILE
    std::optional<std::string> stdin_text;
    std::chrono::nanoseconds limit;
    Failure kind;
  };
  const std::vector<Case> cases = {
      {"the limit passes on a child that ignores SIGTERM", "trap '' TERM; sleep 30", std::nullopt, 300ms,
       Failure::timed_out},
      {"the limit passes while the child does not read its input", "sleep 30", big, 300ms, Failure::timed_out},
      {"a descendant keeps the outputs open past the limit", "sleep 30 & exit 0", std::nullopt, 500ms,
       Failure::timed_out},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      std::error_code ignored;
      fs::remove(pid_file, ignored);
      CancellableRun run = script_run("echo $$ > \"$PID_FILE\"; " + c.script, mode);
      run.spec.env["PID_FILE"] = pid_file.string();
      run.stdin_text = c.stdin_text;
      run.limit = c.limit;
      const auto started = std::chrono::steady_clock::now();
      const auto result = run_cancellable(run);
      ASSERT_FALSE(result);
      const pid_t group = read_pid_file(pid_file);
      ASSERT_GT(group, 0);
      if (mode.output_after_exit && c.kind == Failure::timed_out && c.script.starts_with("sleep 30 &")) {
        // The exit came in time; the outputs stayed open after it.
        EXPECT_EQ(result.error().kind, Failure::output_unfinished);
        ::kill(-group, SIGKILL);  // the exit was collected before: the run cannot reach the group
      } else {
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
      }
      EXPECT_TRUE(eventually([&] { return group_gone(group); }, 5s));
    }
  }
}

TEST(ProcessCancellableTest, CancellationKillsAndReapsTheChildBeforeCancelReturns) {
  kiv::testing::TempDir tmp;
  const fs::path pid_file = tmp.path() / "pid";
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> stdin_text;
  };
  const std::vector<Case> cases = {
      {"blocked on a child that ignores SIGTERM", "trap '' TERM; sleep 30", std::nullopt},
      {"blocked writing input the child does not read", "sleep 30", std::string(4 << 20, 'x')},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      std::error_code ignored;
      fs::remove(pid_file, ignored);
      CancellationToken token;
      CancellableRun run = script_run("echo $$ > \"$PID_FILE\"; " + c.script, mode);
      run.spec.env["PID_FILE"] = pid_file.string();
      run.stdin_text = c.stdin_text;
      run.cancel = token;
      std::optional<Expected<CancellableRunOutput, CancellableRunError>> result;
      std::jthread runner([&](std::stop_token stop) {
        const std::stop_callback end(stop, [&] { token.cancel(); });  // a test that fails early
        result.emplace(run_cancellable(run));
      });
      const pid_t pid = read_pid_file(pid_file);
      ASSERT_GT(pid, 0);
      token.cancel();
      // Reaped by the time cancel() returns: the pid is no child of ours any more.
      EXPECT_EQ(::kill(pid, 0), -1);
      EXPECT_EQ(errno, ESRCH);
      runner.join();
      ASSERT_TRUE(result);
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().kind, Failure::cancelled);
      EXPECT_TRUE(eventually([&] { return group_gone(pid); }, 5s));
    }
  }
}

TEST(ProcessCancellableTest, ACancelledTokenStartsNothingAndAStartFailureSaysWhy) {
  kiv::testing::TempDir tmp;
  const fs::path marker = tmp.path() / "started";
  CancellationToken token;
  token.cancel();
  CancellableRun run = script_run("touch \"" + marker.string() + "\"", kModes[0]);
  run.cancel = token;
  const auto cancelled = run_cancellable(run);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Failure::cancelled);
  EXPECT_FALSE(fs::exists(marker));

  CancellableRun missing;
  missing.spec.program = (tmp.path() / "no-such-program").string();
  const auto failed = run_cancellable(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Failure::start);
  EXPECT_EQ(failed.error().error_number, ENOENT);
}

TEST(ProcessCancellableTest, TheLimitCanStartOnceTheInputIsWritten) {
  // The input takes about a second to go (the child starts reading late) and what follows it
  // another: more than the limit together, less each. The input's own write is always under the
  // limit from the start.
  const std::string script = "sleep 1; cat >/dev/null; sleep 1; echo done";
  for (const auto& [from, ok] : {std::pair{CancellableRun::LimitFrom::start, false},
                                 std::pair{CancellableRun::LimitFrom::stdin_closed, true}}) {
    SCOPED_TRACE(ok ? "from stdin closed" : "from the start");
    CancellableRun run = script_run(script, kModes[0]);
    run.stdin_text = std::string(1 << 20, 'x');
    run.limit = 1700ms;
    run.limit_from = from;
    const auto result = run_cancellable(run);
    ASSERT_EQ(static_cast<bool>(result), ok);
    if (ok) {
      EXPECT_EQ(result->stdout_data, "done\n");
    } else {
      EXPECT_EQ(result.error().kind, Failure::timed_out);
    }
  }
}

}  // namespace process_cancellable_test
}  // namespace kiv::base
