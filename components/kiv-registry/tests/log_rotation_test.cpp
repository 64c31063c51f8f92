#include "log_rotation.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kiv/testing/temp_dir.hpp"

namespace kiv::registry {
namespace log_rotation_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool rotated(const LogRotation& result) { return result.outcome == LogRotationOutcome::rotated; }

// Whether the file system under `dir` collapses a range out of a file (the rotation's lossless
// cut), asked of the file system itself.
bool collapses_ranges(const fs::path& dir) {
  const fs::path probe = dir / "collapse-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const auto block = ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<off_t>(st.st_blksize) : 4096;
  const std::string bytes(static_cast<std::size_t>(3 * block), 'x');
  const bool collapsed = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, block) == 0;
  ::close(fd);
  fs::remove(probe);
  return collapsed;
}

// A numbered line of `width` bytes: 8 digits, padding, the feed.
constexpr std::size_t kNumberedLine = 4095;
std::string numbered_line(std::uint64_t n, std::size_t width = kNumberedLine) {
  std::string line = fmt::format("{:08d} ", n);
  line.resize(width - 1, '.');
  return line + "\n";
}

// The numbers of the whole lines of `text`, up to its last feed; every line must be well formed.
std::vector<std::uint64_t> line_numbers(std::string_view text, std::size_t width = kNumberedLine) {
  std::vector<std::uint64_t> numbers;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    const std::string_view line = text.substr(0, nl + 1);
    text.remove_prefix(nl + 1);
    std::uint64_t n = 0;
    const auto parsed = std::from_chars(line.data(), line.data() + std::min<std::size_t>(8, line.size()), n);
    EXPECT_TRUE(parsed.ec == std::errc{} && line == numbered_line(n, width)) << "a broken line: " << line.substr(0, 40);
    numbers.push_back(n);
  }
  return numbers;
}

void expect_consecutive(const std::vector<std::uint64_t>& numbers, const char* where) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << where << ": line " << i;
  }
}

// `<log>.1` ends at a line end and the live log goes on with the line after its last: the log's
// first bytes, up to a feed, are that line whole or the rest of `<log>.1`'s last line again. The
// numbers of the live log's whole lines.
std::vector<std::uint64_t> expect_goes_on(const std::string& older, const std::string& live, std::size_t width) {
  EXPECT_TRUE(older.empty() || older.back() == '\n') << "<log>.1 ends inside a line";
  const auto kept = line_numbers(older, width);
  expect_consecutive(kept, "<log>.1");
  std::string_view rest = live;
  const auto nl = rest.find('\n');
  if (nl != std::string_view::npos && nl + 1 < width) {
    EXPECT_TRUE(std::string_view(older).ends_with(rest.substr(0, nl + 1))) << "the log starts inside another line";
    rest.remove_prefix(nl + 1);
  }
  const auto after = line_numbers(rest, width);
  expect_consecutive(after, "the log");
  if (!kept.empty() && !after.empty()) {
    EXPECT_EQ(after.front(), kept.back() + 1) << "a line in neither file";
  }
  return after;
}

TEST(RotateAgentLog, OnlyPastTheLimitAndFromALineStart) {
  TempDir dir;
  const fs::path log = dir.path() / "a.stdout.log";
  const fs::path older = dir.path() / "a.stdout.log.1";
  EXPECT_EQ(rotate_agent_log(log, 10).outcome, LogRotationOutcome::within_limit);  // missing
  std::ofstream(log, std::ios::binary) << "0123456789";
  EXPECT_EQ(rotate_agent_log(log, 10).outcome, LogRotationOutcome::within_limit);
  EXPECT_EQ(slurp(log), "0123456789");
  EXPECT_FALSE(fs::exists(older));
  const struct {
    std::string text;
    std::uint64_t limit;
    std::string kept;
  } cases[] = {
      {"first line\nsecond\nthird\n", 12, "third\n"},  // the last 12 bytes, "econd\nthird\n", from a line start
      {"aa\nbb\ncc\n", 6, "bb\ncc\n"},                 // they begin at a line start: that line is kept
      {std::string(30, 'x'), 8, std::string(8, 'x')},  // one line without a feed
  };
  for (const auto& c : cases) {
    std::ofstream(log, std::ios::binary) << c.text;
    EXPECT_TRUE(rotated(rotate_agent_log(log, c.limit))) << c.text;
    EXPECT_EQ(slurp(older), c.kept);
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(mode_of(older), 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.stdout.log", "a.stdout.log.1"}));
  }
}

// A writer appends numbered lines as fast as it can (never far past the limit) while the log is
// rotated again and again, with lines of a length that does not divide the cut's step. After every
// rotation nothing but the log and `<log>.1` is there, and `<log>.1` holds whole lines in order;
// where the file system collapses (and the cut is not forced to truncate), `<log>.1` ends at a line
// end and the live log goes on with exactly the line after its last, also when the rotations keep
// a pace and take in what came while they copied. Truncation may lose the writes that race it,
// never more than those, and never reorders.
TEST(RotateAgentLog, NumberedLinesStayInOrderThroughManyRotations) {
  TempDir dir;
  const bool collapsing_fs = collapses_ranges(dir.path());
  struct Case {
    const char* name;
    LogCut cut;
    bool paced;
    std::size_t width;  // a line's length; a write holds whole lines, about 4 KiB of them
  };
  for (const Case& c : {Case{"collapse", LogCut::collapse, false, kNumberedLine},
                        Case{"collapse, paced", LogCut::collapse, true, kNumberedLine},
                        Case{"collapse, short lines", LogCut::collapse, true, 10},
                        Case{"truncate", LogCut::truncate, false, kNumberedLine}}) {
    const LogCut cut = c.cut;
    const bool lossless = cut == LogCut::collapse && collapsing_fs;
    SCOPED_TRACE(fmt::format("{}{}", c.name, lossless || cut == LogCut::truncate ? "" : " (no collapse here: truncates)"));
    TempDir logs;
    LogRotationPace pace;
    const fs::path log = logs.path() / "n.stdout.log";
    fs::path older = log;
    older += ".1";
    constexpr std::uint64_t kLimit = 128 << 10;
    const std::uint64_t lines = 64 * kLimit / c.width;
    const std::uint64_t per_write = std::max<std::uint64_t>(4096 / c.width, 1);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::atomic<bool> done{false};
    // Told to stop when the rotations stopped at a failure.
    std::jthread writer([&](std::stop_token stop) {
      for (std::uint64_t n = 1; n <= lines && !stop.stop_requested();) {
        std::string batch;
        for (std::uint64_t i = 0; i < per_write && n <= lines; ++i) batch += numbered_line(n++, c.width);
        if (::write(out, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) break;
        // As fast as it can, but never far ahead of the rotations (which may be slow to check).
        struct stat st {};
        while (!stop.stop_requested() && ::fstat(out, &st) == 0 &&
               static_cast<std::uint64_t>(st.st_size) > 4 * kLimit) {
          std::this_thread::sleep_for(100us);
        }
      }
      done = true;
    });
    std::uint64_t rotations = 0;
    std::uint64_t last_rotated = 0;  // the last whole line of the previous `<log>.1`
    auto check = [&] {
      EXPECT_EQ(names_in(logs.path()), (std::set<std::string>{"n.stdout.log", "n.stdout.log.1"}));
      const std::string kept_text = slurp(older);
      const std::string live = slurp(log);
      EXPECT_LE(kept_text.size(), lossless ? kLimit : kLimit + kLimit / 16);
      // The blocks a rotation reserved for `<log>.1` and did not fill were given back.
      struct stat kept_st {};
      ASSERT_EQ(::stat(older.c_str(), &kept_st), 0);
      const auto block = static_cast<std::uint64_t>(kept_st.st_blksize);
      EXPECT_LE(static_cast<std::uint64_t>(kept_st.st_blocks) * 512, (kept_text.size() / block + 2) * block);
      const auto kept = line_numbers(kept_text, c.width);
      ASSERT_FALSE(kept.empty());
      expect_consecutive(kept, "<log>.1");
      EXPECT_GT(kept.front(), last_rotated);
      last_rotated = kept.back();
      if (lossless) {
        expect_goes_on(kept_text, live, c.width);
      } else {
        const auto after = line_numbers(live, c.width);
        expect_consecutive(after, "the log");
        if (!after.empty()) {
          EXPECT_GT(after.front(), kept.back());
        }
      }
    };
    bool finished = false;
    while (!finished) {
      finished = done.load();  // one more round once the writer is done
      const LogRotation result = rotate_agent_log(log, kLimit, cut, c.paced ? &pace : nullptr);
      ASSERT_NE(result.outcome, LogRotationOutcome::failed) << result.step << ": " << result.reason;
      if (rotated(result)) {
        ++rotations;
        check();
        if (::testing::Test::HasFailure()) {
          writer.request_stop();
          break;
        }
      }
    }
    writer.join();
    ::close(out);
    EXPECT_GE(rotations, 10u);
    // Nothing after the last rotation is lost: the writer's last line ends the log.
    const std::string live = slurp(log);
    const auto tail = lossless ? expect_goes_on(slurp(older), live, c.width) : line_numbers(live, c.width);
    const auto last = tail.empty() ? line_numbers(slurp(older), c.width) : tail;
    ASSERT_FALSE(last.empty());
    if (lossless) {
      EXPECT_EQ(last.back(), lines);
    }
    EXPECT_LE(last.back(), lines);
  }
}

// The rotation before measured a fast writer, which then stopped: nothing follows the head to take
// in, and `<log>.1` still holds the log's last lines before the cut (the limit, less the room it
// leaves for the rest of a line), not what the pace left of them. Without a pace the same rotation
// gives the same files.
TEST(RotateAgentLog, AWriterThatStoppedStillLeavesTheLimitInTheRotatedFile) {
  TempDir dir;
  if (!collapses_ranges(dir.path())) GTEST_SKIP() << "the file system here does not collapse ranges";
  constexpr std::uint64_t kLimit = 128 << 10;
  constexpr std::uint64_t kStep = 16 << 10;  // an eighth of the limit
  constexpr std::uint64_t kLines = 3 * kLimit / kNumberedLine;
  std::string text;
  for (std::uint64_t n = 1; n <= kLines; ++n) text += numbered_line(n);
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "no pace");
    const fs::path log = dir.path() / (paced ? "p.stdout.log" : "n.stdout.log");
    std::ofstream(log, std::ios::binary) << text;
    LogRotationPace pace{.written_meanwhile = kLimit};
    ASSERT_TRUE(rotated(rotate_agent_log(log, kLimit, LogCut::collapse, paced ? &pace : nullptr)));
    const std::string older = slurp(log.string() + ".1");
    const std::string live = slurp(log);
    EXPECT_LE(older.size(), kLimit);
    EXPECT_GT(older.size(), kLimit - kStep - kNumberedLine);
    const auto after = expect_goes_on(older, live, kNumberedLine);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), kLines);
    if (paced) {
      EXPECT_EQ(pace.written_meanwhile, 0u);
    }
  }
  // A pace too small to take anything in is measured again all the same (else a log first rotated
  // at rest would never be paced).
  const fs::path log = dir.path() / "s.stdout.log";
  std::ofstream(log, std::ios::binary) << text;
  LogRotationPace pace{.written_meanwhile = 1};
  ASSERT_TRUE(rotated(rotate_agent_log(log, kLimit, LogCut::collapse, &pace)));
  EXPECT_EQ(pace.written_meanwhile, 0u);
}

// Under the default limit a collapse cuts the log at a whole number of 64 KiB, not merely of the
// block: what the log keeps stays where it was within the page cache's folios (a cut by a block
// made a writer of 8 KiB at a time a quarter slower). The log's end here lies well past such a
// boundary; nothing is lost at the cut, and `<log>.1` ends at a line end.
TEST(RotateAgentLog, ACollapseUnderTheDefaultLimitCutsAtAWholeNumberOf64KiB) {
  TempDir dir;
  if (!collapses_ranges(dir.path())) GTEST_SKIP() << "the file system here does not collapse ranges";
  const std::uint64_t limit = SupervisorTimings{}.log_limit_bytes;
  constexpr std::uint64_t kStep = 64 << 10;
  std::string text;
  std::uint64_t lines = 0;
  while (text.size() < limit + 3 * (2 << 20) + 40'000) text += numbered_line(++lines);
  const fs::path log = dir.path() / "a.stdout.log";
  std::ofstream(log, std::ios::binary) << text;
  ASSERT_TRUE(rotated(rotate_agent_log(log, limit)));
  const std::string live = slurp(log);
  ASSERT_LT(live.size(), text.size());
  const std::uint64_t cut = text.size() - live.size();
  EXPECT_EQ(cut % kStep, 0u) << "cut at " << cut;
  EXPECT_EQ(std::string_view(text).substr(cut), live);
  const auto after = expect_goes_on(slurp(log.string() + ".1"), live, kNumberedLine);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), lines);
}

// `<log>.1` cannot replace a directory: the rotation fails and copies nothing, and the log keeps
// what `<log>.1` was to take and all after it, in order, both where the head is collapsed out (only
// the older part goes) and where it is truncated (the part is written back).
TEST(RotateAgentLog, ARotatedFileThatCannotBeWrittenLeavesItsPartInTheLog) {
  struct Case {
    const char* name;
    LogCut cut;
    std::size_t lines;
    std::uint64_t limit;
  };
  for (const Case& c : {Case{"short", LogCut::collapse, 3, 12}, Case{"collapse", LogCut::collapse, 200, 3'000},
                        Case{"truncate", LogCut::truncate, 200, 3'000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "a.stdout.log";
    fs::create_directory(dir.path() / "a.stdout.log.1");  // the rename onto it fails
    std::string text;
    for (std::size_t i = 1; i <= c.lines; ++i) text += fmt::format("line {:04d} of the log\n", i);
    if (c.lines == 3) text = "first line\nsecond\nthird\n";
    std::ofstream(log, std::ios::binary) << text;
    const LogRotation result = rotate_agent_log(log, c.limit, c.cut);
    EXPECT_EQ(result.outcome, LogRotationOutcome::failed);
    EXPECT_EQ(result.step, "write");
    const std::string left = slurp(log);
    // A suffix of the log holding at least its last `limit` bytes from a line start; the log
    // of three lines keeps exactly its last whole line within the limit.
    ASSERT_LE(left.size(), text.size());
    EXPECT_EQ(text.substr(text.size() - left.size()), left);
    EXPECT_GE(left.size() + 22, c.limit);
    if (c.lines == 3) {
      EXPECT_EQ(left, "third\n");
    }
    if (c.cut == LogCut::truncate) {
      EXPECT_EQ(left.find("line"), 0u);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "a.stdout.log.1"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.stdout.log", "a.stdout.log.1"}));
  }
}

kiv::base::FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return kiv::base::FileIdentity{.device = st.st_dev, .inode = st.st_ino};
}

// No rotation writes into a file that has another name, nor follows a link: a link kept to
// `<log>.1`, a hard link planted where the earlier rotation kept its spare or as `<log>.1`, and a
// hard or symbolic link as the log all leave the file outside as it was, content and mode. A link
// as the log is not rotated at all, also where the agent was given another file. The one file
// with another name that is rotated is the agent's own log (a backup linked to it while the agent
// runs): it is cut in place, and the other name, the same file, sees the cut.
TEST(RotateAgentLog, FilesWithOtherNamesAreNeverWrittenInto) {
  enum class Plant { keep_rotated, spare, rotated_link, log_link, log_symlink, own_log_linked };
  const struct {
    const char* name;
    Plant plant;
  } cases[] = {{"a link kept to <log>.1", Plant::keep_rotated},
               {"a hard link as the spare", Plant::spare},
               {"a hard link as <log>.1", Plant::rotated_link},
               {"a hard link as the log", Plant::log_link},
               {"a symbolic link as the log", Plant::log_symlink},
               {"a second name of the agent's own log", Plant::own_log_linked}};
  constexpr std::uint64_t kLimit = 4'096;
  std::string text;
  for (int i = 1; text.size() < 3 * kLimit; ++i) text += fmt::format("line {:05d}\n", i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path logs = dir.path() / "logs";
    fs::create_directory(logs);
    const fs::path log = logs / "n.stdout.log";
    const fs::path older = logs / "n.stdout.log.1";
    const fs::path outside = dir.path() / "keep.log";
    std::ofstream(outside, std::ios::binary) << "the user's own\n";
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const bool log_planted = c.plant == Plant::log_link || c.plant == Plant::log_symlink;
    if (!log_planted) std::ofstream(log, std::ios::binary) << text;
    // The file the agent was given: the log made here, or, where a link was planted in its place,
    // another one.
    const fs::path given = log_planted ? logs / "given.log" : log;
    if (log_planted) std::ofstream(given, std::ios::binary) << text;
    const kiv::base::FileIdentity own = identity_of(given);
    switch (c.plant) {
      case Plant::keep_rotated:
        fs::remove(outside);
        ASSERT_TRUE(rotated(rotate_agent_log(log, kLimit)));
        fs::create_hard_link(older, outside);
        ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
        break;
      case Plant::spare:
        fs::create_hard_link(outside, logs / ".n.stdout.log.1.kivspare");
        break;
      case Plant::rotated_link:
        fs::create_hard_link(outside, older);
        break;
      case Plant::log_link:
        std::ofstream(outside, std::ios::binary) << text;
        fs::create_hard_link(outside, log);
        break;
      case Plant::log_symlink:
        std::ofstream(outside, std::ios::binary) << text;
        fs::create_symlink(outside, log);
        break;
      case Plant::own_log_linked:
        fs::remove(outside);
        fs::create_hard_link(log, outside);
        break;
    }
    const std::string before = slurp(outside);
    for (int round = 0; round < 2; ++round) {
      std::ofstream(log, std::ios::binary | std::ios::app) << text;
      const LogRotation result = rotate_agent_log(log, kLimit, LogCut::collapse, nullptr, &own);
      if (log_planted) {
        EXPECT_EQ(result.outcome, LogRotationOutcome::failed);
        EXPECT_EQ(result.step, "open");
        EXPECT_EQ(result.reason,
                  c.plant == Plant::log_link ? "it has another name (a hard link)" : "it is a symbolic link");
        EXPECT_FALSE(fs::exists(older));
      } else {
        EXPECT_TRUE(rotated(result)) << result.step << ": " << result.reason;
        EXPECT_EQ(mode_of(older), 0600u);
        EXPECT_EQ(fs::hard_link_count(older), 1u);
      }
    }
    if (c.plant == Plant::own_log_linked) {
      EXPECT_EQ(fs::hard_link_count(log), 2u);
      EXPECT_LE(fs::file_size(log), kLimit);
      EXPECT_EQ(identity_of(outside), own);  // one file, cut in place
      continue;
    }
    if (!log_planted) {
      EXPECT_EQ(slurp(outside), before);
    } else {
      EXPECT_EQ(slurp(outside), before + text + text);  // what was appended through the link, never cut
    }
    EXPECT_EQ(mode_of(outside), 0644u);
  }
}

// Runs `scenario` in a child with a file system of its own, `megabytes` large, at `dir`: a tmpfs
// mounted in a mount namespace of the child's (as root, or through a user namespace). The child's
// exit code, or 77 when no such file system could be had here.
int on_small_file_system(const fs::path& dir, int megabytes, const std::function<int()>& scenario) {
  const pid_t pid = ::fork();
  if (pid < 0) return 77;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
      auto put = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
          !put("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        ::_exit(77);
      }
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, fmt::format("size={}m,mode=0700", megabytes).c_str()) != 0) {
      ::_exit(77);
    }
    ::_exit(scenario());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// On a file system that fills up (10 MiB, the limit 4 MiB), an agent writing numbered lines, never
// far past the limit, loses none for want of room: between rotations only the log and `<log>.1`
// take room, and a rotation that would find too little left for its copy removes the old
// `<log>.1` first. (The earlier spare, a third copy, filled such a disk for good.) The file system
// cannot collapse, so the cut truncates: what races it may be lost, never what came before it.
TEST(RotateAgentLog, NumberedLinesOnAFileSystemThatFillsLoseNoWriteForWantOfRoom) {
  TempDir dir;
  const fs::path mount = dir.path() / "small";
  fs::create_directory(mount);
  constexpr std::uint64_t kLimit = 4 << 20;
  constexpr std::uint64_t kLines = 10 * kLimit / kNumberedLine;
  const int code = on_small_file_system(mount, 10, [&] {
    const fs::path log = mount / "n.stdout.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return 2;
    std::atomic<int> write_error{0};
    std::atomic<bool> done{false};
    std::jthread writer([&] {
      for (std::uint64_t n = 1; n <= kLines && write_error == 0; ++n) {
        const std::string line = numbered_line(n);
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) write_error = errno;
        struct stat st {};  // never far ahead of the rotations: it waits while one is due
        while (write_error == 0 && ::fstat(out, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLimit) {
          std::this_thread::sleep_for(100us);
        }
      }
      done = true;
    });
    int failed = 0;
    for (bool finished = false; !finished;) {
      finished = done.load();
      if (rotate_agent_log(log, kLimit).outcome == LogRotationOutcome::failed) ++failed;
    }
    writer.join();
    ::close(out);
    if (write_error != 0) return 3;
    if (failed != 0) return 4;
    const auto last = line_numbers(slurp(log));
    const auto kept = line_numbers(slurp(log.string() + ".1"));
    if (kept.empty() || (last.empty() ? kept.back() : last.back()) != kLines) return 5;
    return ::testing::Test::HasFailure() ? 6 : 0;
  });
  if (code == 77) GTEST_SKIP() << "no small file system of its own could be mounted here";
  EXPECT_EQ(code, 0) << "2: no log, 3: a write failed, 4: a rotation failed, 5: the last line is missing, "
                        "6: a broken line";
}

}  // namespace log_rotation_test
}  // namespace kiv::registry
