/*
 * Exercises the auth state lock between processes, between threads of one process, and against odd
 * things found at the lock file's path. A fixture points HOME at a temporary directory, so the
 * lock path is derived from there and the developer's own file is not touched. Contention comes
 * from a forked child that reports over one pipe and waits on another, which lets a test decide
 * when the lock is let go. The wait limit is passed through an environment variable, and a child
 * sees the value set at the time it was forked.
 */
#include "kiv/auth/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::auth {
namespace lock_test {

namespace fs = std::filesystem;

// The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
// sticky, so a result can be compared with 0600 directly.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class AuthLockTest : public ::testing::Test {
 protected:
  AuthLockTest() : env_{"USERPROFILE", "KIV_AUTH_LOCK_WAIT_MS"} { env_.set("HOME", home_.path().string()); }

  fs::path lock_file() const { return home_.path() / ".kiv" / "zembrix-auth-state.lock"; }

  // Declared before `env_`, so the directory exists when the constructor puts its path in HOME and
  // is destroyed after `env_`.
  kiv::testing::TempDir home_;
  kiv::testing::ScopedEnv env_;
};

// A child process that takes the lock through the same call, says so on a pipe, and keeps it until
// the parent writes to another pipe (or goes away).
class LockHoldingChild {
 public:
  LockHoldingChild() {
    // Both pipes must exist before the fork, since that is how the two processes come to share
    // them. Each side then closes the ends it does not use.
    if (::pipe(held_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held_[0]);
      ::close(release_[1]);
      // The child takes its lock with the environment copied at the fork. A test that wants a
      // short wait must set the variable before it constructs this object.
      auto lock = acquire_auth_state_lock();
      const char state = lock ? 'H' : 'F';
      (void)!::write(held_[1], &state, 1);
      // Blocks until a byte or end of file arrives. End of file comes once every write end is
      // closed, which is why the child closed its own copy of `release_[1]` first; otherwise it
      // would wait on itself forever.
      char byte = 0;
      (void)!::read(release_[0], &byte, 1);
      ::_exit(lock ? 0 : 1);
    }
    ::close(held_[1]);
    ::close(release_[0]);
  }
  ~LockHoldingChild() {
    // `finish` resets `pid_`, so a test that already called it does not close the pipes or wait
    // for the child a second time here.
    if (pid_ > 0) finish();
  }

  // True once the child holds the lock.
  bool wait_until_held() {
    char state = 0;
    // If the child dies before reporting, the read meets end of file and returns 0, so the result
    // is false instead of a hang.
    return ::read(held_[0], &state, 1) == 1 && state == 'H';
  }
  // Lets the child release the lock and exit; its exit status.
  int finish() {
    ::close(release_[1]);
    ::close(held_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal has no exit status and gives -1, which differs from 0 (held the
    // lock) and 1 (did not get it).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(AuthLockTest, AnotherProcessHoldingTheLockMakesUsWaitThenTimeOut) {
  // The child inherits this limit too, but nobody else holds the lock when it asks.
  env_.set("KIV_AUTH_LOCK_WAIT_MS", "150");
  LockHoldingChild child;
  ASSERT_TRUE(child.wait_until_held());

  auto refused = acquire_auth_state_lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AuthStateError::timeout("timed out acquiring auth lock after 150ms"));
  EXPECT_EQ(refused.error().text(), "timed out acquiring auth lock after 150ms");

  // A waiter gets the lock once the holder lets go.
  env_.set("KIV_AUTH_LOCK_WAIT_MS", "20000");
  // The waiter runs on its own thread so that this one can stay free to release the child.
  auto waiter = std::async(std::launch::async, [] { return acquire_auth_state_lock(); });
  // After 100 ms of a 20 s limit the waiter must still be blocked, which shows that it waits
  // rather than failing at once.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(child.finish(), 0);
  auto taken = waiter.get();
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(taken.value().held());
  EXPECT_EQ(taken.value().path(), lock_file());
}

TEST_F(AuthLockTest, ExcludesTheChildWhileWeHoldIt) {
  auto ours = acquire_auth_state_lock();
  ASSERT_TRUE(ours);
  // Set before the child is forked, so the child gives up after 100 ms instead of using the
  // default wait.
  env_.set("KIV_AUTH_LOCK_WAIT_MS", "100");
  LockHoldingChild child;
  EXPECT_FALSE(child.wait_until_held());
  // Status 1 is the child's own report that it got no lock; a crash would give -1.
  EXPECT_EQ(child.finish(), 1);
}

TEST_F(AuthLockTest, TwoThreadsExcludeEachOther) {
  auto first = acquire_auth_state_lock();
  ASSERT_TRUE(first);
  env_.set("KIV_AUTH_LOCK_WAIT_MS", "100");
  // `get` waits for the thread, so the attempt is over, timeout included, before the checks. The
  // lock has to exclude callers within one process as well as between processes.
  auto second = std::async(std::launch::async, [] { return acquire_auth_state_lock(); }).get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, AuthStateError::Kind::timeout);

  first.value().release();
  first.value().release();  // idempotent
  EXPECT_FALSE(first.value().held());
  auto third = std::async(std::launch::async, [] { return acquire_auth_state_lock(); }).get();
  EXPECT_TRUE(third);
}

TEST_F(AuthLockTest, LockFileIsOwnerOnly) {
  // Created anew, whatever the umask lets through.
  const mode_t old_mask = ::umask(0);
  {
    // With the umask at 0, the bits seen afterwards are those the lock code asked for, not ones
    // the umask trimmed.
    auto lock = acquire_auth_state_lock();
    ASSERT_TRUE(lock);
  }
  ::umask(old_mask);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
  // An existing file with wider bits keeps its content and is narrowed.
  ASSERT_EQ(::chmod(lock_file().c_str(), 0644), 0);
  {
    // Writes four bytes. The size check at the end would give 0 if taking the lock truncated the
    // file.
    std::ofstream(lock_file()) << "kept";
  }
  auto lock = acquire_auth_state_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
  EXPECT_EQ(fs::file_size(lock_file()), 4u);
}

// Something planted under the lock file's name is refused, and what a link names is neither
// created nor changed.
TEST_F(AuthLockTest, OnlyARegularFileIsTakenAsTheLockFile) {
  // No lock has been taken yet, so the directory has to be made by hand before anything can be
  // planted in it.
  fs::create_directories(lock_file().parent_path());
  const fs::path target = home_.path() / "notes.txt";
  std::ofstream(target) << "kept";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const fs::path dangling = home_.path() / "made.lock";
  // The two links, one to an existing file and one to a name with no file, are refused at the
  // open. The FIFO gets past the open and is refused for its type, hence the different message
  // prefix.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { fs::create_symlink(target, lock_file()); }, "open auth lock: Too many levels of symbolic links"},
      {[&] { fs::create_symlink(dangling, lock_file()); }, "open auth lock: Too many levels of symbolic links"},
      {[&] { ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0); }, "lock auth state: not a regular file"},
  };
  for (const auto& [plant, message] : cases) {
    SCOPED_TRACE(message);
    plant();
    auto lock = acquire_auth_state_lock();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), AuthStateError::storage(message));
    EXPECT_EQ(mode_of(target), 0644u);
    // Following the dangling link with a creating open would have made this file.
    EXPECT_FALSE(fs::exists(dangling));
    // Removes the link itself and not its target, which frees the name for the next case.
    fs::remove(lock_file());
  }
}

TEST_F(AuthLockTest, BaseDirectoryOrder) {
  kiv::testing::TempDir profile;
  env_.unset("HOME");
  env_.set("USERPROFILE", profile.path().string());
  EXPECT_EQ(auth_state_lock_path(), profile.path() / ".kiv" / "zembrix-auth-state.lock");

  // Neither: the working directory, where `.kiv` is created.
  env_.unset("USERPROFILE");
  kiv::testing::TempDir work;
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is restored right after the call,
  // before an assertion could leave the test early.
  fs::current_path(work.path());
  auto lock = acquire_auth_state_lock();
  fs::current_path(before);
  ASSERT_TRUE(lock) << lock.error().text();
  // The path is kept relative. After the directory is restored it no longer leads to the file, so
  // the next check goes through `work` instead.
  EXPECT_EQ(lock.value().path(), fs::path(".") / ".kiv" / "zembrix-auth-state.lock");
  EXPECT_TRUE(fs::is_regular_file(work.path() / ".kiv" / "zembrix-auth-state.lock"));
}

TEST_F(AuthLockTest, UnusableLockDirectoryIsAStorageError) {
  // HOME is a regular file, so `.kiv` cannot be made under it.
  const fs::path file = home_.path() / "plain";
  std::ofstream(file) << "x";
  env_.set("HOME", file.string());
  auto lock = acquire_auth_state_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, AuthStateError::Kind::storage);
  // Only the prefix is compared, since the rest is the system's own wording.
  EXPECT_TRUE(lock.error().message.starts_with("create auth lock directory: ")) << lock.error().message;
}

TEST_F(AuthLockTest, WaitSetting) {
  // A positive whole number is taken as milliseconds. Zero, negative, fractional and empty text
  // fall back to 30000 rather than meaning no wait.
  const std::pair<const char*, long> cases[] = {{"250", 250}, {"0", 30000}, {"-5", 30000}, {"1.5", 30000}, {"", 30000}};
  for (const auto& [text, ms] : cases) {
    SCOPED_TRACE(text);
    env_.set("KIV_AUTH_LOCK_WAIT_MS", text);
    EXPECT_EQ(auth_lock_wait().count(), ms);
  }
}

}  // namespace
}  // namespace kiv::auth
