// The directories a browser session makes for itself, over the browser stand-in: the browser's
// own short temporary directory whatever the user's TMPDIR, and what sessions of processes that
// ended left behind, removed at the next launch while live sessions' directories stay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chromium/session_dirs.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "stand_in_session.hpp"

namespace kiv::browser {
namespace session_dirs_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest path a Unix socket may have, and what Chromium adds under its TMPDIR for its own
// ("/org.chromium.Chromium.XXXXXX/SingletonSocket").
constexpr std::size_t kSocketPathMax = 107;
constexpr std::size_t kChromiumSocketPart = 45;

TEST_F(StandInSessionTest, TheBrowserGetsAShortTemporaryDirectoryOfItsOwnWhateverTheUsersTmpdir) {
  struct Case {
    std::size_t tmpdir_length;  // 0: the test's own, short
    bool under_tmpdir;          // else under /tmp
  };
  for (const Case& c : {Case{0, true}, Case{80, false}, Case{200, false}}) {
    SCOPED_TRACE(c.tmpdir_length);
    const fs::path tmpdir = c.tmpdir_length == 0 ? tmp_.path() : kiv::testing::make_long_dir(tmp_.path(), c.tmpdir_length);
    kiv::testing::ScopedEnv env;
    env.set("TMPDIR", tmpdir.string());
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error().text();
    auto session = launched.value();
    const fs::path profile = *session->owned_profile_dir();
    EXPECT_EQ(profile.parent_path(), tmpdir);  // the profile stays in the user's TMPDIR

    const auto given = kiv::testing::environment_value(*session->browser_pid(), "TMPDIR");
    ASSERT_TRUE(given);
    const fs::path browser_tmp = *given;
    EXPECT_TRUE(browser_tmp.filename().string().starts_with("kiv-browser-tmp-")) << browser_tmp;
    EXPECT_EQ(browser_tmp.parent_path(), c.under_tmpdir ? tmpdir : fs::path("/tmp"));
    EXPECT_LE(browser_tmp.string().size() + kChromiumSocketPart, kSocketPathMax);
    EXPECT_EQ(fs::status(browser_tmp).permissions() & fs::perms::all, fs::perms::owner_all);

    kiv::testing::run(session->close_browser());
    EXPECT_FALSE(fs::exists(browser_tmp));
    session.reset();
    launched = BrowserError{};
    EXPECT_FALSE(fs::exists(profile));
  }
}

// A forked copy of this test that made a session directory and keeps it while it lives.
struct OtherProcess {
  kiv::testing::ForkedParent process;
  fs::path dir;

  OtherProcess(const fs::path& base, std::string_view prefix) {
    const fs::path out = base / ("made-by-" + std::to_string(::getpid()) + "-" + std::string(prefix));
    process = kiv::testing::fork_parent_of([&] {
      auto made = SessionDir::make(base, prefix, "make");
      if (!made) return pid_t{0};
      auto* kept = new SessionDir(std::move(made).value());  // held until the process ends
      std::ofstream(out) << kept->path()->string();
      return ::getpid();
    });
    dir = kiv::testing::slurp(out);
    fs::remove(out);
  }
  void kill() {
    if (process.parent <= 0) return;
    ::kill(process.parent, SIGKILL);
    ::waitpid(process.parent, nullptr, 0);
    process.parent = -1;
  }
  ~OtherProcess() { kill(); }
};

TEST_F(StandInSessionTest, ALaunchRemovesWhatSessionsOfEndedProcessesLeftAndNothingElse) {
  if (!kiv::testing::kForkedParentsWork) GTEST_SKIP() << "a forked copy of this process cannot start threads here";
  // Killed outright, or ended while their browsers were starting: nothing removed their
  // directories.
  const std::vector<std::pair<fs::path, std::string_view>> dead_places = {
      {tmp_.path(), kProfilePrefix}, {tmp_.path(), kBrowserTempPrefix}, {"/tmp", kBrowserTempPrefix}};
  std::vector<fs::path> dead;
  for (const auto& [base, prefix] : dead_places) {
    OtherProcess ended(base, prefix);
    ASSERT_TRUE(fs::is_directory(ended.dir)) << base << " " << prefix;
    ended.kill();
    dead.push_back(ended.dir);
  }
  // Another process's live session, and one of this process.
  OtherProcess alive(tmp_.path(), kProfilePrefix);
  ASSERT_TRUE(fs::is_directory(alive.dir));
  auto first = launch();
  ASSERT_TRUE(first) << first.error().text();
  const fs::path own = *first.value()->owned_profile_dir();
  // A directory whose session is still making it, and a link to what an ended session left.
  const fs::path making = tmp_.path() / "kiv-browser-profile-making";
  fs::create_directory(making);
  tmp_.write("kiv-browser-profile-making/kiv-session.lock", "");
  // Directories without the mark over a minute old: one with nothing but its lock file (its
  // process ended between making and marking it) and one holding more than that.
  // An empty one is what a removal cut short after its lock file leaves.
  const fs::path unmarked = tmp_.path() / "kiv-browser-profile-unmark";
  const fs::path emptied = tmp_.path() / "kiv-browser-profile-empty0";
  const fs::path unmarked_full = tmp_.path() / "kiv-browser-profile-filled";
  for (const fs::path& dir : {unmarked, emptied, unmarked_full}) fs::create_directory(dir);
  tmp_.write("kiv-browser-profile-unmark/kiv-session.lock", "");
  tmp_.write("kiv-browser-profile-filled/Local State", "{}");
  for (const fs::path& dir : {unmarked, emptied, unmarked_full}) {
    fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  const fs::path link = tmp_.path() / "kiv-browser-profile-linked";
  OtherProcess elsewhere(files_.path(), kProfilePrefix);
  elsewhere.kill();
  fs::create_directory_symlink(elsewhere.dir, link);

  auto second = launch();
  ASSERT_TRUE(second) << second.error().text();
  for (const fs::path& dir : dead) EXPECT_FALSE(fs::exists(dir)) << dir;
  EXPECT_FALSE(fs::exists(unmarked));
  EXPECT_FALSE(fs::exists(emptied));
  for (const fs::path& dir : {alive.dir, own, making, unmarked_full, elsewhere.dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  // Once its process has ended, the other session's profile goes too; this process's stays.
  alive.kill();
  auto third = launch();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(fs::exists(alive.dir));
  EXPECT_TRUE(fs::is_directory(own));
}

// The entries directly in `dir` (none when it is gone).
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A child process that makes a session directory, fills it as a browser fills a profile (folders
// of small files), removes it when told and is killed by the test while it does. The test lets
// the removal run in short steps, the child stopped in between, so that it sees the removal
// half-way whatever else the machine runs.
class RemovingChild {
 public:
  static constexpr int kFolders = 40;
  static constexpr int kFilesPerFolder = 50;

  explicit RemovingChild(const fs::path& base) {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto made = SessionDir::make(base, kProfilePrefix, "make");
      if (!made) _exit(1);
      SessionDir dir = std::move(made).value();
      for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = *dir.path() / ("Cache_" + std::to_string(f));
        fs::create_directory(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("f_" + std::to_string(i))) << "data";
      }
      const std::string line = dir.path()->string() + "\n";
      if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) _exit(1);
      dir.remove();
      _exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    // Bounded: a child forked from this many-threaded process can hang before it is ready (a lock
    // another thread held at the fork); it is then killed, with no directory, and tried again.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (char c = 0; c != '\n';) {
      struct pollfd ready_fd {ready[0], POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ready_fd, 1, static_cast<int>(left.count())) <= 0 ||
          ::read(ready[0], &c, 1) != 1) {
        line.clear();
        break;
      }
      if (c != '\n') line.push_back(c);
    }
    ::close(ready[0]);
    dir_ = line;
  }
  ~RemovingChild() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const fs::path& dir() const { return dir_; }

  // Starts the removal and kills the child once no more than `left` of the folders remain; true
  // when the child was killed while some still did. The child runs a millisecond at a time and is
  // looked at while stopped.
  bool kill_while_removing(std::size_t left) {
    const char byte = 1;
    if (::write(go_, &byte, 1) != 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The lock file and the mark are two entries more.
    while (entries_in(dir_) > left + 2 && std::chrono::steady_clock::now() < deadline) {
      ::kill(pid_, SIGCONT);
      std::this_thread::sleep_for(1ms);
      ::kill(pid_, SIGSTOP);
      int status = 0;
      if (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
        pid_ = -1;  // it ended (its removal done) before it was stopped
        return false;
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return entries_in(dir_) > 2;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  fs::path dir_;
};

TEST_F(StandInSessionTest, ALaunchFinishesARemovalThatWasCutShort) {
  // Killed with about a quarter of their folders left, wherever in the directory's order the
  // lock file and the mark come.
  std::vector<fs::path> cut_short;
  for (int attempt = 0; attempt < 10 && cut_short.size() < 3; ++attempt) {
    RemovingChild child(tmp_.path());
    if (child.dir().empty()) continue;  // never got ready
    ASSERT_TRUE(fs::is_directory(child.dir())) << child.dir();
    ASSERT_EQ(entries_in(child.dir()), RemovingChild::kFolders + 2u);
    // (A child that finished before it was killed shows nothing, and is tried again.)
    if (child.kill_while_removing(RemovingChild::kFolders / 4)) cut_short.push_back(child.dir());
  }
  ASSERT_EQ(cut_short.size(), 3u) << "no removal was cut short";
  auto session = launch();
  ASSERT_TRUE(session) << session.error().text();
  for (const fs::path& dir : cut_short) EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(StandInSessionTest, ALaunchNeitherFollowsNorChangesALinkPlantedAsALockFile) {
  // Outside the temporary directory: a file of the user's and a name nothing has.
  const fs::path target = files_.path() / "notes.txt";
  const fs::path nothing = files_.path() / "created.lock";
  std::ofstream(target) << "kept";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // Marked, and old with nothing but its lock file: both would be an ended session's.
  const fs::path marked = tmp_.path() / "kiv-browser-profile-linked";
  const fs::path unmarked = tmp_.path() / "kiv-browser-tmp-linked";
  for (const fs::path& dir : {marked, unmarked}) fs::create_directory(dir);
  tmp_.write("kiv-browser-profile-linked/kiv-session", "");
  fs::create_symlink(target, marked / "kiv-session.lock");
  fs::create_symlink(nothing, unmarked / "kiv-session.lock");
  fs::last_write_time(unmarked, fs::file_time_type::clock::now() - std::chrono::minutes(2));

  auto session = launch();
  ASSERT_TRUE(session) << session.error().text();
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(kiv::testing::slurp(target), "kept");
  EXPECT_FALSE(fs::exists(nothing));
  for (const fs::path& dir : {marked, unmarked}) {
    EXPECT_TRUE(fs::is_symlink(dir / "kiv-session.lock")) << dir;
  }
}

}  // namespace
}  // namespace kiv::browser
