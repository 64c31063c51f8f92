#include "kiv/eventlog/journal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "journal_file.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::eventlog {

namespace detail {

// The line channel between a log and its writer thread: unbounded, first in first out.
struct LineChannel {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;           // the sending end is gone
  bool receiver_alive = true;    // the writer thread still takes lines
};

}  // namespace detail

namespace {

constexpr std::string_view kJournalTarget = "kiv_eventlog";

// Takes every line the channel holds, waiting for the first; an empty batch means the channel
// is closed and drained.
std::deque<std::string> next_batch(detail::LineChannel& channel) {
  std::unique_lock lock(channel.mu);
  channel.ready.wait(lock, [&] { return !channel.lines.empty() || channel.closed; });
  std::deque<std::string> batch;
  batch.swap(channel.lines);
  return batch;
}

[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(),
                          fmt::format("{} {}", what, base::utf8::quoted_excerpt(path.native())));
}

void run_journal_writer(const std::shared_ptr<detail::LineChannel>& channel, const std::filesystem::path& path) {
  std::optional<kiv::base::AppendFile> file;
  bool discarding = false;
  for (;;) {
    std::deque<std::string> batch = next_batch(*channel);
    if (batch.empty()) break;
    if (discarding) continue;
    if (!file) {
      // The shared writer ends a line cut short by a crash before the first new one.
      try {
        file.emplace(path, 0600);
      } catch (const std::exception& e) {
        // A writer is started again after each compaction, and meets the same file: said once per path.
        static constinit kiv::base::diag::OncePerCause said;
        const std::string shown = path.string();
        said.emit(kiv::base::diag::Level::warn, kJournalTarget, shown,
                  "kiv-eventlog: cannot open journal file \u2014 events for this log will not be persisted",
                  {{"path", shown}, {"error", e.what()}});
        discarding = true;
        continue;
      }
    }
    for (const std::string& line : batch) {
      try {
        file->append_line(line);
      } catch (const std::exception&) {
        // A failed write loses this line only; the writer goes on with the next.
      }
    }
  }
}

// Marks the receiving end gone when the writer thread ends, however it ends.
struct ReceiverGuard {
  detail::LineChannel& channel;
  ~ReceiverGuard() {
    std::lock_guard lock(channel.mu);
    channel.receiver_alive = false;
    channel.lines.clear();
  }
};

}  // namespace

namespace detail {

// Nobody else reads this file before it is complete and renamed, so it is written in large
// chunks rather than a line at a time.
void write_journal_file(const std::filesystem::path& path, const std::deque<Event>& events) {
  // A stale file of that name is removed rather than truncated, so the new file gets its own
  // permission bits and a link planted at the name is never followed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("failed to remove stale file", path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("failed to create file", path);
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;
  buffer.reserve(kChunk + 4096);
  auto flush = [&] {
    if (const int error = kiv::base::write_all(fd, buffer); error != 0) {
      throw std::system_error(error, std::generic_category(),
                              "failed to write file " + base::utf8::quoted_excerpt(path.native()));
    }
    buffer.clear();
  };
  for (const Event& event : events) {
    kiv::json::write(buffer, event);
    buffer.push_back('\n');
    if (buffer.size() >= kChunk) flush();
  }
  flush();
  if (::fdatasync(fd) != 0) throw_errno("failed to sync file", path);
  closer.fd = -1;
  if (::close(fd) != 0) throw_errno("failed to close file", path);
}

void sync_directory(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace detail

JournalWriter::JournalWriter() noexcept = default;

JournalWriter::~JournalWriter() { stop(); }

JournalWriter::JournalWriter(JournalWriter&& other) noexcept
    : channel_(std::move(other.channel_)), thread_(std::move(other.thread_)) {}

JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this != &other) {
    stop();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool JournalWriter::send(std::string line) {
  if (!channel_) return false;
  bool was_empty = false;
  {
    std::lock_guard lock(channel_->mu);
    if (!channel_->receiver_alive) return false;
    was_empty = channel_->lines.empty();
    channel_->lines.push_back(std::move(line));
  }
  // The writer only ever sleeps on an empty queue, so only the first line of a burst wakes it.
  if (was_empty) channel_->ready.notify_one();
  return true;
}

void JournalWriter::stop() noexcept {
  if (auto channel = std::move(channel_)) {
    {
      std::lock_guard lock(channel->mu);
      channel->closed = true;
    }
    channel->ready.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

JournalWriter spawn_journal_writer(const std::filesystem::path& path) {
  JournalWriter writer;
  auto channel = std::make_shared<detail::LineChannel>();
  try {
    writer.thread_ = std::thread([channel, path] {
      base::name_this_thread(std::string_view(kJournalThreadName).substr(base::kThreadNamePrefix.size()));
      ReceiverGuard guard{*channel};
      try {
        run_journal_writer(channel, path);
      } catch (...) {
        // An abnormal end of the writer loses the lines still queued; nobody is told.
      }
    });
  } catch (const std::system_error& e) {
    kiv::base::diag::warn(kJournalTarget,
                          "kiv-eventlog: failed to spawn journal writer thread \u2014 journaling disabled for this log",
                          {{"error", e.what()}});
    return writer;
  }
  writer.channel_ = std::move(channel);
  return writer;
}

void stop_journal_writer(JournalWriter& writer) noexcept { writer.stop(); }

std::filesystem::path compaction_temp_path(const std::filesystem::path& journal) {
  const std::string name = journal.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) {
    temp_name = name + ".compact-tmp";
  } else {
    temp_name = name.substr(0, dot) + ".compact-tmp";
  }
  return journal.parent_path() / temp_name;
}

}  // namespace kiv::eventlog
