// Child processes: the one way every component of the runtime starts a program.
//
// Programs are started directly from an argument list; there is no shell unless the caller asks
// for one explicitly (program "sh", args {"-c", command}). A program name without a slash is
// looked up in PATH like execvp does, in the PATH of the child's environment (so a PATH given in
// ProcessSpec::env is honoured). The child gets a clean signal state (default dispositions,
// nothing blocked) and inherits no descriptor besides its standard input, output and error.
//
// Three ways to start a child:
// - `run_process`: start, feed stdin, collect stdout/stderr concurrently, wait; with a timeout the
//   child's process group gets SIGTERM, then SIGKILL after the grace period, and the child is
//   always reaped before the call returns.
// - `Process::spawn`: a handle on a running child for streaming use (line reads, stdin writes,
//   waits with deadlines). Dropping the handle kills a child still running and reaps it.
// - `spawn_detached`: a daemon in its own session writing to log files; the caller gets the pid
//   and must reap it with `wait_child` (see there).
//
// The runner installs no SIGCHLD handler and never waits for "any child": it only ever waits for
// the pids it started itself, so the host interpreter's own child handling keeps working.
//
// All calls block the calling thread (run them on a blocking pool from async code). They are
// thread-safe: any number of runs may proceed in parallel, and one `Process` handle may be used
// from several threads at once (e.g. one thread reading stdout lines while another waits).
// Failures to start a child throw `ProcessError` ("failed to start {program}: {reason}").
//
// The children started here run none of the process's fork handlers (fork.hpp): they are made by
// posix_spawn, or, with a parent-death signal, by _Fork, and make only async-signal-safe calls
// before their exec. A process that is itself a child of fork() (which does run them) starts
// children as its parent does, from any thread: nothing here waits on a lock that a thread of
// the parent held at the fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::base {

// Until when a blocking call may wait: a point on the monotonic clock (the same time line as
// Clock::Instant), or none for "no limit". Child processes run in real time, so these deadlines
// always follow the system's steady clock.
using WaitDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline `d` from now.
inline WaitDeadline wait_deadline(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

enum class Stdio {
  inherit,  // the child shares this process's descriptor
  null,     // /dev/null
  pipe,     // a pipe to this process (stdin: written through the handle; out/err: captured)
};

enum class ProcessGroup {
  own_group,    // the child leads a new process group (signals reach its descendants too)
  new_session,  // setsid(): new session and group, no controlling terminal
  inherit,      // stays in this process's group; signals go to the child's pid only
};

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `program`)

  // Environment of the child: this process's environment (or an empty one when `clear_env`),
  // minus the names in `env_remove`, plus/overridden by `env`.
  bool clear_env = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;

  // Working directory of the child; this process's when absent.
  std::optional<std::string> cwd;

  // Bytes fed to the child's stdin through a pipe, which is closed once they are written (or
  // when the child stops reading). When set, `stdin_mode` is ignored.
  std::optional<std::string> stdin_data;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;

  // run_process only: time limit from the start of the child; none = no limit. A limit of zero
  // or less expires at once.
  std::optional<std::chrono::nanoseconds> timeout;
  // Time between SIGTERM and SIGKILL when a child is terminated.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);

  ProcessGroup group = ProcessGroup::own_group;

  // The signal the child gets when this process ends, however it ends (SIGKILL included), for a
  // child that must not outlive the runtime (Linux; ignored elsewhere). It stays in force through
  // the program's exec, except for set-user-id programs. Such children are started from a thread
  // of the runner that lives as long as the process, since the kernel sends the signal when the
  // thread that started the child ends (a child of fork() makes that thread again on its first
  // such start); a child whose parent is already gone when the signal is armed ends at once.
  std::optional<int> parent_death_signal;

  // Cap on the bytes kept per output stream (run_process: captured in total; Process: buffered
  // and not yet read). Output beyond it is read and discarded, and the stream is marked truncated.
  std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
};

// How a child ended: exactly one of the two is set, except when the status could not be
// obtained because something else in this process reaped the child (then neither is).
struct ExitStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool success() const { return exit_code == 0; }
};

struct ProcessResult {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;  // the time limit passed and the child's group was terminated
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::chrono::nanoseconds duration{};  // from start to the end of the run
  bool success() const { return exit_code == 0 && !timed_out; }
};

class ProcessError : public std::runtime_error {
 public:
  ProcessError(std::string message, int error_number)
      : std::runtime_error(std::move(message)), error_number_(error_number) {}
  // The errno behind the failure (0 when there is none).
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// Runs a child to completion: the child has exited and both output pipes have reached end of file
// (a background descendant that keeps the pipes open keeps the run going, up to the time limit).
// A non-zero exit or a death by signal is a result, not an error. Throws ProcessError when the
// child cannot be started.
ProcessResult run_process(const ProcessSpec& spec);

enum class OutputStream { out, err };

struct StreamRead {
  enum class Status {
    data,       // `text` holds a line (run of bytes up to "\n", without it) or the remaining bytes
    eof,        // the stream ended and everything buffered has been returned before
    timed_out,  // the deadline passed first
  };
  Status status = Status::eof;
  std::string text;
};

enum class WriteStatus {
  written,    // all bytes were handed to the pipe
  closed,     // the child closed its stdin (or stdin is not a pipe / already closed); bytes dropped
  timed_out,  // not all written before the deadline; the rest stays queued and is written later
};

class Process {
 public:
  // Starts the child. `spec.timeout` is not used here: each call takes its own deadline.
  static Process spawn(const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child's group with SIGKILL if the child is still running, then reaps the child.
  ~Process();

  pid_t pid() const noexcept;

  // The next line of a piped stream, without its "\n". At end of stream, a final unterminated
  // line is returned as data, then eof. When the buffer reaches `max_output_bytes` without a line
  // feed, the buffered bytes are returned as one (cut) line. While waiting, both output pipes are
  // drained, so a child that fills the other pipe does not stall.
  StreamRead read_line(OutputStream stream, WaitDeadline deadline = std::nullopt);
  // Everything up to end of stream (status data), or what arrived before the deadline
  // (status timed_out, with those bytes).
  StreamRead read_to_end(OutputStream stream, WaitDeadline deadline = std::nullopt);
  // The bytes that arrived and were not read yet, as they come: waits until there is at least one
  // (status data) or the stream has ended with nothing left (eof). For readers that take a stream
  // in chunks rather than lines.
  StreamRead read_some(OutputStream stream, WaitDeadline deadline = std::nullopt);
  // Whether bytes of the stream were discarded because of `max_output_bytes`.
  bool truncated(OutputStream stream) const;

  // Writes to the child's stdin without ever blocking past the deadline. A child that has closed
  // its end (EPIPE) is reported as `closed`, never as a signal or an exception.
  WriteStatus write_stdin(std::string_view bytes, WaitDeadline deadline = std::nullopt);
  // Closes stdin once the queued bytes are written (at once when nothing is queued).
  void close_stdin();

  // Waits until the child exits and reaps it; nullopt when the deadline passes first. The output
  // pipes stay readable afterwards.
  std::optional<ExitStatus> wait(WaitDeadline deadline = std::nullopt);

  // Sends `signal` to the child's process group (to the child alone with ProcessGroup::inherit).
  // Does nothing once the child has been reaped.
  void send_signal(int signal);

  // SIGTERM to the group; SIGKILL to the group once the child and the output pipes are done or
  // `grace` has passed; then waits for and reaps the child. Returns how it ended.
  ExitStatus terminate_group(std::chrono::nanoseconds grace);

  struct Impl;  // defined in the implementation

 private:
  friend ProcessResult run_process(const ProcessSpec& spec);
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Log files of a detached child. Both are opened for appending (never truncated), created with
// `create_mode` (the umask applying) when missing. The same path may be given for both.
struct DetachedOutput {
  std::string stdout_path;
  std::string stderr_path;
  mode_t create_mode = 0666;
  // Only a regular file of this user's with no other name is written: a symbolic link at a path
  // is never followed ("...: it is a symbolic link", ELOOP), and a file of another user's
  // ("...: it is not the user's", EPERM), with another name ("...: it has another name (a hard
  // link)", EMLINK) or that is no regular file is refused and left as it is. A file that is no
  // regular file is opened without waiting for a peer or taking a terminal, so a FIFO or a
  // socket in a log's place is refused at once, naming what it is ("...: not a regular file (a
  // FIFO)", EINVAL; also "a socket", "a character device", "a block device"); a directory fails
  // the open ("...: Is a directory").
  bool private_files = false;
};

// A file as the file system knows it, whatever its names.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The log files that `spawn_detached` handed to the child.
struct DetachedFiles {
  FileIdentity stdout_file;
  FileIdentity stderr_file;
};

// Starts a daemon: a new session (setsid) so it leads its own session and process group with no
// controlling terminal, stdin from /dev/null, stdout/stderr appended to the log files. Of the
// ProcessSpec only program, args, environment, cwd and the parent-death signal are used (not the
// stdio settings, timeout, grace, group or output cap). Returns the pid.
//
// The daemon is still a child of this process: its owner must reap it with `wait_child` once it
// exits (until then it stays a zombie, and kill(pid, 0) still succeeds on it). Nothing else in
// this library waits for it. Throws ProcessError when a log file cannot be opened or is refused
// ("failed to open log file '{path}': {reason}") or the program cannot be started. With `opened`,
// tells which files the child writes to.
pid_t spawn_detached(const ProcessSpec& spec, const DetachedOutput& output, DetachedFiles* opened = nullptr);

// Waits for the child `pid` (started by this process) to exit and reaps it; nullopt when the
// deadline passes first. Throws ProcessError when `pid` is not a child of this process
// (or has already been reaped).
std::optional<ExitStatus> wait_child(pid_t pid, WaitDeadline deadline = std::nullopt);

}  // namespace kiv::base
