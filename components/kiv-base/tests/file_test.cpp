#include "kiv/base/file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::base {
namespace file_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Names in `d`, sorted.
  static std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  kiv::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  mode_t old_umask_ = 022;
};

TEST_F(FileTest, AtomicWriteCreatesWithDefaultModeAndKeepsExistingMode) {
  const fs::path target = dir_ / "state.json";
  write_file_atomic(target, "{\"v\":1}");
  EXPECT_EQ(read_file(target), "{\"v\":1}");
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  write_file_atomic(target, "{\"v\":2}", AtomicWriteOptions{.mode = 0600});
  EXPECT_EQ(read_file(target), "{\"v\":2}");
  EXPECT_EQ(mode_of(target), 0640u);

  // Without keep_existing_mode the given mode applies to the replacement.
  write_file_atomic(target, "x", AtomicWriteOptions{.mode = 0644, .keep_existing_mode = false});
  EXPECT_EQ(mode_of(target), 0644u);

  const fs::path other = dir_ / "public.toml";
  write_file_atomic(other, std::string("a\0b", 3), AtomicWriteOptions{.mode = 0644});
  EXPECT_EQ(read_file(other), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(other), 0644u);

  // Empty content, and no temporary file left behind.
  write_file_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("public.toml", "state.json"));
}

TEST_F(FileTest, AtomicWriteFailureLeavesTargetUntouched) {
  // Rename fails: the target is a non-empty directory.
  const fs::path as_dir = dir_ / "occupied";
  fs::create_directory(as_dir);
  write_file_atomic(as_dir / "inner", "keep");
  try {
    write_file_atomic(as_dir, "new");
    FAIL() << "expected FileError";
  } catch (const FileError& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to replace file '" + as_dir.string() + "': "));
    EXPECT_NE(e.error_number(), 0);
    EXPECT_EQ(e.path(), as_dir);
  }
  EXPECT_EQ(read_file(as_dir / "inner"), "keep");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("occupied"));

  // The directory does not exist.
  const fs::path missing = dir_ / "no-such-dir" / "file";
  try {
    write_file_atomic(missing, "x");
    FAIL() << "expected FileError";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "failed to create temporary file for '" + missing.string() +
                                         "': No such file or directory");
  }
}

// Content written through the replacement's descriptor, with and without syncing: each commit
// leaves exactly the new content at the target and nothing beside it. The file it replaces only
// loses its name: a link kept to it elsewhere keeps its content and mode.
TEST_F(FileTest, AReplacementFilledThroughItsDescriptorReplacesTheTarget) {
  const fs::path target = dir_ / "log.1";
  auto replace = [&](std::string_view bytes, AtomicWriteOptions options) {
    AtomicReplacement replacement(target, options);
    ASSERT_EQ(write_all(replacement.fd(), bytes), 0);
    replacement.commit();
  };
  replace("first and long", {.mode = 0600, .sync = true});
  EXPECT_EQ(read_file(target), "first and long");
  const fs::path kept = dir_ / "kept";
  fs::create_hard_link(target, kept);
  replace("second", {.mode = 0600, .sync = false});  // exchanged in, the old file's name removed
  EXPECT_EQ(read_file(target), "second");
  replace("third", {.mode = 0600, .keep_existing_mode = false, .sync = false});
  EXPECT_EQ(read_file(target), "third");
  EXPECT_EQ(read_file(kept), "first and long");
  EXPECT_EQ(fs::hard_link_count(kept), 1u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("kept", "log.1"));

  // Given up before its commit, a replacement leaves the target as it was and no temporary.
  { AtomicReplacement abandoned(dir_ / "other", {.sync = false}); }
  {
    AtomicReplacement abandoned(target, {.sync = false});
    ASSERT_EQ(write_all(abandoned.fd(), "never"), 0);
  }
  EXPECT_EQ(read_file(target), "third");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("kept", "log.1"));
}

// A directory at the target is never exchanged away: the commit fails and leaves it.
TEST_F(FileTest, AReplacementWithoutSyncLeavesADirectoryAtTheTarget) {
  const fs::path target = dir_ / "log.1";
  fs::create_directory(target);
  write_file_atomic(target / "inner", "keep");
  AtomicReplacement replacement(target, {.sync = false});
  ASSERT_EQ(write_all(replacement.fd(), "new"), 0);
  EXPECT_THROW(replacement.commit(), FileError);
  EXPECT_EQ(read_file(target / "inner"), "keep");
  EXPECT_THAT(names_in(dir_), ::testing::ElementsAre("log.1"));
}

TEST_F(FileTest, AtomicWriteIntoReadOnlyDirectoryFailsAndKeepsTarget) {
  const fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  const fs::path target = ro / "config.json";
  write_file_atomic(target, "original", AtomicWriteOptions{.mode = 0644});
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

  // Root ignores directory permissions, so the attempt runs in a child that drops to "nobody".
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      write_file_atomic(target, "replacement");
    } catch (const FileError& e) {
      const std::string expected =
          "failed to create temporary file for '" + target.string() + "': Permission denied";
      ::_exit(e.error_number() == EACCES && expected == e.what() ? 0 : 1);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: write succeeded, 3: setuid failed";
  EXPECT_EQ(read_file(target), "original");
  EXPECT_THAT(names_in(ro), ::testing::ElementsAre("config.json"));
}

// A process id that no live process has: a child that has already been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(FileTest, AtomicWriteRemovesOnlyStaleTemporariesOfDeadWriters) {
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool old;       // mtime well before the write
    bool removed;
  };
  const Case cases[] = {
      {".config.json.kivtmp-" + dead + "-0-" + hex, true, true},
      {".x.kivtmp-" + dead + "-17-" + hex, true, true},
      {".config.json.kivtmp-" + live + "-0-" + hex, true, false},   // its writer still runs
      {".config.json.kivtmp-" + own + "-0-" + hex, true, false},    // a write of ours in progress
      {".config.json.kivtmp-" + dead + "-0-" + hex, false, false},  // newer than the write
      {".config.json.kivtmp-" + dead + "-0-0123", true, false},     // not our naming
      {".config.json.tmp-" + dead + "-0-" + hex, true, false},
      {"config.json.kivtmp-" + dead + "-0-" + hex, true, false},
      {"notes.txt", true, false},
  };
  const fs::path sub = dir_ / "sub";
  for (const Case& c : cases) {
    fs::create_directories(sub);
    const fs::path p = sub / c.name;
    write_file_atomic(p, "leftover");
    struct timeval times[2] {};
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec += c.old ? -3600 : 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
    write_file_atomic(sub / "config.json", "new");
    EXPECT_EQ(fs::exists(p), !c.removed) << c.name;
    EXPECT_EQ(read_file(sub / "config.json"), "new");
    fs::remove_all(sub);
  }
}

TEST_F(FileTest, FreshTemporaryPathsAreUniqueSiblingsAndClearDeadWritersLeftovers) {
  const fs::path target = dir_ / "blob";
  const fs::path leftover = dir_ / (".blob.kivtmp-" + std::to_string(dead_pid()) + "-3-0123456789abcdef");
  write_file_atomic(leftover, "half a download");
  struct timeval times[2] {};
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(::utimes(leftover.c_str(), times), 0);

  const fs::path a = fresh_temporary_path(target);
  const fs::path b = fresh_temporary_path(target);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir_);
  EXPECT_TRUE(a.filename().string().starts_with(".blob.kivtmp-" + std::to_string(::getpid()) + "-"));
  // A temporary of this process survives the next call.
  write_file_atomic(a, "in progress");
  (void)fresh_temporary_path(target);
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(FileTest, AppendAfterTornLineStartsOnAFreshLine) {
  struct Case {
    std::string before;  // the file's content when opened; "-" for no file
    std::string after;   // after appending "next" twice
  };
  const Case cases[] = {
      {"-", "next\nnext\n"},
      {"", "next\nnext\n"},
      {"a\n", "a\nnext\nnext\n"},
      {"a\n{\"seq\":", "a\n{\"seq\":\nnext\nnext\n"},
      {"{\"k\":\"\xe2\x82", "{\"k\":\"\xe2\x82\nnext\nnext\n"},  // cut inside a character
  };
  for (const Case& c : cases) {
    const fs::path journal = dir_ / "journal.jsonl";
    fs::remove(journal);
    if (c.before != "-") write_file_atomic(journal, c.before);
    {
      AppendFile file(journal);
      file.append_line("next");
      file.append_line("next");
    }
    EXPECT_EQ(read_file(journal), c.after) << c.before;
    const LinesRead read = read_lines(journal);
    EXPECT_EQ(read.partial_tail, "");
    EXPECT_EQ(read.lines.back(), "next");
  }
}

// A pipe takes at most its buffer per write, so 1 MiB through one is written in many parts while
// a reader drains it; a descriptor open only for reading gives the errno, not a silent success.
TEST_F(FileTest, WriteAllWritesEveryByteOrNamesTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes(1 << 20, 'x');
  std::string read_back;
  std::jthread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) read_back.append(chunk, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(fds[1], bytes), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read_back, bytes);

  const fs::path file = dir_ / "read-only";
  write_file_atomic(file, "x");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, "more"), EBADF);
  ::close(fd);
  EXPECT_EQ(write_all(fd, ""), 0);  // nothing to write is no write at all
}

TEST_F(FileTest, ReadFileErrorsNameThePath) {
  const fs::path missing = dir_ / "missing.txt";
  try {
    (void)read_file(missing);
    FAIL() << "expected FileError";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to read file '" + missing.string() + "': No such file or directory");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_THROW((void)read_file(dir_), FileError);  // a directory: EISDIR
}

// A path too long to open is quoted by its start and its length; the error keeps it whole.
TEST_F(FileTest, LongPathsAreQuotedByAnExcerpt) {
  const fs::path long_path = dir_ / std::string(3'000'000, 'n');
  const std::string shown = "'" + long_path.string().substr(0, 200) + "' (first 200 of " +
                            std::to_string(long_path.string().size()) + " bytes): File name too long";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { (void)read_file(long_path); }, "failed to read file " + shown},
      {[&] { write_file_atomic(long_path, "x"); }, "failed to replace file " + shown},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "expected FileError";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.path(), long_path);
    }
  }
}

TEST_F(FileTest, SplitCompleteLinesReportsCutTail) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string tail;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"a\n", {"a"}, ""},
      {"a\nb\n{\"k\":", {"a", "b"}, "{\"k\":"},
      {"\n\n", {"", ""}, ""},
      {"no newline", {}, "no newline"},
      {"crlf\r\nx", {"crlf\r"}, "x"},
  };
  for (const auto& c : cases) {
    const LinesRead got = split_complete_lines(c.text);
    EXPECT_EQ(got.lines, c.lines) << c.text;
    EXPECT_EQ(got.partial_tail, c.tail) << c.text;
  }
}

TEST_F(FileTest, JournalCutMidLineReadsBackAllCompleteLines) {
  const fs::path journal = dir_ / "events.jsonl";
  {
    AppendFile file(journal);
    for (int i = 0; i < 100; ++i) file.append_line("{\"seq\":" + std::to_string(i) + "}");
  }
  // A crash in the middle of a write leaves half a record at the end.
  fs::resize_file(journal, fs::file_size(journal) - 4);
  const LinesRead got = read_lines(journal);
  ASSERT_EQ(got.lines.size(), 99u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(got.lines[i], "{\"seq\":" + std::to_string(i) + "}");
  EXPECT_EQ(got.partial_tail, "{\"seq\":");
}

TEST_F(FileTest, AppendFileCreatesPrivateFileAndKeepsExistingMode) {
  const fs::path ledger = dir_ / "ledger.jsonl";
  {
    AppendFile file(ledger);
    file.append_line("one");
    file.sync();
    EXPECT_EQ(file.path(), ledger);
  }
  EXPECT_EQ(mode_of(ledger), 0600u);
  ASSERT_EQ(::chmod(ledger.c_str(), 0640), 0);
  {
    AppendFile file(ledger);  // appends, never truncates
    file.append_line("");
    file.append_line("three");
    EXPECT_THROW(file.append_line("two\nlines"), std::invalid_argument);
  }
  EXPECT_EQ(mode_of(ledger), 0640u);
  EXPECT_EQ(read_file(ledger), "one\n\nthree\n");
  EXPECT_THROW(AppendFile(dir_ / "missing" / "x.jsonl"), FileError);
}

// Line `index` of writer `writer`: a recognisable header and a body whose length varies from a few
// bytes to several pages, so that interleaved writes would show as malformed lines.
std::string make_line(int writer, int index) {
  const std::size_t body = static_cast<std::size_t>((index * 7919 + writer * 104729) % 9000);
  return "w" + std::to_string(writer) + ":" + std::to_string(index) + ":" +
         std::string(body, static_cast<char>('a' + writer)) + ":end";
}

// Checks that every line is whole and that each writer's lines appear in order.
void expect_whole_ordered_lines(const std::vector<std::string>& lines, int writers,
                                int per_writer) {
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * per_writer));
  std::map<int, int> next;
  for (const auto& line : lines) {
    const auto c1 = line.find(':');
    const auto c2 = line.find(':', c1 + 1);
    ASSERT_TRUE(line.size() > 1 && line[0] == 'w' && c1 != std::string::npos &&
                c2 != std::string::npos)
        << line.substr(0, 40);
    const int writer = std::stoi(line.substr(1, c1 - 1));
    const int index = std::stoi(line.substr(c1 + 1, c2 - c1 - 1));
    ASSERT_EQ(line, make_line(writer, index)) << "corrupt line of writer " << writer;
    ASSERT_EQ(index, next[writer]++) << "writer " << writer << " out of order";
  }
}

TEST_F(FileTest, AppendFromManyThreadsNeverInterleaves) {
  const fs::path journal = dir_ / "threads.jsonl";
  AppendFile file(journal);
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) file.append_line(make_line(t, i));
    });
  }
  for (auto& th : threads) th.join();
  const LinesRead got = read_lines(journal);
  EXPECT_EQ(got.partial_tail, "");
  expect_whole_ordered_lines(got.lines, kThreads, kLines);
}

TEST_F(FileTest, AppendFromManyProcessesNeverInterleaves) {
  const fs::path journal = dir_ / "processes.jsonl";
  constexpr int kProcesses = 4;
  constexpr int kLines = 500;
  std::vector<pid_t> children;
  for (int w = 0; w < kProcesses; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        AppendFile file(journal);
        for (int i = 0; i < kLines; ++i) file.append_line(make_line(w, i));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const LinesRead got = read_lines(journal);
  EXPECT_EQ(got.partial_tail, "");
  expect_whole_ordered_lines(got.lines, kProcesses, kLines);
}

}  // namespace
}  // namespace kiv::base

namespace kiv::base {
namespace file_test {

TEST(FileLockTest, ExcludesOtherHoldersUntilReleased) {
  testing::TempDir dir;
  const auto path = dir.path() / "store.lock";
  auto first = FileLock::acquire(path);
  EXPECT_TRUE(first.held());
  // A second holder in the same process opens the file anew and is excluded too.
  EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  try {
    (void)FileLock::acquire(path, std::chrono::milliseconds(30));
    FAIL() << "acquired a held lock";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ETIMEDOUT);
    EXPECT_NE(std::string(e.what()).find("timed out waiting for lock on file"), std::string::npos);
  }
  // Another process is excluded as well.
  const pid_t child = ::fork();
  if (child == 0) _exit(FileLock::try_acquire(path).has_value() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A waiter gets the lock as soon as the holder lets go.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first.release();
  });
  auto second = FileLock::acquire(path, std::chrono::seconds(10));
  releaser.join();
  EXPECT_TRUE(second.held());
  EXPECT_FALSE(first.held());
  first.release();  // idempotent

  FileLock moved = std::move(second);
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST(FileLockTest, UnopenableLockFileThrows) {
  testing::TempDir dir;
  EXPECT_THROW((void)FileLock::acquire(dir.path() / "missing" / "x.lock"), FileError);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Under umask 000 nothing but the modes given here protects the files.
class OpenUmask : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);
    env_.set("HOME", (dir_.path() / "home").string());
    env_.unset("USERPROFILE");
  }
  void TearDown() override { ::umask(old_umask_); }
  fs::path at(const std::string& relative) const { return dir_.path() / relative; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  mode_t old_umask_ = 022;
};

TEST_F(OpenUmask, LockFilesAreOwnerOnlyNewOrOld) {
  for (auto take : {+[](const fs::path& p) { return FileLock::acquire(p).held(); },
                    +[](const fs::path& p) { return FileLock::try_acquire(p).has_value(); }}) {
    const fs::path fresh = at("fresh.lock");
    const fs::path old = at("old.lock");
    fs::remove(fresh);
    { std::ofstream(old) << "kept"; }
    ASSERT_EQ(::chmod(old.c_str(), 0666), 0);
    EXPECT_TRUE(take(fresh));
    EXPECT_TRUE(take(old));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(old), 0600u);
    EXPECT_EQ(testing::slurp(old), "kept");
  }
}

// What may be found under a lock file's name instead of a lock file of the user's own: the lock is
// refused with its reason, or taken, and in every case nothing the name leads to is created or
// has its mode changed.
TEST(FileLockTest, TakesOnlyARegularFileAndChangesNothingElse) {
  testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  const fs::path target = outside / "notes.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* refused;  // the reason, or nullptr when the lock is taken
    int error_number;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }, "it is a symbolic link", ELOOP},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(outside / "made.lock", p); },
       "it is a symbolic link", ELOOP},
      {"link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
       "it is a symbolic link", ELOOP},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file", EINVAL},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory", EISDIR},
      // Another name of a file of the user's: locked, but left as it is.
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(target, p); }, nullptr, 0},
  };
  for (const Case& c : cases) {
    for (const bool wait : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (wait ? " (acquire)" : " (try_acquire)"));
      { std::ofstream(target) << "kept"; }
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
      const fs::path lock = dir.path() / "planted.lock";
      c.plant(lock);
      try {
        const bool held = wait ? FileLock::acquire(lock).held() : FileLock::try_acquire(lock).has_value();
        EXPECT_EQ(c.refused, nullptr) << "took the lock";
        EXPECT_TRUE(held);
      } catch (const FileError& e) {
        ASSERT_NE(c.refused, nullptr) << e.what();
        EXPECT_EQ(e.reason(), c.refused);
        EXPECT_EQ(e.error_number(), c.error_number);
        EXPECT_THAT(e.what(), HasSubstr("failed to open lock file"));
        EXPECT_THAT(e.what(), HasSubstr("planted.lock"));
      }
      EXPECT_EQ(mode_of(target), 0644u);
      EXPECT_EQ(mode_of(outside), 0755u);
      EXPECT_EQ(testing::slurp(target), "kept");
      EXPECT_FALSE(fs::exists(outside / "made.lock"));
      fs::remove_all(lock);
    }
  }
}

// Each case: directories made before (with their modes), the directory asked for, and the mode
// every directory on the way has afterwards. ~/.kiv is home/.kiv under the scratch directory.
TEST_F(OpenUmask, PrivateDirectoriesAreMadeOwnerOnlyAndTheModulesOwnAreClosedToOthers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> before;
    std::string asked;
    std::vector<std::pair<std::string, mode_t>> after;
  };
  const std::vector<Case> cases = {
      {"all new under ~/.kiv", {}, "home/.kiv/registry/x",
       {{"home", 0700}, {"home/.kiv", 0700}, {"home/.kiv/registry", 0700}, {"home/.kiv/registry/x", 0700}}},
      {"the module's own lose write for others, home is the user's",
       {{"home", 0777}, {"home/.kiv", 0777}, {"home/.kiv/logs", 0775}},
       "home/.kiv/logs/",
       {{"home", 0777}, {"home/.kiv", 0755}, {"home/.kiv/logs", 0755}}},
      {"~/.kiv alone", {{"home", 0755}, {"home/.kiv", 0773}}, "home/.kiv", {{"home", 0755}, {"home/.kiv", 0751}}},
      {"a folder of a setting keeps its mode", {{"custom", 0777}}, "custom/store",
       {{"custom", 0777}, {"custom/store", 0700}}},
      {"out of ~/.kiv by a dot-dot", {{"home", 0755}, {"home/.kiv", 0700}, {"home/other", 0777}},
       "home/.kiv/../other/store", {{"home/other", 0777}, {"home/other/store", 0700}}},
      {"a sticky bit stays", {{"home", 0700}, {"home/.kiv", 01777}}, "home/.kiv/tasks",
       {{"home/.kiv", 01755}, {"home/.kiv/tasks", 0700}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("home"));
    fs::remove_all(at("custom"));
    for (const auto& [relative, mode] : c.before) {
      fs::create_directories(at(relative));
      ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
    }
    std::error_code error;
    create_private_directories(at(c.asked), error);
    EXPECT_FALSE(error) << error.message();
    for (const auto& [relative, mode] : c.after) EXPECT_EQ(mode_of(at(relative)), mode) << relative;
  }
}

TEST_F(OpenUmask, PrivateDirectoriesFailLikeCreateDirectories) {
  { std::ofstream(at("file")) << "x"; }
  std::error_code error;
  create_private_directories(at("file/below"), error);
  EXPECT_EQ(error, std::errc::not_a_directory);
  create_private_directories(at("file"), error);
  EXPECT_EQ(error, std::errc::not_a_directory);
  create_private_directories(fs::path(), error);
  EXPECT_EQ(error, std::errc::invalid_argument);
  try {
    create_private_directories(at("file/below"));
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    EXPECT_EQ(e.path1(), at("file/below"));
  }
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
  create_private_directories(at("locked/out"), error);
  ::chmod(dir_.path().c_str(), 0700);
  if (::geteuid() != 0) {  // root passes any mode
    EXPECT_EQ(error, std::errc::permission_denied);
  }
}

}  // namespace
}  // namespace kiv::base
