#include "chromium/session_dirs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace kiv::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "kiv-session.lock";
constexpr std::string_view kMarkName = "kiv-session";
constexpr std::size_t kRandomChars = 6;  // mkdtemp's XXXXXX
// How old a directory without the mark must be before it is taken for one whose session ended
// between making and marking it (a session marks its directory microseconds after making it).
constexpr std::chrono::minutes kUnmarkedAge{1};

// The longest path a Unix socket may have (sun_path holds its terminating NUL too).
constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
// What the browser adds under its temporary directory for its sockets: a directory of its own
// and the socket's name ("/org.chromium.Chromium.XXXXXX/SingletonSocket", 45 characters, for
// Chromium), with room for the longer names of other browsers of the family.
constexpr std::size_t kBrowserSocketRoom = 60;

// Whether `dir`, which has no mark, was left by a session whose process ended in the moment
// between making and marking it: it is old and holds nothing but, perhaps, the lock file. (A
// session making its directory now is younger; a directory of anything else holds more.)
bool left_unmarked(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
  if (std::chrono::system_clock::now() - modified < kUnmarkedAge) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != kLockName) return false;
  }
  return !ec;
}

// Removes a session's directory, its lock file and mark last: a removal cut short (its process
// killed) leaves a directory a later sweep still takes for a session's. While the rest goes it
// has both; after that it holds the lock file or nothing, which `left_unmarked` takes once it is
// old. When some of the rest cannot be removed, the lock file and the mark stay, so that a later
// sweep tries again. True when the directory is gone.
bool remove_session_dir(const fs::path& dir) noexcept {
  std::error_code ec;
  // A link put in its place is not followed (as remove_all would not).
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  bool emptied = true;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name == kLockName || name == kMarkName) continue;
    std::error_code failed;
    fs::remove_all(it->path(), failed);
    if (failed) emptied = false;
  }
  if (ec || !emptied) return false;
  ::unlink((dir / kMarkName).c_str());
  ::unlink((dir / kLockName).c_str());
  return ::rmdir(dir.c_str()) == 0;
}

}  // namespace

SessionDir& SessionDir::operator=(SessionDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::nullopt);
    lock_ = std::exchange(other.lock_, std::nullopt);
  }
  return *this;
}

BrowserResult<SessionDir> SessionDir::make(const fs::path& base, std::string_view prefix, std::string_view what) {
  std::string templ = (base / (std::string(prefix) + std::string(kRandomChars, 'X'))).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return BrowserError::not_available(std::string(what) + ": " + ::strerror(errno));
  }
  SessionDir dir;
  dir.path_ = fs::path(templ);  // removed again by `dir` on every failure below
  try {
    // Nobody else takes it: a sweep locks only directories that carry the mark.
    dir.lock_ = base::FileLock::acquire(*dir.path_ / kLockName);
  } catch (const base::FileError& e) {
    return BrowserError::not_available(std::string(what) + ": " + e.reason());
  }
  const int fd = ::open((*dir.path_ / kMarkName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return BrowserError::not_available(std::string(what) + ": " + ::strerror(errno));
  ::close(fd);
  return dir;
}

void SessionDir::remove() noexcept {
  if (path_) {
    remove_session_dir(*path_);
    path_.reset();
  }
  // Given up last: until the directory is gone, a sweep must take it for a live session's.
  lock_.reset();
}

fs::path browser_temp_base(const fs::path& temp) {
  const std::size_t dir_length = temp.string().size() + 1 + kBrowserTempPrefix.size() + kRandomChars;
  if (dir_length + kBrowserSocketRoom <= kSocketPathMax) return temp;
  return fs::path("/tmp");
}

std::vector<fs::path> remove_abandoned(const fs::path& base, std::string_view prefix) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (name.size() != prefix.size() + kRandomChars || !name.starts_with(prefix)) continue;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // Without the mark, the directory is not a session's, or its session is still making it,
    // unless it is what a session left before it could mark it.
    const bool marked = ::lstat((dir / kMarkName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (!marked && !left_unmarked(dir)) continue;
    std::optional<base::FileLock> lock;
    try {
      lock = base::FileLock::try_acquire(dir / kLockName);
    } catch (const base::FileError&) {
      continue;
    }
    if (!lock) continue;  // a live session's
    if (remove_session_dir(dir)) removed.push_back(dir);
  }
  return removed;
}

}  // namespace kiv::browser
