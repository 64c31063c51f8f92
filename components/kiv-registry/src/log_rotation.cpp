// The rotation of an agent's logs and the loop that watches them as they grow.
#include "log_rotation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "file_growth.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"

namespace kiv::registry {
namespace {

namespace asio = boost::asio;
namespace diag = kiv::base::diag;
using asio::experimental::awaitable_operators::operator||;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kRotationTarget = "kiv_registry::supervisor";

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

LogRotation failure(std::string_view step, std::string reason) {
  return LogRotation{.outcome = LogRotationOutcome::failed, .step = std::string(step), .reason = std::move(reason)};
}
LogRotation failure(std::string_view step, int error) { return failure(step, std::string(std::strerror(error))); }

// Copies up to `length` bytes of `from` at `offset` to `to` at its file position, inside the
// kernel where it can (a plain read and write elsewhere); stops early at the end of `from`. The
// errno (0 on success) and, in `copied`, how much was copied.
//
// In the kernel the bytes go through a pipe of up to 1 MiB: the pipe takes references to the
// pages of `from` and the copy fills the pages of `to` a pipe's worth at a time, so that the page
// cache can hold them in folios of that size. The kernel's own copy between files goes through a
// pipe of 64 KiB, and filling a new file in pieces that small cost the rotation about a tenth more.
int copy_range(int from, std::uint64_t offset, std::uint64_t length, int to, std::uint64_t& copied) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  copied = 0;
  std::unique_ptr<char[]> buffer;
  // Writes `n` bytes that the pipe holds to `to` without the kernel (a destination that takes no
  // splice): 0 or the errno.
  auto drain_plainly = [&](int pipe_out, std::size_t n) {
    if (!buffer) buffer.reset(new char[kChunk]);
    while (n > 0) {
      const ssize_t got = ::read(pipe_out, buffer.get(), std::min(n, kChunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      if (const int error = kiv::base::write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
        return error;
      }
      n -= static_cast<std::size_t>(got);
    }
    return 0;
  };
  int ends[2] = {-1, -1};
  bool in_kernel = length > 0 && ::pipe2(ends, O_CLOEXEC) == 0;
  const Closer pipe_in{ends[1]};
  const Closer pipe_out{ends[0]};
  std::size_t piece = kChunk;
  if (in_kernel) {
    // As large as this user may have it; a smaller pipe only copies in smaller pieces.
    int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
    if (capacity < 0) capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
    piece = capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{4096};
  }
  while (copied < length) {
    ssize_t n = 0;
    if (in_kernel) {
      auto at = static_cast<loff_t>(offset + copied);
      n = ::splice(from, &at, ends[1], nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, piece)),
                   SPLICE_F_MOVE);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;  // `from` gives no pages to a pipe: nothing went into it
        continue;
      }
      for (std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0; left > 0;) {
        const ssize_t put = ::splice(ends[0], nullptr, to, nullptr, left, SPLICE_F_MOVE);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          in_kernel = false;
          if (const int error = drain_plainly(ends[0], left)) return error;
          break;
        }
        if (put <= 0) return put < 0 ? errno : EIO;
        left -= static_cast<std::size_t>(put);
      }
    } else {
      if (!buffer) buffer.reset(new char[kChunk]);
      n = ::pread(from, buffer.get(), std::min<std::uint64_t>(length - copied, kChunk), static_cast<off_t>(offset + copied));
      if (n > 0) {
        if (const int error = kiv::base::write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
          return error;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Removes the log's first `length` bytes, a multiple of the block size short of its end, moving
// what follows to the top; 0 or the errno. The file system drops the head's pages unwritten, and
// writes out what follows before it moves it.
int collapse_head(int fd, std::uint64_t length) {
#if defined(FALLOC_FL_COLLAPSE_RANGE)
  int rc = 0;
  do {
    rc = ::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
#else
  (void)fd;
  (void)length;
  return EOPNOTSUPP;
#endif
}

constexpr std::size_t kPiece = std::size_t{64} << 10;

// The first byte after the first line feed at `from` or later and before `until`, reading small
// pieces of the file; `until` when there is none.
std::uint64_t after_next_feed(int fd, std::uint64_t from, std::uint64_t until) {
  auto piece = std::make_unique<char[]>(kPiece);
  for (std::uint64_t at = from; at < until;) {
    const ssize_t n = ::pread(fd, piece.get(), std::min<std::uint64_t>(kPiece, until - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (const void* nl = std::memchr(piece.get(), '\n', static_cast<std::size_t>(n))) {
      return at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - piece.get()) + 1;
    }
    at += static_cast<std::uint64_t>(n);
  }
  return until;
}

// The first line start at or after `from` and before `end`: `from` itself at the file's start or
// right after a line feed; else `from`.
std::uint64_t first_line_start(int fd, std::uint64_t from, std::uint64_t end) {
  if (from == 0) return 0;
  const std::uint64_t next = after_next_feed(fd, from - 1, end);
  return next < end ? next : from;
}

// The end of the line that goes on at `at` (just past a line feed at `at - 1` or later) when it
// lies within `reach` bytes past `at`; else `at`.
std::uint64_t line_end_from(int fd, std::uint64_t at, std::uint64_t reach) {
  if (at == 0) return 0;
  const std::uint64_t end = after_next_feed(fd, at - 1, at + reach);
  return end < at + reach ? end : at;
}

// How far apart the places where a collapse may cut a log lie: a multiple of the file system's
// block, as the collapse requires, and where the limit leaves room for it (an eighth of it), of
// 64 KiB. The page cache holds a file in folios aligned to their size within it, as large as the
// writes that fill them allow; a cut by another amount moves what the agent writes next off the
// boundaries of the folios it filled, and its writes then fill smaller ones, at up to twice the
// cost a byte to the agent and to the next cut (a writer of 8 KiB at a time ran a quarter
// slower). A larger step saves less and leaves the collapse more to write out.
std::uint64_t collapse_step(std::uint64_t block, std::uint64_t limit) {
  std::uint64_t step = std::uint64_t{64} << 10;
  while (step > block && step > limit / 8) step /= 2;
  return step % block == 0 ? step : block;
}

// Copies what the agent appended after `head` into `to` behind the head, up to `ahead` bytes past
// `head` and a `step` boundary short of the log's end, in a few rounds while a round still finds a
// step more, then, while it is still more than `short_by` bytes short of `ahead`, in a round after
// each of a few short pauses: a writer that fell behind while the head was copied (one that the
// machine held up a moment) mostly catches up within them, and one that stopped costs the pauses.
// The head's new end, or the errno in `error`. `pace` learns how much the agent had appended to
// the log since it was `measured` bytes long by the first round.
std::uint64_t catch_up(int fd, std::uint64_t measured, std::uint64_t head, std::uint64_t ahead, std::uint64_t step,
                       std::uint64_t short_by, int to, LogRotationPace* pace, int& error) {
  constexpr int kRounds = 4;
  constexpr int kPauses = 8;
  constexpr std::chrono::microseconds kPause{500};
  error = 0;
  std::uint64_t at = head;
  bool paced = pace == nullptr;  // whether the pace has been measured
  // One round: whether it took a step more in (false also when it failed, with `error` set).
  auto round = [&] {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;  // no more taken in: the cut stays where it is
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!paced) pace->written_meanwhile = size > measured ? size - measured : 0;
    paced = true;
    const std::uint64_t until = size > step ? std::min((size - 1) / step * step, head + ahead) : 0;
    if (until <= at) return false;
    std::uint64_t copied = 0;
    error = copy_range(fd, at, until - at, to, copied);
    if (error == 0 && copied != until - at) error = EIO;  // the log shrank under the copy
    if (error != 0) return false;
    at = until;
    return true;
  };
  for (int n = 0; (n == 0 || at < head + ahead) && n < kRounds && round(); ++n) {
  }
  for (int n = 0; error == 0 && n < kPauses && head + ahead - at > short_by; ++n) {
    std::this_thread::sleep_for(kPause);
    (void)round();
  }
  return at;
}

// Whether the file system under `fd` has less room left (for this user) than `bytes`.
bool short_of_room(int fd, std::uint64_t bytes) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return false;
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize) < bytes;
}

}  // namespace

LogRotation rotate_agent_log(const std::filesystem::path& log, std::uint64_t limit, LogCut cut, LogRotationPace* pace,
                             const kiv::base::FileIdentity* own) {
  const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return {};  // not there yet: nothing to rotate
  if (fd < 0) return errno == ELOOP ? failure("open", "it is a symbolic link") : failure("open", errno);
  const Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure("stat", errno);
  if (!S_ISREG(st.st_mode)) return failure("open", "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) <= limit) return {};
  if (st.st_uid != ::geteuid()) return failure("open", "it is not the user's");
  const bool agents_own = own != nullptr && *own == kiv::base::FileIdentity{.device = st.st_dev, .inode = st.st_ino};
  if (st.st_nlink != 1 && !agents_own) return failure("open", "it has another name (a hard link)");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The head that leaves the log: up to a `step` boundary short of its end where the head can be
  // collapsed out of it (the agent appends, so the range stays short of the end), else all of it.
  const std::uint64_t block = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
  const std::uint64_t step = collapse_step(block, limit);
  const std::uint64_t aligned = (size - 1) / step * step;
  bool collapsing = cut == LogCut::collapse && aligned > 0;
  std::uint64_t head = collapsing ? aligned : size;
  // What `<log>.1` takes after the head when collapsing (three quarters of what the agent wrote on
  // while the rotation before copied, so that a writer that keeps its pace seldom leaves it short),
  // the room it leaves for the rest of the line the cut falls in, and so what it takes of the head:
  // its last `limit - ahead - reach` bytes, from their first line start.
  const std::uint64_t ahead =
      collapsing && pace != nullptr ? std::min(pace->written_meanwhile / 4 * 3, limit / 2) / step * step : 0;
  const std::uint64_t reach = collapsing ? std::min(step, limit / 4) : 0;
  const std::uint64_t span = limit - ahead - reach;
  const std::uint64_t kept = first_line_start(fd, head > span ? head - span : 0, head);
  std::uint64_t first = kept;  // where `<log>.1` starts in the log
  std::uint64_t copied_to = head;  // and where it ends

  // The log keeps the part that `<log>.1` was to take, and all after it: only the older part goes,
  // as a rotation would have dropped it. Elsewhere the part is read (with what the agent appends
  // meanwhile, until the read that finds the end, up to `most` bytes), the log emptied and the part
  // written back.
  auto keep_part = [&](std::string_view failed_step, int error) {
    const LogRotation failed = failure(failed_step, error);
    const std::uint64_t older = kept / step * step;
    if (collapsing && (older == 0 || collapse_head(fd, older) == 0)) return failed;
    std::string part;
    const std::uint64_t most = std::max<std::uint64_t>(2 * std::min<std::uint64_t>(limit, 1ull << 40), 1u << 20);
    for (char chunk[65536]; part.size() < most;) {
      const std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, most - part.size());
      const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(kept + part.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed;  // the log is left whole
      if (n == 0) break;
      part.append(chunk, static_cast<std::size_t>(n));
    }
    if (::ftruncate(fd, 0) != 0) return failed;
    const int flags = ::fcntl(fd, F_GETFL);
    const int lost = flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0 ? errno : kiv::base::write_all(fd, part);
    return lost != 0 ? failure("restore", lost) : failed;
  };

  std::filesystem::path rotated = log;
  rotated += ".1";
  // Nothing but a file (or a link, which the exchange replaces) can give way to the new one: no
  // copy is made for a directory in its place.
  struct stat older {};
  const bool rotated_there = ::lstat(rotated.c_str(), &older) == 0;
  if (rotated_there && !S_ISREG(older.st_mode) && !S_ISLNK(older.st_mode)) {
    return keep_part("write", S_ISDIR(older.st_mode) ? EISDIR : EEXIST);
  }
  // On a file system short of room, the old `<log>.1` goes first (its lines are older than all the
  // rotation keeps), so that the copy does not take the room that the agent's writes need.
  if (rotated_there && short_of_room(fd, limit + limit / 4)) (void)::unlink(rotated.c_str());

  static constexpr kiv::base::AtomicWriteOptions kOptions{.mode = 0600, .keep_existing_mode = false, .sync = false};
  struct stat made {};  // the new `<log>.1`
  // Kept until the cut is made: the `<log>.1` it replaces is removed then, off the cut's way.
  std::optional<kiv::base::AtomicReplacement> replaced;
  try {
    kiv::base::AtomicReplacement& replacement = replaced.emplace(rotated, kOptions);
    // Where the file system collapses (it did at the rotation before), the blocks that `<log>.1`
    // takes are reserved in one piece first: filling blocks held for the file costs the copy less
    // than reserving them one by one as it goes. What it leaves unused past its end is given back
    // below. (Elsewhere, on tmpfs, a reservation is pages that would be cleared for nothing.)
    const bool reserved = collapsing && pace != nullptr && pace->collapsed &&
                          ::fallocate(replacement.fd(), FALLOC_FL_KEEP_SIZE, 0,
                                      static_cast<off_t>(head - kept + ahead + reach)) == 0;
    std::uint64_t copied = 0;
    bool rewritten = false;  // whether `<log>.1` was copied again over the first copy
    if (const int error = copy_range(fd, kept, head - kept, replacement.fd(), copied)) {
      replacement.abandon("failed to write file", error);
    }
    if (collapsing) {
      const std::uint64_t measured_head = head;
      int error = 0;
      head = catch_up(fd, size, measured_head, ahead, step, limit / 64, replacement.fd(), pace, error);
      if (error != 0) replacement.abandon("failed to write file", error);
      // A writer that slowed down for good left less to take in than `<log>.1` left out of the
      // head: when that is more than a sixty-fourth of the limit, `<log>.1` is copied again, whole.
      // The copy goes over the first one, in the pages (and blocks) it has already.
      if (measured_head + ahead - head > limit / 64) {
        first = first_line_start(fd, head > limit - reach ? head - (limit - reach) : 0, head);
        if (::lseek(replacement.fd(), 0, SEEK_SET) != 0) replacement.abandon("failed to write file", errno);
        if (const int again = copy_range(fd, first, head - first, replacement.fd(), copied)) {
          replacement.abandon("failed to write file", again);
        }
        rewritten = true;
      }
      // `<log>.1` ends at a line end: the rest of the line the cut falls in goes with it.
      copied_to = head;
      const std::uint64_t end = line_end_from(fd, head, reach);
      if (end > head) {
        if (const int rest = copy_range(fd, head, end - head, replacement.fd(), copied)) {
          replacement.abandon("failed to write file", rest);
        }
        copied_to = head + copied;
      }
    }
    // `<log>.1` ends where the last copy ended: what a copy made again left of the first one goes,
    // and so do the reserved blocks past the end.
    if (rewritten || reserved) {
      const off_t end = ::lseek(replacement.fd(), 0, SEEK_CUR);
      if ((end < 0 || ::ftruncate(replacement.fd(), end) != 0) && rewritten) {
        replacement.abandon("failed to write file", errno);
      }
    }
    if (::fstat(replacement.fd(), &made) != 0) replacement.abandon("failed to write file", errno);
    replacement.commit();
  } catch (const kiv::base::FileError& e) {
    replaced.reset();
    return keep_part("write", e.error_number());
  }
  const LogRotation done{.outcome = LogRotationOutcome::rotated};
  if (collapsing) {
#if defined(SYNC_FILE_RANGE_WRITE)
    // The collapse writes out what follows the head before it moves it, holding the agent's
    // writes meanwhile: that write-out starts now, while the agent can still write. Only what is
    // there now: a write-out to the end of a file that the agent keeps writing to follows it as long
    // as it writes faster than the disk, holding the rotation up all that time.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) > head) {
      const auto following = static_cast<off_t>(static_cast<std::uint64_t>(now.st_size) - head);
      (void)::sync_file_range(fd, static_cast<off_t>(head), following, SYNC_FILE_RANGE_WRITE);
    }
#endif
    const int error = collapse_head(fd, head);
    if (pace != nullptr) pace->collapsed = error == 0;
    if (error == 0) return done;
    if (error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return failure("collapse", error);
    collapsing = false;  // the file system cannot: the head is cut by truncation below
  }
  replaced.reset();

  // What the agent appended since goes behind it into `<log>.1` (the file this rotation made, and
  // still nobody else's), copied until the copy that finds the end; the log is emptied right after
  // it, and the agent writes on at its top. An agent that writes faster than this copies is cut off
  // after four times the limit. A failure here leaves the log whole, `<log>.1` repeating its head.
  const int out = ::open(rotated.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) return failure("write", errno);
  const Closer out_closer{out};
  struct stat same {};
  if (::fstat(out, &same) != 0) return failure("write", errno);
  if (same.st_ino != made.st_ino || same.st_dev != made.st_dev || same.st_nlink != 1) {
    return failure("write", "it was replaced or linked meanwhile");
  }
  if (::lseek(out, 0, SEEK_END) < 0) return failure("write", errno);
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  const std::uint64_t most = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, kChunk), 1ull << 40) * 4;
  std::uint64_t at = copied_to;
  for (;;) {
    std::uint64_t copied = 0;
    const std::uint64_t left = most > at - head ? most - (at - head) : 0;
    if (const int error = copy_range(fd, at, left, out, copied)) return failure("write", error);
    at += copied;
    if (copied == 0 || at - head >= most) break;
  }
  if (::ftruncate(fd, 0) != 0) return failure("truncate", errno);
  // `<log>.1` is trimmed to its last `limit` bytes again, from a line start (off the agent's way:
  // the log has been emptied already), when it holds more than a sixteenth over the limit and the
  // file system has room for the copy. A failure leaves it longer, nothing lost.
  const std::uint64_t written = at - first;
  if (at > copied_to && written > limit + limit / 16 && !short_of_room(fd, limit + limit / 4)) {
    const std::uint64_t from = first_line_start(out, written - limit, written);
    try {
      kiv::base::AtomicReplacement trimmed(rotated, kOptions);
      std::uint64_t copied = 0;
      if (const int error = copy_range(out, from, written - from, trimmed.fd(), copied)) {
        trimmed.abandon("failed to write file", error);
      }
      trimmed.commit();
    } catch (const kiv::base::FileError&) {
    }
  }
  return done;
}

namespace {

// How soon after a look that found the logs within the limit the next one may come: at least
// `kLookPause` (an agent that writes without pause costs at most about a thousand looks a second,
// and outgrows the limit between two of them by what it writes in a millisecond), and while the
// logs grow steadily, half the time the fastest of them would take to reach the limit at the pace
// seen since the look before, up to `kLongestLookPause`: a rotation then costs a few looks rather
// than one a millisecond, and a writer that speeds up overshoots by what it writes in that time.
constexpr Millis kLookPause{1};
constexpr Millis kLongestLookPause{8};

// The back-off of a log whose rotation failed: the first wait, doubled after each further
// failure, up to the longest.
constexpr Millis kFirstRetry{100};
constexpr Millis kLongestRetry{5000};

// A log's size as a look found it (0 when it is not there, or not a regular file).
std::uint64_t log_size(const std::filesystem::path& log) {
  struct stat st {};
  return ::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The pause after a look that rotated nothing; `before` and `now` are the sizes found by the look
// before and this one, `elapsed` the time between them. A log past the limit (one waiting to be
// tried again) sets no pace.
std::chrono::nanoseconds look_pause(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& now,
                                    std::chrono::nanoseconds elapsed, std::uint64_t limit) {
  std::chrono::nanoseconds pause = kLongestLookPause;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] < before[i]) return kLookPause;  // rotated or replaced meanwhile: no pace to go by
    const std::uint64_t grown = now[i] - before[i];
    if (grown == 0 || now[i] >= limit) continue;
    // (limit - now) / (grown / elapsed) / 2, in whole nanoseconds without overflow.
    const long double until = static_cast<long double>(limit - now[i]) / static_cast<long double>(grown) *
                              static_cast<long double>(elapsed.count()) / 2;
    if (until < static_cast<long double>(pause.count())) {
      pause = std::chrono::nanoseconds(static_cast<std::int64_t>(until));
    }
  }
  return std::max<std::chrono::nanoseconds>(pause, kLookPause);
}

// Where a log's rotations stand: the back-off after a failure, and when it may be tried again.
struct RetryState {
  Millis delay{0};  // 0: the last rotation did not fail
  kiv::base::Clock::Instant not_before{};
};

// Takes in the result of a rotation of `log`: a failure starts or lengthens its back-off, with a
// warning for the first of a run of failures; a rotation ends the run.
void note_rotation(const std::filesystem::path& log, const LogRotation& result, RetryState& retry,
                   kiv::base::Clock::Instant now) {
  if (result.outcome == LogRotationOutcome::rotated) retry = RetryState{};
  if (result.outcome != LogRotationOutcome::failed) return;
  const bool first = retry.delay == Millis(0);
  retry.delay = first ? kFirstRetry : std::min(retry.delay * 2, kLongestRetry);
  retry.not_before = now + retry.delay;
  diag::emit(first ? diag::Level::warn : diag::Level::debug, kRotationTarget,
             first ? "log rotation failed" : "log rotation failed again",
             {{"log", log.string()},
              {"step", result.step},
              {"error", result.reason},
              {"retry_ms", static_cast<std::int64_t>(retry.delay.count())}});
}

}  // namespace

asio::awaitable<void> watch_agent_logs(std::vector<std::filesystem::path> logs,
                                       std::vector<kiv::base::FileIdentity> own, SupervisorTimings timings) {
  const Millis interval = std::max(timings.log_check_interval, Millis(1));
  const std::uint64_t limit = timings.log_limit_bytes;
  const kiv::base::Clock& clock = kiv::base::real_clock();
  // The first look comes once the watch is set: what the agent wrote before is seen there.
  auto growth = detail::FileGrowthWatch::open(co_await asio::this_coro::executor, logs);
  bool armed = growth != nullptr;  // whether the watch is set for the next write
  std::vector<std::uint64_t> sizes(logs.size(), 0);
  std::vector<std::uint64_t> before(logs.size(), 0);
  std::vector<LogRotationPace> paces(logs.size());
  std::vector<RetryState> retries(logs.size());
  auto looked = clock.now();
  bool paced = false;  // whether `before` holds the look before this one, with no rotation between
  for (;;) {
    const auto now = clock.now();
    std::transform(logs.begin(), logs.end(), sizes.begin(), log_size);
    std::vector<bool> due(logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) due[i] = sizes[i] > limit && now >= retries[i].not_before;
    if (std::find(due.begin(), due.end(), true) != due.end()) {
      // By value: a cancelled wait leaves the job running after this frame is gone.
      auto rotate = [logs, own, limit, paces, due]() mutable {
        std::vector<LogRotation> results(logs.size());
        for (std::size_t i = 0; i < logs.size(); ++i) {
          if (!due[i]) continue;
          const kiv::base::FileIdentity* agents = i < own.size() ? &own[i] : nullptr;
          results[i] = rotate_agent_log(logs[i], limit, LogCut::collapse, &paces[i], agents);
        }
        return std::make_pair(paces, std::move(results));
      };
      auto [rotated_paces, results] = co_await kiv::base::run_blocking(std::move(rotate));
      paces = std::move(rotated_paces);
      const auto after = clock.now();
      for (std::size_t i = 0; i < logs.size(); ++i) {
        if (due[i]) note_rotation(logs[i], results[i], retries[i], after);
      }
      paced = false;
      if (growth) continue;  // looked at again at once
    } else {
      const bool quiet = paced && sizes == before;
      const auto pause = paced ? look_pause(before, sizes, now - looked, limit) : std::chrono::nanoseconds(kLookPause);
      before.swap(sizes);
      looked = now;
      paced = true;
      if (growth && !quiet) {
        co_await kiv::base::sleep_for(clock, pause);
        continue;
      }
      if (growth && !armed) {
        // Looked at once more with the watch set: a write just before it was set raised nothing.
        armed = growth->arm();
        if (!armed) growth.reset();  // the looks are left to the timer, never the agent unwatched
        continue;
      }
    }
    if (growth) {
      auto written = growth->written();
      auto timer = kiv::base::sleep_for(clock, interval);
      try {
        const auto woke = co_await (std::move(written) || std::move(timer));
        if (woke.index() == 0) armed = false;  // a written file's watch is gone with its event
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        growth.reset();  // as above
      }
    } else {
      co_await kiv::base::sleep_for(clock, interval);
    }
  }
}

}  // namespace kiv::registry
