#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace kiv::base {
namespace {

std::string errno_text(int error_number) {
  return std::generic_category().message(error_number);
}

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error_number) {
  std::string reason = errno_text(error_number);
  std::string message = fmt::format("{} {}: {}", what, utf8::quoted_excerpt(path.native()), reason);
  throw FileError(std::move(message), path, error_number, std::move(reason));
}

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and returns the close() error (0 on success).
  int close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Temporaries of write_file_atomic are named ".{target}.kivtmp-{pid}-{counter}-{16 hex digits}",
// so that one left behind by a crash can be told apart from anybody else's file.
constexpr std::string_view kTempMarker = ".kivtmp-";

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{}-{}-{:016x}", kTempMarker, ::getpid(), counter.fetch_add(1), rng());
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// The writer's process id when `name` is one of our temporaries, else 0.
pid_t temp_owner(std::string_view name) {
  if (name.empty() || name.front() != '.') return 0;
  const std::size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker == 0) return 0;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  const std::size_t dash1 = rest.find('-');
  if (dash1 == std::string_view::npos) return 0;
  const std::size_t dash2 = rest.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return 0;
  const std::string_view pid = rest.substr(0, dash1);
  const std::string_view counter = rest.substr(dash1 + 1, dash2 - dash1 - 1);
  const std::string_view random = rest.substr(dash2 + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (pid.size() > 9 || !all_of(pid, digit) || !all_of(counter, digit) || random.size() != 16 ||
      !all_of(random, hex)) {
    return 0;
  }
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes temporaries of ours in `dir` that a crashed writer left behind: the writing process is
// gone and the file is older than `started` (the beginning of the write in progress). Best effort:
// any failure just leaves the file.
void remove_stale_temporaries(const std::filesystem::path& dir, const struct timespec& started) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  const int dir_fd = ::dirfd(stream);
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    const pid_t owner = temp_owner(name);
    if (owner <= 0 || owner == ::getpid() || process_alive(owner)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool older = st.st_mtim.tv_sec < started.tv_sec ||
                       (st.st_mtim.tv_sec == started.tv_sec && st.st_mtim.tv_nsec < started.tv_nsec);
    if (older) (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(stream);
}

// Whether the regular file at `path` is not empty and does not end with a line feed. A file we
// cannot read is taken as whole.
bool ends_in_partial_line(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

FileError::FileError(std::string message, std::filesystem::path path, int error_number, std::string reason)
    : std::runtime_error(std::move(message)),
      path_(std::move(path)),
      error_number_(error_number),
      reason_(std::move(reason)) {}

FileError::FileError(std::string message, std::filesystem::path path, int error_number)
    : FileError(message, std::move(path), error_number, message) {}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

void sync_directory(const std::filesystem::path& target) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace

AtomicReplacement::AtomicReplacement(const std::filesystem::path& target, const AtomicWriteOptions& options)
    : target_(target), sync_(options.sync) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string name = target.filename().string();
  if (name.empty()) fail("failed to write file", target, EISDIR);

  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME, &started);
  remove_stale_temporaries(dir, started);

  mode_t mode = options.mode;
  bool exact_mode = false;
  struct stat st {};
  if (options.keep_existing_mode && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    exact_mode = true;
  }

  // Keep the temporary name within NAME_MAX even for long target names.
  if (name.size() > 160) name.resize(160);

  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = dir / ("." + name + temp_suffix());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0 && errno != EEXIST) {
      fail("failed to create temporary file for", target, errno);
    }
  }
  if (fd_ < 0) fail("failed to create temporary file for", target, EEXIST);
  if (exact_mode && ::fchmod(fd_, mode) != 0) abandon("failed to set permissions of", errno);
}

AtomicReplacement::~AtomicReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicReplacement::abandon(std::string_view what, int error_number) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  temp_.clear();
  fail(what, target_, error_number);
}

void AtomicReplacement::commit() {
  if (temp_.empty() || fd_ < 0) fail("failed to replace file", target_, EBADF);
  if (sync_ && ::fsync(fd_) != 0) abandon("failed to sync file", errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) abandon("failed to write file", errno);
  if (!sync_) {
    // ext4 writes a file renamed over another one out to the disk at once (its guard for writers
    // that forget to sync): a regular target is exchanged with the temporary instead, and the
    // old content removed under the temporary's name when the replacement is destroyed.
    struct stat st {};
#if defined(RENAME_EXCHANGE)
    if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      return;
    }
#endif
    (void)st;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) abandon("failed to replace file", errno);
  temp_.clear();
  if (sync_) sync_directory(target_);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  AtomicReplacement replacement(path, options);
  if (const int e = write_all(replacement.fd(), bytes); e != 0) replacement.abandon("failed to write file", e);
  replacement.commit();
}

std::filesystem::path fresh_temporary_path(const std::filesystem::path& target) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME, &started);
  remove_stale_temporaries(dir, started);
  return dir / ("." + target.filename().string() + temp_suffix());
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("failed to read file", path, errno);
  FdGuard guard(fd);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("failed to read file", path, errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

LinesRead split_complete_lines(std::string_view text) {
  LinesRead result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    result.lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  result.partial_tail = std::string(text.substr(start));
  return result;
}

LinesRead read_lines(const std::filesystem::path& path) {
  return split_complete_lines(read_file(path));
}

namespace {

std::error_code system_error_code(int error_number) { return {error_number, std::generic_category()}; }

// The per-user directory of the module's stores, as HOME (also when empty), else USERPROFILE, give
// it; nothing without either.
std::optional<std::filesystem::path> kiv_home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return (std::filesystem::path(home) / ".kiv").lexically_normal();
}

// The non-empty components of `path` (a trailing separator gives an empty last one).
std::vector<std::filesystem::path> path_parts(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

void close_for_others(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) (void)::chmod(dir.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH));
}

// Takes the group's and others' write permission from the directories of `dir` that lie inside
// `~/.kiv`, `~/.kiv` included, when this user owns them.
void close_own_directories(const std::filesystem::path& dir) {
  const auto root = kiv_home_directory();
  if (!root) return;
  const std::vector<std::filesystem::path> own = path_parts(*root);
  const std::vector<std::filesystem::path> parts = path_parts(dir.lexically_normal());
  if (parts.size() < own.size() || !std::equal(own.begin(), own.end(), parts.begin())) return;
  std::filesystem::path walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked /= parts[i];
    if (i + 1 >= own.size()) close_for_others(walked);
  }
}

}  // namespace

void create_private_directories(const std::filesystem::path& dir, std::error_code& error) noexcept {
  error.clear();
  if (dir.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  try {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::filesystem::path walked;
      for (const std::filesystem::path& part : dir) {
        if (part.empty()) continue;
        walked /= part;
        if (::stat(walked.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) {
            error = std::make_error_code(std::errc::not_a_directory);
            return;
          }
          continue;
        }
        if (errno != ENOENT) {
          error = system_error_code(errno);
          return;
        }
        if (::mkdir(walked.c_str(), 0700) != 0) {
          const int failure = errno;
          // Made meanwhile by somebody else: fine when it is a directory.
          if (failure != EEXIST || ::stat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = system_error_code(failure == EEXIST ? ENOTDIR : failure);
            return;
          }
        }
      }
    }
    close_own_directories(dir);
  } catch (const std::bad_alloc&) {
    error = std::make_error_code(std::errc::not_enough_memory);
  }
}

void create_private_directories(const std::filesystem::path& dir) {
  std::error_code error;
  create_private_directories(dir, error);
  if (error) throw std::filesystem::filesystem_error("cannot create directories", dir, error);
}

struct AppendFile::State {
  std::filesystem::path path;
  int fd = -1;
  bool readable = false;  // fd was opened for reading too
  std::mutex mutex;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Holds the advisory lock on the whole file that every AppendFile takes around its write, so
// that a writer looking at the end of the file sees whole records of live writers only. A file
// system without flock() just goes without.
class FdLock {
 public:
  explicit FdLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        break;
      }
    }
  }
  ~FdLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FdLock(const FdLock&) = delete;
  FdLock& operator=(const FdLock&) = delete;

 private:
  int fd_;
};

// Whether the file behind `fd` is not empty and does not end with a line feed.
bool ends_in_partial_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path, mode_t create_mode)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  // Opened for reading too when allowed, to look at the file's last byte before each append.
  state_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, create_mode);
  state_->readable = state_->fd >= 0;
  if (state_->fd < 0 && errno == EACCES) {
    state_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, create_mode);
  }
  if (state_->fd < 0) fail("failed to open file for appending", path, errno);
}

AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

void AppendFile::append_line(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    throw std::invalid_argument(
        "line appended to " + utf8::quoted_excerpt(state_->path.native()) + " contains a line feed");
  }
  std::lock_guard lock(state_->mutex);
  const FdLock file_lock(state_->fd);
  // A last line without its line feed was left by a writer that stopped in mid-write (live
  // writers hold the lock for their whole write). End it first, in the same write, so it stays
  // one unreadable line of its own and this record starts on a fresh one.
  const bool end_torn_line =
      state_->readable ? ends_in_partial_line(state_->fd) : ends_in_partial_line(state_->path);
  std::string record;
  record.reserve(line.size() + 2);
  if (end_torn_line) record.push_back('\n');
  record.append(line);
  record.push_back('\n');
  // One write() carries the whole record; the loop only matters when the system writes part of
  // it (a full disk, a signal), and then finishes the record rather than leaving half a line.
  if (const int e = write_all(state_->fd, record); e != 0) {
    fail("failed to append to file", state_->path, e);
  }
}

void AppendFile::sync() {
  std::lock_guard lock(state_->mutex);
#if defined(__APPLE__)
  const int rc = ::fsync(state_->fd);
#else
  const int rc = ::fdatasync(state_->fd);
#endif
  if (rc != 0) fail("failed to sync file", state_->path, errno);
}

const std::filesystem::path& AppendFile::path() const noexcept { return state_->path; }

namespace {

// Lock files hold nothing, but one that others may open can be locked by them (flock needs no
// write access): every lock file is its owner's alone. Only a regular file is taken: a link
// planted under the lock file's name is refused, never followed (O_NOFOLLOW), and anything else
// in its place (a FIFO, a device) is opened without waiting or taking a terminal, then refused.
// Only a file of this user's with no other name is narrowed to 0600: another name (a hard link)
// may be a file of the user's that is no lock file.
int open_lock_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      throw FileError("failed to open lock file " + utf8::quoted_excerpt(path.native()) + ": it is a symbolic link",
                      path, ELOOP, "it is a symbolic link");
    }
    fail("failed to open lock file", path, error);
  }
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("failed to open lock file", path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw FileError("failed to open lock file " + utf8::quoted_excerpt(path.native()) + ": not a regular file", path,
                    EINVAL, "not a regular file");
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 07700);
  }
  return guard.release();
}

// LOCK_EX with LOCK_NB or not; true when taken. Other errors than "held elsewhere" throw.
bool lock_fd(int fd, bool wait, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    const int error = errno;
    ::close(fd);
    fail("failed to lock file", path, error);
  }
  return true;
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, std::optional<std::chrono::milliseconds> timeout) {
  const int fd = open_lock_file(path);
  if (!timeout) {
    lock_fd(fd, true, path);
    return FileLock(path, fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  while (!lock_fd(fd, false, path)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      throw FileError("timed out waiting for lock on file " + utf8::quoted_excerpt(path.native()), path, ETIMEDOUT);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return FileLock(path, fd);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  const int fd = open_lock_file(path);
  if (!lock_fd(fd, false, path)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(path, fd);
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kiv::base
