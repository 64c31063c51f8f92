// File primitives shared by every component: atomic replacement of a whole file, a line-append
// file for journals and ledgers, and whole-file / line readers.
//
// - `write_file_atomic` writes a temporary sibling, syncs it and renames it over the target, so
//   readers see either the old or the new content, never a mix. Safe to call from many threads;
//   concurrent writers of one path each produce a whole file and the last rename wins. A
//   temporary that a crashed writer left behind is removed by the next atomic write into its
//   directory.
// - `AppendFile` owns one descriptor opened with O_APPEND. Each `append_line` is a single write()
//   of the line and its "\n", so lines of concurrent writers (threads of this process, or other
//   processes appending to the same file) never interleave. Each write holds an advisory lock
//   (flock) on the file, and a writer that finds the file's last line without its "\n" (a writer
//   killed in mid-write) ends that line first, so the broken line stays one unreadable line and
//   every new record stands whole on its own. All methods are thread-safe.
// - Readers return complete lines only; a final line without its "\n" (a writer cut short) is
//   reported apart as `partial_tail`.
//
// - `FileLock` is an exclusive advisory lock (flock) on a lock file, shared by processes and by
//   threads of one process (each holder opens the file anew, so two holders in one process exclude
//   each other too). It guards read-modify-write cycles of files that several processes update
//   (indexes, stores); pair it with `write_file_atomic` for the write itself. Lock files are
//   readable and writable by their owner only (see `FileLock`).
// - `create_private_directories` makes the folders of the stores: nobody but the user may add,
//   replace or remove what a store keeps, whatever the umask.
//
// Failures throw `FileError`, whose message names the operation, the path and the system error
// text, e.g. "failed to read file '/x/y': No such file or directory".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv::base {

class FileError : public std::runtime_error {
 public:
  // `reason` is what went wrong, without the operation and the path (the system's error text).
  FileError(std::string message, std::filesystem::path path, int error_number, std::string reason);
  // A failure whose whole message is its reason.
  FileError(std::string message, std::filesystem::path path, int error_number);
  const std::filesystem::path& path() const noexcept { return path_; }
  // The errno value behind the failure (0 when the failure is not a system error).
  int error_number() const noexcept { return error_number_; }
  // E.g. "No such file or directory" for "failed to read file '/x/y': No such file or directory".
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::filesystem::path path_;
  int error_number_;
  std::string reason_;
};

struct AtomicWriteOptions {
  // Permission bits of a file that does not exist yet (the process umask applies).
  mode_t mode = 0600;
  // When the target exists, the new file gets exactly the target's permission bits.
  bool keep_existing_mode = true;
  // Whether the file and then its directory are fsync'ed. Without, readers still see the old or
  // the new content, never a mix, but a crash may leave either (or an empty file): for files that
  // need no durability, such as a rotated log. Without, a regular file at the target is exchanged
  // with the temporary, rather than renamed over (which ext4 follows with a write-out of the new
  // file), and removed under the temporary's name when the `AtomicReplacement` is destroyed (at
  // once for `write_file_atomic`); either way the old file only loses its name, so a link kept to
  // it elsewhere keeps its content.
  bool sync = true;
};

// Replaces `path` with `bytes`: a uniquely named temporary file in the same directory
// (".{name}.kivtmp-{pid}-{n}-{16 hex digits}") is written, fsync'ed and renamed over the target,
// then the directory is fsync'ed (a failure of that last step is ignored: the rename has already
// taken effect). First, temporaries of that naming in the directory whose writing process is gone
// and which are older than this write are removed (crash leftovers; failures to remove are
// ignored). On failure the temporary file is removed,
// the target is left untouched and FileError is thrown. A symbolic link at `path` is replaced by
// the regular file, not followed.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// The steps of `write_file_atomic` for content that is not in memory (copied from another file
// inside the kernel, say): the constructor removes the crash leftovers and creates the temporary
// (throwing FileError as `write_file_atomic` does), a new file of its own (`O_EXCL`, never a link
// followed); the caller writes through `fd()`; `commit` syncs it (by the options), closes and
// renames it over the target, then syncs the directory. A replacement destroyed before its
// commit, or whose commit fails (FileError), removes the temporary and leaves the target
// untouched. Not thread-safe; one owner.
class AtomicReplacement {
 public:
  explicit AtomicReplacement(const std::filesystem::path& target, const AtomicWriteOptions& options = {});
  ~AtomicReplacement();
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;

  // The temporary's descriptor (write-only), until the commit.
  int fd() const noexcept { return fd_; }
  void commit();
  // Removes the temporary and throws FileError("{what} '{target}': {reason}").
  [[noreturn]] void abandon(std::string_view what, int error_number);

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool sync_ = true;
};

// For work that streams into a file and renames it at the end (downloads): a temporary sibling
// of `target` named as the atomic writer names its own, after the crash leftovers of that naming
// in the directory (writer gone, file older than now) have been removed. The caller creates,
// renames or removes the file.
std::filesystem::path fresh_temporary_path(const std::filesystem::path& target);

// Writes all of `bytes` to `fd`, retrying partial writes and EINTR. Returns 0, or the errno
// (EIO for a write that makes no progress).
int write_all(int fd, std::string_view bytes) noexcept;

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

struct LinesRead {
  std::vector<std::string> lines;  // complete lines, without their "\n" ("\r" is kept)
  std::string partial_tail;        // bytes after the last "\n"; empty when the text ends with one
};

// Splits `text` at "\n" into complete lines and a partial tail.
LinesRead split_complete_lines(std::string_view text);

// read_file + split_complete_lines.
LinesRead read_lines(const std::filesystem::path& path);

class AppendFile {
 public:
  // Opens (creating with `create_mode` when missing, the umask applying) for appending. An
  // existing file keeps its permission bits. Throws FileError.
  explicit AppendFile(const std::filesystem::path& path, mode_t create_mode = 0600);
  ~AppendFile();
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `line` followed by "\n" in one write() call, under the file's advisory lock. When
  // the file does not end with "\n" (a writer stopped in mid-line), the same write puts a "\n"
  // before the record. A line that itself contains "\n" is refused with std::invalid_argument (it would break the one-record-per-line layout).
  void append_line(std::string_view line);

  // Flushes the file's data to stable storage (fdatasync).
  void sync();

  const std::filesystem::path& path() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Creates `dir` and each missing parent, every new directory with mode 0700 (the umask can only
// take bits away), like std::filesystem::create_directories otherwise (an existing directory, or
// a link to one, is fine; a file in the way is an error). Directories that exist keep their mode,
// except the module's own: those inside the per-user directory `~/.kiv` (HOME, also when empty,
// else USERPROFILE; compared as written, without resolving links), `~/.kiv` itself included,
// that this user owns and that the group or others may write lose those write permissions (a
// failure to change them is ignored). The first form throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);
void create_private_directories(const std::filesystem::path& dir, std::error_code& error) noexcept;

// An exclusive advisory lock on `path` (its content is never touched), held until the object is
// destroyed or `release` is called. A missing lock file is created 0600 (whatever the umask); an
// existing one of this user's, with no other name (no hard link), that the group or others may
// open is made 0600 before it is locked (a failure to change it is ignored). Only a regular file
// is taken: a symbolic link at `path` is never followed ("failed to open lock file '{path}': it
// is a symbolic link", error number ELOOP), anything else is refused ("...: not a regular file",
// EINVAL), and neither it nor what it names is changed. Blocking: callers on the async runtime take it on the
// blocking pool. Not thread-safe itself; one owner at a time.
class FileLock {
 public:
  // Waits for the lock; with `timeout`, gives up after it with FileError (error number
  // ETIMEDOUT, message "timed out waiting for lock on file '{path}'"). Throws FileError when the
  // file cannot be opened.
  static FileLock acquire(const std::filesystem::path& path,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The lock when it is free now, else nothing. Throws FileError when the file cannot be opened.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Unlocks and closes now; idempotent.
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kiv::base
