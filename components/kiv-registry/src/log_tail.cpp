// The agents' log tails: a backwards read of at most the ceiling from a file's end, split into
// lines, and the window a caller asks for.
#include "kiv/registry/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/registry/launch_guards.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

namespace {

using TailOutcome = kiv::base::Outcome<TailWindow>;

std::string system_error_text(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + kiv::base::utf8::quoted_excerpt(path.native()) + ": " + std::strerror(error);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `size` bytes at `offset`: 0, `kShrank` for a file that ended early (it shrank
// under the read: a rotation cut it), or the errno of a failed read.
constexpr int kShrank = -1;
int read_exact_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kShrank;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::string stream_path_text(const fs::path& path) { return kiv::base::utf8::lossy(path.string()); }

base::Expected<TailWindow, SupervisorError> tail_or_io(const fs::path& path, std::uint64_t count, std::uint64_t offset) {
  auto window = tail_agent_log(path, count, offset);
  if (!window.ok()) return SupervisorError{SupervisorErrorKind::io, window.error()};
  return std::move(window).value();
}

}  // namespace

std::vector<std::string_view> collect_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

TailOutcome tail_agent_log(const fs::path& path, std::uint64_t count, std::uint64_t offset) {
  // Opened without waiting: a FIFO in the log's place would hold the open until a writer came (its
  // length is 0, so it holds no lines), and a terminal would become the process's own.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return TailOutcome::success({});
    return TailOutcome::failure(system_error_text("failed to open log file", path, errno));
  }
  const Fd fd(raw);
  // A rotation may cut the log while it is read: the reads, which go backwards from the end, then
  // find it shorter, or what they read first (its last chunk) no longer at its end. The file is
  // read again then, a few times at most.
  constexpr int kReads = 8;
  std::string buffer;
  std::uint64_t length = 0;
  std::uint64_t end = 0;
  std::uint64_t buffered = 0;
  for (int attempt = 1;; ++attempt) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      return TailOutcome::failure(system_error_text("failed to stat log file", path, errno));
    }
    length = static_cast<std::uint64_t>(info.st_size);
    if (length == 0) return TailOutcome::success({});

    // Backwards in chunks, each read in front of what is already buffered.
    const std::uint64_t wanted = std::min(length, kLogTailCeiling);
    buffer.assign(wanted, '\0');
    end = length;
    buffered = 0;
    int result = 0;
    while (result == 0 && end > 0 && buffered < wanted) {
      const std::uint64_t chunk = std::min({end, wanted - buffered, kLogTailChunk});
      result = read_exact_at(fd.get(), buffer.data() + (wanted - buffered - chunk), chunk, end - chunk);
      end -= chunk;
      buffered += chunk;
    }
    if (result > 0) return TailOutcome::failure(system_error_text("failed to read log file", path, result));
    if (result == 0) {
      const std::uint64_t sample = std::min(wanted, kLogTailChunk);  // the chunk read first, again
      std::string again(sample, '\0');
      result = read_exact_at(fd.get(), again.data(), sample, length - sample);
      if (result > 0) return TailOutcome::failure(system_error_text("failed to read log file", path, result));
      if (result == 0 && std::string_view(buffer).substr(wanted - sample) != again) result = kShrank;
    }
    if (result == 0) break;
    if (attempt == kReads) {
      return TailOutcome::failure("failed to read log file " + kiv::base::utf8::quoted_excerpt(path.native()) +
                                  ": it was rotated under each of " + std::to_string(kReads) + " reads");
    }
  }
  const bool cut = end > 0;
  if (cut) {
    // The answer says itself that older lines are left (`more`): this is one call's detail.
    kiv::base::diag::debug("kiv_registry::supervisor",
                           "log tail hit the 8388608-byte ceiling; older lines were not scanned — use the on-disk "
                           "file for full history",
                           {{"path", path.string()}, {"file_len", length}, {"bytes_read", buffered},
                            {"dropped", length - buffered}});
  }

  // Valid text (the usual case) is split where it lies; only text with bad bytes is copied.
  std::string repaired;
  std::string_view text = buffer;
  if (!kiv::base::utf8::is_valid(text)) {
    repaired = kiv::base::utf8::lossy(text);
    text = repaired;
  }
  std::vector<std::string_view> lines = collect_trimmed_lines(text);
  std::size_t first = 0;
  if (cut && !lines.empty()) first = 1;  // the scanned part may start inside a line
  const std::uint64_t total = lines.size() - first;

  const std::uint64_t window_end = total > offset ? total - offset : 0;
  const std::uint64_t window_start = (count == 0 || count > window_end) ? 0 : window_end - count;
  TailWindow window{.total = total, .more = cut || (count != 0 && count < window_end)};
  window.lines.reserve(window_end - window_start);
  for (std::uint64_t i = window_start; i < window_end; ++i) window.lines.emplace_back(lines[first + i]);
  return TailOutcome::success(std::move(window));
}

boost::asio::awaitable<base::Expected<LogTail, SupervisorError>> tail_agent_logs_in(
    fs::path logs_dir, std::string id, std::optional<std::uint64_t> count, std::optional<std::string> stream,
    std::optional<std::uint64_t> offset) {
  if (!is_valid_agent_id(id)) co_return SupervisorError{SupervisorErrorKind::invalid_id, id};
  const fs::path stdout_path = logs_dir / (id + ".stdout.log");
  const fs::path stderr_path = logs_dir / (id + ".stderr.log");
  const std::uint64_t n = count.value_or(100);
  const std::uint64_t skip = offset.value_or(0);
  const bool want_stdout = stream != "stderr";
  const bool want_stderr = stream != "stdout";

  // Both files in one trip to the blocking pool; the second is not read after a failure.
  auto job = [stdout_path, stderr_path, n, skip, want_stdout,
              want_stderr]() -> base::Expected<std::pair<TailWindow, TailWindow>, SupervisorError> {
    std::pair<TailWindow, TailWindow> windows;
    if (want_stdout) {
      auto out = tail_or_io(stdout_path, n, skip);
      if (!out.ok()) return out.error();
      windows.first = std::move(out).value();
    }
    if (want_stderr) {
      auto err = tail_or_io(stderr_path, n, skip);
      if (!err.ok()) return err.error();
      windows.second = std::move(err).value();
    }
    return windows;
  };
  std::optional<base::Expected<std::pair<TailWindow, TailWindow>, SupervisorError>> result;
  try {
    auto work = kiv::base::run_blocking(std::move(job));
    result.emplace(co_await std::move(work));
  } catch (const std::bad_alloc&) {
    co_return SupervisorError{SupervisorErrorKind::io, "background task failed"};
  }
  if (!result->ok()) co_return result->error();
  auto [out, err] = std::move(*result).value();

  LogTail tail;
  tail.lines = out.lines;
  tail.lines.insert(tail.lines.end(), err.lines.begin(), err.lines.end());
  tail.stdout_lines = std::move(out.lines);
  tail.stderr_lines = std::move(err.lines);
  tail.stdout_total = out.total;
  tail.stderr_total = err.total;
  tail.stdout_path = stream_path_text(stdout_path);
  tail.stderr_path = stream_path_text(stderr_path);
  tail.more = out.more || err.more;
  co_return tail;
}

boost::asio::awaitable<base::Expected<LogTail, SupervisorError>> supervisor_tail_agent_log(
    const Supervisor& supervisor, std::string id, std::optional<std::uint64_t> count,
    std::optional<std::string> stream, std::optional<std::uint64_t> offset) {
  fs::path logs_dir = supervisor.logs_dir();
  auto op = tail_agent_logs_in(std::move(logs_dir), std::move(id), count, std::move(stream), offset);
  co_return co_await std::move(op);
}

}  // namespace kiv::registry
