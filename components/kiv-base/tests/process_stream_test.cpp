/*
 * Talks to running children through their handle: reads output by line, by chunk or to the end,
 * writes standard input, waits with and without a deadline and sends signals, checking the status
 * that each call answers. The scripts sleep, wait for input or watch for a file, so that a call
 * meets the child in a known state. The second half starts detached children, which yield a pid
 * instead of a handle: the tests collect them with wait_child and read their output from log
 * files, and check which existing paths are refused as logs.
 */
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/process.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::base {
namespace process_stream_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = StreamRead::Status;
using testing::eventually;
using testing::group_gone;
using testing::process_gone;
using testing::sh;
using testing::slurp;

// Reads until a call brings no data. A time-out ends the loop as well, but fails the test, and the
// lines returned are then just those read so far. The 30 seconds start anew with each line.
std::vector<std::string> read_all_lines(Process& p, OutputStream stream) {
  std::vector<std::string> lines;
  for (;;) {
    StreamRead r = p.read_line(stream, wait_deadline(30s));
    if (r.status != Status::data) {
      EXPECT_EQ(r.status, Status::eof);
      return lines;
    }
    lines.push_back(std::move(r.text));
  }
}

TEST(ProcessStreamTest, ReadsLinesThenUnterminatedTailThenEof) {
  // The bytes are "one", an empty line, "two" with a carriage return, and "three" with no newline.
  // Just the newline is taken off, so the carriage return stays, and the tail still counts as data
  // before the end of file.
  Process p = Process::spawn(sh("echo one; echo; printf 'two\\r\\nthree'"));
  EXPECT_THAT(read_all_lines(p, OutputStream::out),
              ::testing::ElementsAre("one", "", "two\r", "three"));
  EXPECT_EQ(p.read_line(OutputStream::out).status, Status::eof);
  const auto st = p.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 0);
}

TEST(ProcessStreamTest, ConversationOverStdinAndStdout) {
  ProcessSpec spec;
  spec.program = "cat";
  spec.stdin_mode = Stdio::pipe;
  Process p = Process::spawn(spec);
  // The answer to the first word is read before the second is sent, so neither side may hold data
  // back until the stream ends.
  for (const char* word : {"hello", "world"}) {
    EXPECT_EQ(p.write_stdin(std::string(word) + "\n", wait_deadline(10s)), WriteStatus::written);
    const StreamRead line = p.read_line(OutputStream::out, wait_deadline(10s));
    EXPECT_EQ(line.status, Status::data);
    EXPECT_EQ(line.text, word);
  }
  // cat ends when its input does; without this the read below would run into its deadline.
  p.close_stdin();
  EXPECT_EQ(p.read_line(OutputStream::out, wait_deadline(10s)).status, Status::eof);
  EXPECT_EQ(p.wait(wait_deadline(10s))->exit_code, 0);
  EXPECT_EQ(p.write_stdin("late"), WriteStatus::closed);
}

TEST(ProcessStreamTest, WriteToChildThatClosedStdinReportsClosed) {
  // "ready" is printed after the shell has closed its input, so the write below cannot come too
  // early. The sleep keeps the child alive: the answer comes from the closed pipe and not from an
  // exit.
  ProcessSpec spec = sh("exec 0<&-; echo ready; sleep 5");
  spec.stdin_mode = Stdio::pipe;
  Process p = Process::spawn(spec);
  ASSERT_EQ(p.read_line(OutputStream::out, wait_deadline(10s)).text, "ready");
  // Without the runner's EPIPE handling the default SIGPIPE action would end this test binary.
  EXPECT_EQ(p.write_stdin(std::string(1 << 20, 'x'), wait_deadline(10s)), WriteStatus::closed);
}

TEST(ProcessStreamTest, WriteThatCannotCompleteTimesOut) {
  ProcessSpec spec = sh("sleep 5");  // never reads its stdin
  spec.stdin_mode = Stdio::pipe;
  Process p = Process::spawn(spec);
  const auto start = std::chrono::steady_clock::now();
  // 4 MiB do not fit into the pipe and nobody empties it, so the write can end only by its
  // deadline.
  EXPECT_EQ(p.write_stdin(std::string(4 << 20, 'x'), wait_deadline(200ms)),
            WriteStatus::timed_out);
  // Less than the child's own 5 seconds, so the call did not simply wait for the child to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessStreamTest, ReadSomeHandsOutChunksKeepingEveryByte) {
  // The pause separates the two writes. The script then closes its stdout and lives on for 0.3
  // seconds, so the end of file comes from the closed stream, ahead of the exit.
  Process p = Process::spawn(sh("printf 'ab\\ncd'; sleep 0.2; printf 'ef'; exec >&-; sleep 0.3"));
  std::string all;
  for (;;) {
    StreamRead r = p.read_some(OutputStream::out, wait_deadline(30s));
    if (r.status == Status::eof) break;
    ASSERT_EQ(r.status, Status::data);
    EXPECT_FALSE(r.text.empty());
    // Where one chunk ends and the next begins is not fixed, so just the joined text is compared;
    // newlines are part of it here.
    all += r.text;
  }
  EXPECT_EQ(all, "ab\ncdef");
  EXPECT_EQ(p.read_some(OutputStream::out, wait_deadline(1s)).status, Status::eof);

  Process quiet = Process::spawn(sh("sleep 5"));
  EXPECT_EQ(quiet.read_some(OutputStream::err, wait_deadline(50ms)).status, Status::timed_out);
}

TEST(ProcessStreamTest, FullStderrDoesNotStallStdoutReader) {
  // A million bytes do not fit into a pipe, so the child reaches its echo only if stderr is
  // drained while the test waits on stdout. Those bytes must be kept, because read_to_end asks for
  // them afterwards.
  Process p = Process::spawn(sh("head -c 1000000 /dev/zero >&2; echo done"));
  const StreamRead line = p.read_line(OutputStream::out, wait_deadline(30s));
  EXPECT_EQ(line.status, Status::data);
  EXPECT_EQ(line.text, "done");
  const StreamRead rest = p.read_to_end(OutputStream::err, wait_deadline(30s));
  EXPECT_EQ(rest.status, Status::data);
  EXPECT_EQ(rest.text.size(), 1000000u);
  EXPECT_FALSE(p.truncated(OutputStream::err));
}

TEST(ProcessStreamTest, OverlongLineIsCutAtTheCap) {
  ProcessSpec spec = sh("head -c 5000 /dev/zero | tr '\\0' a; echo; echo next");
  // The line has 5000 letters: the first 1000 are handed out as the line and the stream is marked
  // truncated.
  spec.max_output_bytes = 1000;
  Process p = Process::spawn(spec);
  const StreamRead first = p.read_line(OutputStream::out, wait_deadline(10s));
  EXPECT_EQ(first.text, std::string(1000, 'a'));
  EXPECT_TRUE(p.truncated(OutputStream::out));
  // Exit code 0 shows that the child could write its whole output although the cap was reached.
  EXPECT_EQ(p.wait(wait_deadline(10s))->exit_code, 0);
}

TEST(ProcessStreamTest, ReadersOnBothStreamsInParallel) {
  Process p = Process::spawn(
      sh("for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; sleep 0.02; done"));
  std::vector<std::string> out, err;
  std::jthread err_reader([&] { err = read_all_lines(p, OutputStream::err); });
  out = read_all_lines(p, OutputStream::out);
  // `err` belongs to the reader thread until this join; looking at it earlier would be a data
  // race.
  err_reader.join();
  EXPECT_THAT(out, ::testing::ElementsAre("o1", "o2", "o3", "o4", "o5"));
  EXPECT_THAT(err, ::testing::ElementsAre("e1", "e2", "e3", "e4", "e5"));
  EXPECT_EQ(p.wait()->exit_code, 0);
}

TEST(ProcessStreamTest, WaitWithDeadline) {
  ProcessSpec spec = sh("read line; exit 4");  // runs until its input ends
  spec.stdin_mode = Stdio::pipe;
  Process p = Process::spawn(spec);
  // An empty answer means that the deadline passed with the child still running. The child is left
  // alone, so a later wait can collect it.
  EXPECT_EQ(p.wait(wait_deadline(20ms)), std::nullopt);
  // The shell's read fails at the end of its input, and the script goes on to exit 4.
  p.close_stdin();
  const auto st = p.wait(wait_deadline(30s));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 4);
  // A second wait answers the same status.
  EXPECT_EQ(p.wait()->exit_code, 4);
}

// A zero wait is a poll: it sees an exit that no other call has pumped, as when another thread
// read the child's output to its end just before the child exited.
TEST(ProcessStreamTest, ZeroWaitSeesAnExitNobodyElseWaitedFor) {
  // The end of stderr can be seen a moment before the exit, so the first polls may still find the
  // child running.
  Process p = Process::spawn(sh("echo bye >&2; exit 7"));
  EXPECT_EQ(p.read_to_end(OutputStream::err, wait_deadline(30s)).text, "bye\n");
  std::optional<ExitStatus> st;
  EXPECT_TRUE(eventually([&] { return (st = p.wait(wait_deadline(0ns))).has_value(); }, 30s));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 7);
}

TEST(ProcessStreamTest, ReadLineTimesOutAndDestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    // The block ends the handle's life while the child still has most of its 30 seconds to go, so
    // the destructor has to end it.
    Process p = Process::spawn(sh("sleep 30"));
    pid = p.pid();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.read_line(OutputStream::out, wait_deadline(100ms)).status, Status::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(process_gone(pid));  // killed and reaped: not even a zombie is left
}

TEST(ProcessStreamTest, TerminateGroupEndsDescendants) {
  // The `wait` keeps the shell alive beside its background sleep, so the group has two members
  // when it is signalled.
  Process p = Process::spawn(sh("sleep 30 & echo $!; wait"));
  const StreamRead line = p.read_line(OutputStream::out, wait_deadline(10s));
  ASSERT_EQ(line.status, Status::data);
  const pid_t grandchild = std::stoi(line.text);
  const ExitStatus st = p.terminate_group(2s);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_TRUE(process_gone(p.pid()));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  EXPECT_TRUE(eventually([&] { return group_gone(p.pid()); }));
  // The sleep had inherited stdout as well; the end of file comes once no process holds the pipe
  // any more.
  EXPECT_EQ(p.read_line(OutputStream::out, wait_deadline(10s)).status, Status::eof);
}

TEST(ProcessStreamTest, SignalFromAnotherThreadWhileReading) {
  // exec replaces the shell by sleep, so the signal reaches the process whose status is collected,
  // with no shell between them.
  Process p = Process::spawn(sh("echo started; exec sleep 30"));
  ASSERT_EQ(p.read_line(OutputStream::out, wait_deadline(10s)).text, "started");
  std::jthread killer([&] {
    std::this_thread::sleep_for(100ms);
    // Sent while the main thread is blocked in read_line on the same handle, which therefore must
    // not keep other threads out during a read.
    p.send_signal(SIGINT);
  });
  // Blocks without a deadline until the signal ends the child.
  EXPECT_EQ(p.read_line(OutputStream::out).status, Status::eof);
  killer.join();
  EXPECT_EQ(p.wait()->signal, SIGINT);
}

TEST(ProcessStreamTest, SpawnFailureIsAnError) {
  ProcessSpec spec;
  spec.program = "kiv-no-such-program";
  try {
    (void)Process::spawn(spec);
    FAIL() << "expected ProcessError";
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "failed to start kiv-no-such-program: No such file or directory");
  }
}

class DetachedTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir tmp_;
  // Needs tmp_ to be constructed, so it has to stay below it.
  fs::path dir_ = tmp_.path();
};

TEST_F(DetachedTest, RunsInOwnSessionAppendingToLogs) {
  const fs::path out = dir_ / "agent.stdout.log";
  const fs::path err = dir_ / "agent.stderr.log";
  // Text that is there before the start must still lead the file afterwards: the log is appended
  // to and not emptied.
  std::ofstream(out) << "previous run\n";
  DetachedOutput logs{out.string(), err.string()};

  // The input is empty, so `line` stays empty and ${line:-eof} prints "eof". The sleep keeps the
  // child running while its session and group are looked up.
  ProcessSpec spec = sh("read line; echo \"stdin:${line:-eof}\"; echo oops >&2; sleep 0.3; exit 4");
  const pid_t pid = spawn_detached(spec, logs);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  const auto st = wait_child(pid, wait_deadline(30s));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 4);
  EXPECT_EQ(slurp(out), "previous run\nstdin:eof\n");
  EXPECT_EQ(slurp(err), "oops\n");
  struct stat st_err {};
  ASSERT_EQ(::stat(err.c_str(), &st_err), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the new log has mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st_err.st_mode & 0777, 0666u & ~mask);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(DetachedTest, WaitChildDeadlineAndErrors) {
  const fs::path log = dir_ / "log";
  const fs::path go = dir_ / "go";
  // Loops until the file `go` exists, so the first wait is sure to find the child running. Both
  // outputs share one log.
  const pid_t pid = spawn_detached(sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done"),
                                   DetachedOutput{log.string(), log.string()});
  EXPECT_EQ(wait_child(pid, wait_deadline(20ms)), std::nullopt);
  std::ofstream(go) << "go\n";
  EXPECT_EQ(wait_child(pid)->exit_code, 0);
  EXPECT_THROW(wait_child(pid), ProcessError);  // already reaped

  try {
    (void)spawn_detached(sh("true"), DetachedOutput{(dir_ / "missing" / "x.log").string(),
                                                     log.string()});
    FAIL() << "expected ProcessError";
  } catch (const ProcessError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open log file '" +
                                         (dir_ / "missing" / "x.log").string() +
                                         "': No such file or directory");
  }
}

// A socket file bound at `path`; its descriptor (closed by the caller), or -1.
int bind_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The field must also hold a closing NUL: on Linux it has 108 bytes, so a path may have 107 at
  // most.
  if (path.native().size() >= sizeof address.sun_path) return -1;
  // copy() writes no NUL; the one after the path comes from the zeroed structure.
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With private files, a log that is a symbolic link, has another name or is no regular file is
// refused with a clear error and left as it is, and nothing is started. A FIFO or a socket is
// refused at once: the open waits for no reader.
TEST_F(DetachedTest, PrivateLogFilesAreNeverLinksToOtherFiles) {
  const fs::path outside = dir_ / "outside.log";
  std::ofstream(outside) << "the user's own\n";
  // Mode 0640 differs from the 0600 asked for the logs, so a mode changed through one of the links
  // would show at the end.
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path err = dir_ / "err.log";
  int reader = -1;  // of the FIFO with a reader
  int socket = -1;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string reason;
  } cases[] = {
      {"symlink", [&](const fs::path& log) { fs::create_symlink(outside, log); }, "it is a symbolic link"},
      {"hard link", [&](const fs::path& log) { fs::create_hard_link(outside, log); },
       "it has another name (a hard link)"},
      {"directory", [](const fs::path& log) { fs::create_directory(log); }, "Is a directory"},
      {"FIFO", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"FIFO with a reader",
       [&](const fs::path& log) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         // A non-blocking open for reading does not wait for a writer. With a reader present a
         // non-blocking open for writing succeeds, which it does not in the case above, so the
         // open alone cannot refuse this FIFO.
         reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "not a regular file (a FIFO)"},
      {"socket",
       [&](const fs::path& log) {
         socket = bind_socket(log);
         ASSERT_GE(socket, 0);
       },
       "not a regular file (a socket)"},
  };
  for (const auto& c : cases) {
    const fs::path log = dir_ / (std::string(c.name) + ".log");
    c.plant(log);
    try {
      (void)spawn_detached(sh("echo written"), DetachedOutput{log.string(), err.string(), 0600, true});
      ADD_FAILURE() << c.name << ": expected ProcessError";
    } catch (const ProcessError& e) {
      EXPECT_EQ(std::string(e.what()), "failed to open log file '" + log.string() + "': " + c.reason) << c.name;
    }
  }
  if (reader >= 0) {
    char byte = 0;
    // 0 means that no writer is left and -1 that nothing is there to read; a byte written by the
    // child would give 1.
    EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing was written into the FIFO
    ::close(reader);
  }
  if (socket >= 0) ::close(socket);
  EXPECT_EQ(slurp(outside), "the user's own\n");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A plain log of the user's is written as ever, through a descriptor that blocks, and the
  // caller learns which files the child writes to.
  const fs::path plain = dir_ / "plain.log";
  DetachedFiles opened;
  // Inside $( ) the variable $$ is still the pid of the main shell, so descriptor 1 is the log and
  // not the pipe of the substitution. Unquoted, the tab in grep's line becomes a single space.
  const pid_t pid = spawn_detached(sh("flags=$(grep flags /proc/$$/fdinfo/1); echo written $flags"),
                                   DetachedOutput{plain.string(), err.string(), 0600, true}, &opened);
  ASSERT_TRUE(wait_child(pid, wait_deadline(30s)).has_value());
  const std::string written = slurp(plain);
  ASSERT_EQ(written.rfind("written flags:", 0), 0u) << written;
  // The flags are printed in octal, hence base 8. On common Linux platforms O_NONBLOCK is 04000,
  // so 0102001 passes and 0106001 would not.
  EXPECT_EQ(std::stoul(written.substr(written.find(':') + 1), nullptr, 8) & O_NONBLOCK, 0u) << written;
  for (const auto& [path, identity] : {std::pair{plain, opened.stdout_file}, std::pair{err, opened.stderr_file}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Device and inode together identify a file whatever its path, so the caller can later tell
    // whether a path still leads to the file the child writes to.
    EXPECT_EQ(identity, (FileIdentity{.device = st.st_dev, .inode = st.st_ino})) << path;
  }
}

}  // namespace
}  // namespace kiv::base
