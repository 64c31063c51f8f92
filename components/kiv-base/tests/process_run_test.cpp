/*
 * Starts real child processes, mostly small shell scripts, and compares what the runner reports
 * about them (exit code or signal, captured output, truncation, time-outs, start errors) with
 * fixed expectations. Two tests are tables whose cases run twice, plainly and with a parent-death
 * signal, so that both ways of starting a child have to agree. Later tests look outside the
 * result: at process groups and grandchildren after a kill, at children the runner did not start,
 * and at descriptors, signal masks and fork handlers. Some of them change state of the whole
 * process, so they must not run concurrently with other tests in it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/process.hpp"
#include "kiv/base/process_kill.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::base {
namespace process_run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::eventually;
using testing::group_gone;
using testing::process_gone;
using testing::sh;

// Each case as it is and with a parent-death signal (children started by the runner's own
// thread, through fork and exec).
template <class Case>
std::vector<std::pair<Case, std::optional<int>>> with_and_without_parent_death_signal(const std::vector<Case>& cases) {
  // The whole table comes first without the signal, then again with SIGKILL: the 11 cases of the
  // first table below make 22 runs.
  std::vector<std::pair<Case, std::optional<int>>> out;
  for (const std::optional<int> death_signal : {std::optional<int>(), std::optional<int>(SIGKILL)}) {
    for (const Case& c : cases) out.emplace_back(c, death_signal);
  }
  return out;
}

class ProcessRunTest : public ::testing::Test {
 protected:
  // `name` may hold a subdirectory, which must exist already because the stream creates none. The
  // mode is set by chmod after the write, so the umask does not affect it.
  fs::path write_script(const std::string& name, const std::string& body, mode_t mode) {
    const fs::path p = dir_ / name;
    // The unnamed stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing (ETXTBSY), so a stream kept open here would break the callers
    // that run the script.
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
  kiv::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  fs::path dir_ = tmp_.path();
};

TEST_F(ProcessRunTest, ExitStatusOutputEnvironmentAndDirectory) {
  struct Case {
    std::string name;
    // A function rather than a ready spec: it is called once for each run, just before it, so a
    // case can also prepare the environment of this process first.
    std::function<ProcessSpec()> spec;
    // One of the two is set in each case: a child that exits has a code and no signal, a killed
    // one has a signal and no code.
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string out;
    std::string err;
  };
  const fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  write_script("bin/kiv-hello", "#!/bin/sh\necho hello from path \"$1\"\n", 0755);

  const std::vector<Case> cases = {
      {"exit status 3, silent", [] { return sh("exit 3"); }, 3, {}, "", ""},
      {"killed by signal 9", [] { return sh("kill -9 $$"); }, {}, SIGKILL, "", ""},
      {"both streams", [] { return sh("echo out; echo err >&2; exit 1"); }, 1, {}, "out\n",
       "err\n"},
      {"arguments pass unchanged, no shell",
       [] {
         ProcessSpec s;
         s.program = "printf";
         // printf repeats its format for the remaining arguments, so the five after it come out as
         // five fields, each ended by a bar; the empty one shows as two bars in a row. A shell in
         // between would have expanded $HOME and the star.
         s.args = {"%s|", "a b", "'q'", "$HOME", "", "*"};
         return s;
       },
       0, {}, "a b|'q'|$HOME||*|", ""},
      {"environment replaced (PATH lookup falls back to /bin:/usr/bin)",
       [] {
         ProcessSpec s;
         s.program = "env";
         // The output must be exactly the two variables below, so one inherited name would fail
         // the case. They are expected in name order, not in the order given here.
         s.clear_env = true;
         s.env = {{"FOO", "bar"}, {"EMPTY", ""}};
         return s;
       },
       0, {}, "EMPTY=\nFOO=bar\n", ""},
      {"environment added to and removed from",
       [] {
         ::setenv("KIV_TEST_INHERITED", "inh", 1);
         ::setenv("KIV_TEST_REMOVED", "gone", 1);
         // The form ${NAME-unset}, without a colon, gives "unset" just for a variable that does
         // not exist. One that was merely emptied would print nothing and fail the comparison.
         auto s = sh("echo \"$KIV_TEST_INHERITED:${KIV_TEST_REMOVED-unset}:$KIV_TEST_ADDED\"");
         s.env = {{"KIV_TEST_ADDED", "new"}, {"KIV_TEST_INHERITED", "over"}};
         s.env_remove = {"KIV_TEST_REMOVED"};
         return s;
       },
       0, {}, "over:unset:new\n", ""},
      {"working directory",
       [&] {
         auto s = sh("pwd");
         s.cwd = bin.string();
         return s;
       },
       0, {}, bin.string() + "\n", ""},
      {"program found through the child's PATH",
       [&] {
         ProcessSpec s;
         s.program = "kiv-hello";
         s.args = {"x y"};
         // The lookup has to get past a directory that does not exist and an empty entry (the two
         // colons) before it reaches the script's directory.
         s.env = {{"PATH", "/nonexistent::" + bin.string() + ":/usr/bin:/bin"}};
         return s;
       },
       0, {}, "hello from path x y\n", ""},
      {"stdin null",
       [] {
         ProcessSpec s;
         s.program = "cat";
         // The null device reads as end of file, so cat ends at once. An input that stayed open
         // would keep it waiting.
         s.stdin_mode = Stdio::null;
         return s;
       },
       0, {}, "", ""},
      {"stdin pipe without data reads end of file",
       [] {
         ProcessSpec s;
         s.program = "cat";
         // No data is given, so the runner itself has to close the writing end; otherwise cat
         // would wait for input and the run would never return.
         s.stdin_mode = Stdio::pipe;
         return s;
       },
       0, {}, "", ""},
      {"a background child holding the pipes is waited for",
       [] { return sh("(sleep 0.3; echo late) & echo early"); }, 0, {}, "early\nlate\n", ""},
  };
  for (const auto& [c, death_signal] : with_and_without_parent_death_signal(cases)) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = c.spec();
    spec.parent_death_signal = death_signal;
    const ProcessResult r = run_process(spec);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.stdout_data, c.out);
    EXPECT_EQ(r.stderr_data, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.stdout_truncated || r.stderr_truncated);
    EXPECT_GT(r.duration.count(), 0);
  }
}

TEST_F(ProcessRunTest, StartFailuresAreErrorsWithClearText) {
  write_script("not-executable", "#!/bin/sh\necho no\n", 0644);
  // Holds nothing but one script without an execute bit, so a PATH that names just this directory
  // makes the two lookup cases below certain.
  const fs::path only_dir = dir_ / "only";
  fs::create_directory(only_dir);
  write_script("only/kiv-noexec", "#!/bin/sh\n", 0644);
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string message;
    int error;
  };
  std::vector<Case> cases;
  {
    ProcessSpec s;
    s.program = "kiv-no-such-program";
    cases.push_back({"not in PATH", s,
                     "failed to start kiv-no-such-program: No such file or directory", ENOENT});
  }
  {
    ProcessSpec s;
    s.program = "/nonexistent/prog";
    cases.push_back(
        {"absolute path", s, "failed to start /nonexistent/prog: No such file or directory",
         ENOENT});
  }
  {
    ProcessSpec s;
    // Mode 0644 gives nobody the execute bit, so the start is refused even when the tests run as
    // root.
    s.program = (dir_ / "not-executable").string();
    cases.push_back({"no execute bit", s, "failed to start " + s.program + ": Permission denied",
                     EACCES});
  }
  {
    ProcessSpec s;
    s.program = "kiv-noexec";
    // A file that is found but may not be executed gives EACCES, which tells the user more than
    // "not found". The next case searches the same directory for a name that is not there and gets
    // ENOENT.
    s.env = {{"PATH", only_dir.string()}};
    cases.push_back(
        {"found in PATH without execute bit", s, "failed to start kiv-noexec: Permission denied",
         EACCES});
  }
  {
    ProcessSpec s;
    s.program = "ls";  // exists in /bin, but the child's PATH does not include it
    s.env = {{"PATH", only_dir.string()}};
    cases.push_back({"the child's PATH is honoured", s,
                     "failed to start ls: No such file or directory", ENOENT});
  }
  {
    // The failure happens in exec itself (after the lookup succeeded) and must still be an error
    // rather than an exit status 127.
    ProcessSpec s;
    // The script exists and is executable; ENOENT is about the interpreter on its first line. The
    // message still names the script, since that is the program asked for.
    s.program = write_script("bad-interpreter", "#!/nonexistent/interpreter\n", 0755).string();
    cases.push_back({"missing script interpreter", s,
                     "failed to start " + s.program + ": No such file or directory", ENOENT});
  }
  {
    ProcessSpec s;
    s.program = "pwd";
    // The error number is the same as for a missing program, so the text has to name the directory
    // to tell the two apart.
    s.cwd = "/nonexistent-dir";
    cases.push_back({"missing working directory", s,
                     "failed to start pwd: working directory '/nonexistent-dir': No such file or "
                     "directory",
                     ENOENT});
  }
  {
    // Names too long for the system are quoted by their start and length.
    ProcessSpec s;
    // One slash and 3,000,000 letters are 3,000,001 bytes; the 200 that are quoted are the slash
    // and 199 letters.
    s.program = "/" + std::string(3'000'000, 'p');
    cases.push_back({"program name too long", s,
                     "failed to start /" + std::string(199, 'p') +
                         " (first 200 of 3000001 bytes): File name too long",
                     ENAMETOOLONG});
    // The case above holds its own copy of the spec, so `s` can be changed and used again.
    s.program = "pwd";
    s.cwd = "/" + std::string(3'000'000, 'd');
    cases.push_back({"working directory too long", s,
                     "failed to start pwd: working directory '/" + std::string(199, 'd') +
                         "' (first 200 of 3000001 bytes): File name too long",
                     ENAMETOOLONG});
  }
  {
    ProcessSpec s;
    s.program = "echo";
    // The length is passed because a plain C string would end at the NUL. exec takes C strings as
    // well, so the child would see just "a"; the start is refused instead.
    s.args = {std::string("a\0b", 3)};
    cases.push_back({"NUL byte in an argument", s,
                     "failed to start echo: NUL byte or malformed name in program, arguments or "
                     "environment",
                     EINVAL});
  }
  for (const auto& [c, death_signal] : with_and_without_parent_death_signal(cases)) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = c.spec;
    spec.parent_death_signal = death_signal;
    try {
      (void)run_process(spec);
      // Reached when no exception came. It records a failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "expected ProcessError";
    } catch (const ProcessError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.error_number(), c.error);
    }
  }
}

TEST_F(ProcessRunTest, StdinRoundTripAndChildThatStopsReading) {
  std::string payload;
  // 131 is odd, so each stretch of 256 bytes holds all 256 values, NUL and newline among them: it
  // starts 0, 131, 6 (262 & 255). At 3 MiB the payload is far larger than a pipe, so cat's output
  // must be read while its input is still being written.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) payload.push_back(static_cast<char>((i * 131) & 0xff));
  ProcessSpec cat;
  cat.program = "cat";
  cat.stdin_data = payload;
  const ProcessResult echoed = run_process(cat);
  EXPECT_EQ(echoed.exit_code, 0);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(echoed.stdout_data == payload) << "round trip differs";

  // The child exits without reading: the write ends with EPIPE, which must neither raise SIGPIPE
  // in this process (the test binary keeps the default action, which would kill it) nor hang.
  ProcessSpec ignore = sh("exit 5");
  ignore.stdin_data = std::string(10 * 1024 * 1024, 'x');
  const ProcessResult r = run_process(ignore);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_FALSE(r.timed_out);
}

TEST_F(ProcessRunTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  // Both writers run at the same time and `wait` holds the shell until the background one ends. A
  // runner that read one stream to its end before the other would leave a writer blocked on a full
  // pipe.
  auto spec = sh("head -c 10485760 /dev/zero & head -c 10485760 /dev/zero >&2; wait");
  spec.timeout = 120s;  // a deadlock shows as a time-out instead of a hung test
  const ProcessResult r = run_process(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data.size(), kSize);
  EXPECT_EQ(r.stderr_data.size(), kSize);
}

TEST_F(ProcessRunTest, OutputBeyondTheCapIsDiscardedAndReported) {
  auto spec = sh("head -c 1000000 /dev/zero; echo tail >&2");
  // The cap counts for each stream alone: stdout loses 999,000 of its 1,000,000 bytes while the
  // five bytes of stderr stay whole. The runner must go on reading past the cap, or head would
  // block and the echo would never run.
  spec.max_output_bytes = 1000;
  const ProcessResult r = run_process(spec);
  EXPECT_EQ(r.exit_code, 0);  // the child was never blocked by the cap
  EXPECT_EQ(r.stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data, "tail\n");
  EXPECT_FALSE(r.stderr_truncated);
}

TEST_F(ProcessRunTest, TimeoutTerminatesTheWholeGroup) {
  // The shell prints its own pid and that of the background sleep, so that both can be looked up
  // after the run.
  auto spec = sh("sleep 30 & echo $$ $!; sleep 30");
  spec.timeout = 300ms;
  const ProcessResult r = run_process(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_LT(r.duration, 10s);
  EXPECT_GE(r.duration, 300ms);
  std::istringstream ids(r.stdout_data);
  pid_t shell = 0, grandchild = 0;
  ids >> shell >> grandchild;
  ASSERT_GT(shell, 0);
  ASSERT_GT(grandchild, 0);
  // The direct child is gone as soon as the run returns. The grandchild is reaped by whichever
  // process adopts it, so the next checks have to poll.
  EXPECT_TRUE(process_gone(shell));  // reaped by the runner
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  EXPECT_TRUE(eventually([&] { return group_gone(shell); }));
}

TEST_F(ProcessRunTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  // An ignored signal stays ignored across fork and exec, so the sleep ignores SIGTERM as well as
  // the shell.
  auto spec = sh("trap '' TERM; echo $$; sleep 30");
  spec.timeout = 300ms;
  spec.kill_grace = 300ms;
  const ProcessResult r = run_process(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // 300 ms until the time-out and 300 ms of grace before SIGKILL.
  EXPECT_GE(r.duration, 600ms);
  EXPECT_LT(r.duration, 10s);
  const pid_t shell = std::stoi(r.stdout_data);
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(eventually([&] { return group_gone(shell); }));
}

TEST_F(ProcessRunTest, KillAndReapEndsARunningChildAndToleratesAnEndedOne) {
  Process running = Process::spawn(sh("sleep 30"));
  const pid_t pid = running.pid();
  kill_and_reap(running);
  // Reaped: the pid names no process, not even a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
  Process ended = Process::spawn(sh("exit 0"));
  ASSERT_TRUE(ended.wait().has_value());
  kill_and_reap(ended);  // nothing to kill: no throw
}

TEST_F(ProcessRunTest, NeverReapsChildrenItDidNotStart) {
  // Children of the host (e.g. started by Python's subprocess module) that exit before, during and
  // after runs must still be there for their owner's waitpid.
  const pid_t early = ::fork();
  ASSERT_GE(early, 0);
  // _exit runs no exit handlers and flushes no buffers copied from the test process.
  if (early == 0) ::_exit(7);
  const pid_t late = ::fork();
  ASSERT_GE(late, 0);
  if (late == 0) {
    ::usleep(200 * 1000);
    ::_exit(8);
  }
  // Outlasts the 200 ms of the second child, which therefore exits while this run is waiting for
  // its own.
  EXPECT_EQ(run_process(sh("sleep 0.4")).exit_code, 0);
  auto timed = sh("sleep 30");
  // Takes the path that kills and reaps after a time-out, which must not collect a foreign child
  // either.
  timed.timeout = 100ms;
  EXPECT_TRUE(run_process(timed).timed_out);
  {
    // In its own block, so that the handle's destructor has run too before the two children are
    // collected.
    Process p = Process::spawn(sh("exit 2"));
    EXPECT_EQ(p.wait()->exit_code, 2);
  }
  int status = 0;
  // Had a run collected this child, waitpid would answer -1 with ECHILD.
  ASSERT_EQ(::waitpid(early, &status, 0), early);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  ASSERT_EQ(::waitpid(late, &status, 0), late);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8);
}

TEST_F(ProcessRunTest, ChildStartsWithCleanDescriptorsAndSignals) {
  for (const std::optional<int> death_signal : {std::optional<int>(), std::optional<int>(SIGKILL)}) {
    SCOPED_TRACE(death_signal ? "with a parent-death signal" : "without a parent-death signal");
    const auto run = [&](ProcessSpec spec) {
      spec.parent_death_signal = death_signal;
      return run_process(spec);
    };
    // A descriptor opened without O_CLOEXEC elsewhere in the process must not leak into the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves close-on-exec unset on the copy. The number is far above those ls opens for
    // itself, so seeing it in the listing can only mean a leak.
    ASSERT_EQ(::dup2(leaked, 97), 97);
    ProcessSpec ls;
    ls.program = "ls";
    ls.args = {"/proc/self/fd"};
    const ProcessResult fds = run(ls);
    ::close(97);
    ::close(leaked);
    EXPECT_EQ(fds.exit_code, 0);
    std::istringstream lines(fds.stdout_data);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("97")));
    EXPECT_THAT(names, ::testing::IsSupersetOf({"0", "1", "2"}));
    EXPECT_LE(names.size(), 4u) << fds.stdout_data;  // 0, 1, 2 and ls's own directory handle

    // An ignored SIGPIPE (as in the Python interpreter) and a blocked signal do not carry over.
    const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    ProcessSpec status;
    status.program = "grep";
    status.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    const ProcessResult sig = run(status);
    // Mask and action are put back before the next pass of the loop, which saves them again.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old_pipe);
    // Both masks are hexadecimal with signal n at bit n-1: an inherited ignored SIGPIPE (13) would
    // show as 1000 in the second line.
    EXPECT_EQ(sig.stdout_data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    // The child leads its own process group.
    const ProcessResult group = run(sh("cut -d' ' -f5 /proc/$$/stat; echo $$"));
    std::istringstream ids(group.stdout_data);
    pid_t pgid = 0, pid = 0;
    ids >> pgid >> pid;
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, ::getpgrp());
  }
}

// The process's fork handlers (the log delivery's, a binding's) are for a child that goes on
// running this program: one that only execs runs none of them, so that none can leave it waiting
// for a lock, and none resets state that the exec throws away.
std::atomic<int> g_fork_handler_fd{-1};
// Runs in the child of a fork. A fork handler cannot be unregistered, so a negative descriptor is
// what silences it outside the test. It does no more than an atomic load and a write, both allowed
// in the forked child of a threaded process.
void tell_fork_handler_ran() {
  const char byte = 1;
  if (const int fd = g_fork_handler_fd.load(); fd >= 0) [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

TEST_F(ProcessRunTest, AChildStartedWithAParentDeathSignalRunsNoneOfTheForkHandlers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer the child is made by its own fork(), which runs them";
#endif
  // Static, so a repeated run of the test in one process registers the handler once. A second
  // registration would send two bytes for each fork.
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &tell_fork_handler_ran) == 0; }();
  ASSERT_TRUE(registered);
  int report[2];
  // Non-blocking, so the read at the end returns even when no handler wrote.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  g_fork_handler_fd = report[1];
  ProcessSpec spec;
  spec.program = "true";
  spec.parent_death_signal = SIGKILL;
  const ProcessResult done = run_process(spec);
  // The handler tells when it runs: a plain fork's child runs it.
  const pid_t plain = ::fork();
  if (plain == 0) ::_exit(0);
  ::waitpid(plain, nullptr, 0);
  // Reset before the pipe is closed: the number may be given to another file later, and a fork
  // would then write into it.
  g_fork_handler_fd = -1;
  EXPECT_EQ(done.exit_code, 0);
  // Room for two bytes, so that a report from the run's child as well would make the read return 2
  // and not 1.
  char told[2];
  EXPECT_EQ(::read(report[0], told, sizeof told), 1) << "the plain fork's child only";
  ::close(report[0]);
  ::close(report[1]);
}

TEST_F(ProcessRunTest, AParentDeathSignalEndsTheChildWithItsParentAndOnlyThen) {
  // Started from a thread that ends at once: the child outlives the thread.
  std::optional<Process> child;
  // Linux ties the parent-death signal to the thread that created the child, not to the whole
  // process. A child forked directly by this short-lived thread would be killed at the join.
  std::jthread starter([&] {
    ProcessSpec spec = sh("sleep 300");
    spec.parent_death_signal = SIGKILL;
    child.emplace(Process::spawn(spec));
  });
  starter.join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(process_gone(child->pid()));
  child.reset();

  // A parent killed outright (SIGKILL) takes the child with it; without the signal it stays.
  if (!kiv::testing::kForkedParentsWork) GTEST_SKIP() << "a forked parent cannot start children under this sanitizer";
  // The second pass is the control: it shows that the armed child dies from the signal and not
  // from something else that the parent's end brings.
  for (const bool armed : {true, false}) {
    SCOPED_TRACE(armed ? "armed" : "not armed");
    const auto [parent, grandchild] = kiv::testing::fork_parent_of([armed] {
      ProcessSpec spec = sh("sleep 300");
      spec.stdout_mode = Stdio::null;
      spec.stderr_mode = Stdio::null;
      if (armed) spec.parent_death_signal = SIGKILL;
      // Released by the fork's end, never by this handle.
      return (new Process(Process::spawn(spec)))->pid();
    });
    ASSERT_GT(grandchild, 0);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    if (armed) {
      EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 5s));
    } else {
      // Nothing is expected to happen, so there is no event to poll for; a fixed time passes
      // before the check.
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(process_gone(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(ProcessRunTest, ParallelRunsFromManyThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        ProcessSpec s;
        s.program = "printf";
        // Each of the 160 runs prints its own text, such as "run-3-17", so output that reached the
        // wrong run is noticed.
        s.args = {"%s", "run-" + std::to_string(t) + "-" + std::to_string(i)};
        const ProcessResult r = run_process(s);
        if (r.exit_code != 0 || r.stdout_data != s.args[1]) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kiv::base
