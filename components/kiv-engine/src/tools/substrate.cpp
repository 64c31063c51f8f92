// LocalSubstrate: commands and files of the host machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/tools/substrate.hpp"
#include "tools/substrate_offload.hpp"

namespace kiv::engine {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Default pseudo-terminal operations.

asio::awaitable<Outcome<json::Value>> Substrate::pty_open(const json::Value&) {
  co_return Outcome<json::Value>::failure(std::string(kPtyNotSupported));
}
asio::awaitable<StatusOutcome> Substrate::pty_write(std::string_view, std::string_view) {
  co_return StatusOutcome::failure(std::string(kPtyNotSupported));
}
asio::awaitable<Outcome<json::Value>> Substrate::pty_read(std::string_view) {
  co_return Outcome<json::Value>::failure(std::string(kPtyNotSupported));
}
asio::awaitable<StatusOutcome> Substrate::pty_resize(std::string_view, std::uint16_t,
                                                     std::uint16_t) {
  co_return StatusOutcome::failure(std::string(kPtyNotSupported));
}
asio::awaitable<StatusOutcome> Substrate::pty_close(std::string_view) {
  co_return StatusOutcome::failure(std::string(kPtyNotSupported));
}

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
// Time a terminated command gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kKillGrace{500};

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// ---------------------------------------------------------------------------------------------
// Commands.

// The shared state of one command between the awaiting coroutine and the blocking job that
// drives the child: lets an abandoned await kill the child's process group.
struct CommandControl {
  std::mutex mu;
  std::shared_ptr<base::Process> process;
  bool abandoned = false;

  void publish(std::shared_ptr<base::Process> p) {
    bool kill_now;
    {
      std::lock_guard lock(mu);
      process = p;
      kill_now = abandoned;
    }
    if (kill_now) p->send_signal(SIGKILL);
  }
  void withdraw() {
    std::shared_ptr<base::Process> p;
    std::lock_guard lock(mu);
    p.swap(process);
  }
  void abandon() {
    std::shared_ptr<base::Process> p;
    {
      std::lock_guard lock(mu);
      abandoned = true;
      p = process;
    }
    // Signals only; the job still owns the child and reaps it once it has died.
    if (p) p->send_signal(SIGKILL);
  }
};

// Kills the command's process group unless the await completed.
struct AbandonGuard {
  std::shared_ptr<CommandControl> control;
  bool completed = false;
  ~AbandonGuard() {
    if (!completed) control->abandon();
  }
};

struct CommandRun {
  enum class Status { finished, timed_out, failed } status = Status::finished;
  RunOutput output;
  std::string error;
};

// The time limit of `timeout_secs`, or none: absent, zero, negative, not-a-number and limits too
// large for a duration all mean "no limit".
std::optional<std::chrono::nanoseconds> command_limit(std::optional<double> timeout_secs) {
  if (!timeout_secs || !(*timeout_secs > 0.0) || !std::isfinite(*timeout_secs)) {
    return std::nullopt;
  }
  const double nanos = std::ceil(*timeout_secs * 1e9);
  if (nanos >= 9.0e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

CommandRun run_command_blocking(const std::string& command,
                                std::optional<std::chrono::nanoseconds> limit,
                                std::size_t max_output_bytes,
                                const std::shared_ptr<CommandControl>& control) {
  CommandRun run;
  base::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", command};
  spec.stdin_mode = base::Stdio::inherit;
  spec.stdout_mode = base::Stdio::pipe;
  spec.stderr_mode = base::Stdio::pipe;
  spec.group = base::ProcessGroup::own_group;
  // The runner keeps at most this much of each stream and drains the rest.
  spec.max_output_bytes = max_output_bytes;
  // A command ends with the runtime.
  spec.parent_death_signal = SIGKILL;

  std::shared_ptr<base::Process> process;
  try {
    process = std::make_shared<base::Process>(base::Process::spawn(spec));
  } catch (const base::ProcessError& e) {
    run.status = CommandRun::Status::failed;
    run.error = fmt::format("failed to run command: {}", e.error_number() != 0
                                                             ? os_error_text(e.error_number())
                                                             : std::string(e.what()));
    return run;
  }
  control->publish(process);

  const base::WaitDeadline deadline =
      limit ? base::wait_deadline(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  *limit))
            : base::WaitDeadline{};
  auto on_time_out = [&] {
    process->terminate_group(kKillGrace);
    control->withdraw();
    run.status = CommandRun::Status::timed_out;
    return run;
  };
  try {
    auto out = process->read_to_end(base::OutputStream::out, deadline);
    if (out.status == base::StreamRead::Status::timed_out) return on_time_out();
    auto err = process->read_to_end(base::OutputStream::err, deadline);
    if (err.status == base::StreamRead::Status::timed_out) return on_time_out();
    const auto status = process->wait(deadline);
    if (!status) return on_time_out();
    run.output.stdout_text = utf8_lossy(out.text);
    run.output.stderr_text = utf8_lossy(err.text);
    run.output.exit_code = status->exit_code ? *status->exit_code : -1;
    run.output.stdout_truncated = process->truncated(base::OutputStream::out);
    run.output.stderr_truncated = process->truncated(base::OutputStream::err);
  } catch (const base::ProcessError& e) {
    process->terminate_group(kKillGrace);
    run.status = CommandRun::Status::failed;
    run.error = fmt::format("failed to run command: {}", e.error_number() != 0
                                                             ? os_error_text(e.error_number())
                                                             : std::string(e.what()));
  }
  control->withdraw();
  return run;
}

// ---------------------------------------------------------------------------------------------
// Files.

Outcome<std::string> read_local(const std::string& resolved) {
  if (has_nul(resolved)) {
    return Outcome<std::string>::failure(
        fmt::format("failed to read file {}: {}", base::utf8::quoted_excerpt(utf8_lossy(resolved)), kNulInPath));
  }
  try {
    return Outcome<std::string>::success(base::read_file(resolved));
  } catch (const base::FileError& e) {
    return Outcome<std::string>::failure(fmt::format(
        "failed to read file {}: {}", base::utf8::quoted_excerpt(utf8_lossy(resolved)),
        os_error_text(e.error_number())));
  }
}

// The parent directory of an absolute path (trailing separators ignored), or nothing for "/".
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// The file a write of `path` lands in: the target of a symbolic link at `path` (followed
// through further links), else `path` itself.
std::string write_target(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute()
                  ? target.string()
                  : (std::filesystem::path(current).parent_path() / target).string();
  }
  return current;
}

// Writes `content` over `target` in place (for targets that cannot be replaced by renaming:
// devices, pipes). Returns 0 or the errno.
int write_in_place(const std::string& target, std::string_view content) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = kiv::base::write_all(fd, content);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

StatusOutcome write_local(const std::string& resolved, std::string_view content) {
  const std::string shown = utf8_lossy(resolved);
  if (auto parent = parent_of(resolved)) {
    if (has_nul(*parent)) {
      return StatusOutcome::failure(fmt::format("failed to create parent dir {}: {}",
                                                base::utf8::quoted_excerpt(utf8_lossy(*parent)), kNulInPath));
    }
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) {
      return StatusOutcome::failure(fmt::format("failed to create parent dir {}: {}",
                                                base::utf8::quoted_excerpt(utf8_lossy(*parent)),
                                                os_error_text(ec.value())));
    }
  }
  if (has_nul(resolved)) {
    return StatusOutcome::failure(fmt::format("failed to write file {}: {}",
                                              base::utf8::quoted_excerpt(shown), kNulInPath));
  }
  const std::string target = write_target(resolved);
  struct stat st {};
  const bool special = ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  if (special) {
    if (const int error = write_in_place(target, content); error != 0) {
      return StatusOutcome::failure(
          fmt::format("failed to write file {}: {}", base::utf8::quoted_excerpt(shown), os_error_text(error)));
    }
    return StatusOutcome::success({});
  }
  try {
    base::AtomicWriteOptions options;
    options.mode = 0666;  // a new file gets the usual permissions, less the umask
    options.keep_existing_mode = true;
    base::write_file_atomic(target, content, options);
  } catch (const base::FileError& e) {
    return StatusOutcome::failure(
        fmt::format("failed to write file {}: {}",
                    base::utf8::quoted_excerpt(shown), os_error_text(e.error_number())));
  }
  return StatusOutcome::success({});
}

Outcome<bool> exists_local(const std::string& resolved) {
  if (has_nul(resolved)) {
    return Outcome<bool>::failure(
        fmt::format("failed to inspect {}: {}", base::utf8::quoted_excerpt(utf8_lossy(resolved)), kNulInPath));
  }
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) == 0) return Outcome<bool>::success(true);
  const int error = errno;
  if (error == ENOENT) return Outcome<bool>::success(false);
  return Outcome<bool>::failure(
      fmt::format("failed to inspect {}: {}",
                  base::utf8::quoted_excerpt(utf8_lossy(resolved)), os_error_text(error)));
}

}  // namespace

std::string LocalSubstrate::name() const { return "local"; }

bool LocalSubstrate::is_local() const { return true; }

std::string LocalSubstrate::display_path(std::string_view path) const {
  auto resolved = resolve_working_path(path);
  if (!resolved) return utf8_lossy(path);
  return utf8_lossy(resolved.value());
}

asio::awaitable<Outcome<RunOutput>> LocalSubstrate::run_command(
    std::string_view command, std::optional<double> timeout_secs) {
  const auto limit = command_limit(timeout_secs);
  auto control = std::make_shared<CommandControl>();
  AbandonGuard guard{control};
  // The jobs handed to offload() are named locals throughout: GCC 12 miscompiles closure
  // temporaries with non-trivial captures inside a co_await expression.
  auto job = [command = std::string(command), limit, cap = settings_.max_output_bytes, control] {
    return run_command_blocking(command, limit, cap, control);
  };
  CommandRun run = co_await detail::offload(std::move(job));
  guard.completed = true;
  switch (run.status) {
    case CommandRun::Status::finished:
      co_return Outcome<RunOutput>::success(std::move(run.output));
    case CommandRun::Status::timed_out:
      co_return Outcome<RunOutput>::timed_out(command_timed_out_message(*timeout_secs));
    case CommandRun::Status::failed:
      break;
  }
  co_return Outcome<RunOutput>::failure(std::move(run.error));
}

asio::awaitable<Outcome<std::string>> LocalSubstrate::read_text(std::string_view path) {
  auto resolved = resolve_working_path(path);
  if (!resolved) co_return Outcome<std::string>::failure_of(std::move(resolved));
  std::string shown = utf8_lossy(resolved.value());
  auto job = [resolved = std::move(resolved).value()] { return read_local(resolved); };
  auto read = co_await detail::offload(std::move(job));
  if (read && !is_valid_utf8(read.value())) {
    co_return Outcome<std::string>::failure(
        fmt::format("failed to read file {}: stream did not contain valid UTF-8",
                    base::utf8::quoted_excerpt(shown)));
  }
  co_return read;
}

asio::awaitable<Outcome<std::string>> LocalSubstrate::read_bytes(
    std::string_view path, std::optional<std::uint64_t> offset,
    std::optional<std::uint64_t> limit) {
  auto resolved = resolve_working_path(path);
  if (!resolved) co_return Outcome<std::string>::failure_of(std::move(resolved));
  auto job = [resolved = std::move(resolved).value()] { return read_local(resolved); };
  auto read = co_await detail::offload(std::move(job));
  if (!read) co_return read;
  std::string& bytes = read.value();
  const std::uint64_t length = bytes.size();
  const std::uint64_t start = offset.value_or(0);
  if (start >= length) co_return Outcome<std::string>::success(std::string());
  std::uint64_t end = length;
  if (limit) {
    const std::uint64_t sum =
        *limit > UINT64_MAX - start ? UINT64_MAX : start + *limit;  // saturating
    end = std::min(end, sum);
  }
  co_return Outcome<std::string>::success(bytes.substr(start, end - start));
}

asio::awaitable<StatusOutcome> LocalSubstrate::write_text(std::string_view path,
                                                          std::string_view content) {
  return write_bytes(path, content);
}

asio::awaitable<StatusOutcome> LocalSubstrate::write_bytes(std::string_view path,
                                                           std::string_view content) {
  auto resolved = resolve_working_path(path);
  if (!resolved) co_return StatusOutcome::failure_of(std::move(resolved));
  auto job = [resolved = std::move(resolved).value(), content = std::string(content)] {
    return write_local(resolved, content);
  };
  co_return co_await detail::offload(std::move(job));
}

asio::awaitable<Outcome<bool>> LocalSubstrate::exists(std::string_view path) {
  auto resolved = resolve_working_path(path);
  if (!resolved) co_return Outcome<bool>::failure_of(std::move(resolved));
  auto job = [resolved = std::move(resolved).value()] { return exists_local(resolved); };
  co_return co_await detail::offload(std::move(job));
}

std::shared_ptr<Substrate> make_local_substrate(LocalSubstrateSettings settings) {
  return std::make_shared<LocalSubstrate>(settings);
}

}  // namespace kiv::engine
