// The names of the library's threads, and whether a thread of the program is left.
#include "kiv/base/thread_name.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/testing/process.hpp"

namespace kiv::base {
namespace thread_name_test {

using namespace std::chrono_literals;

std::string own_name() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadName, IsTheLibrarysPrefixAndWhatTheThreadDoesCutWhereTheKernelCuts) {
  std::string short_name, long_name;
  std::thread([&] {
    name_this_thread("runtime");
    short_name = own_name();
    name_this_thread("a-name-longer-than-fifteen");
    long_name = own_name();
  }).join();
  EXPECT_EQ(short_name, "kiv-runtime");
  EXPECT_EQ(long_name, "kiv-a-name-long");
}

// In a child of fork(): `program` runs there, and the child's status is what it exits with.
template <typename Program>
int in_child(Program program) {
  const pid_t pid = fork();
  if (pid == 0) _exit(program());
  int status = 0;
  if (!kiv::testing::ended_within(pid, 30s, status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(ProgramThreadsAlive, CountsThreadsNotNamedByTheLibraryAndNotAFirstThreadThatHasReturned) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops a forked copy of a process with threads as soon as the copy starts one";
#endif
  // The test's own thread is the program's.
  EXPECT_TRUE(program_threads_alive());
  // A process whose one thread is the library's has none of the program's; a thread it starts has
  // its name, until it names itself otherwise.
  EXPECT_EQ(in_child([] {
              name_this_thread("only");
              if (program_threads_alive()) return 1;
              bool alive_beside = true;
              std::thread([&] { alive_beside = program_threads_alive(); }).join();
              if (alive_beside) return 2;
              bool alive_renamed = false;
              std::thread([&] {
                pthread_setname_np(pthread_self(), "program's");
                alive_renamed = program_threads_alive();
              }).join();
              return alive_renamed && !program_threads_alive() ? 0 : 3;
            }),
            0);
  // A first thread that has returned is listed until the process ends; it counts as ended: the
  // library's thread left sees no thread of the program and ends the process itself.
  EXPECT_EQ(in_child([] {
              pthread_setname_np(pthread_self(), "program");
              std::thread([] {
                name_this_thread("watch");
                const auto end = std::chrono::steady_clock::now() + 20s;
                while (program_threads_alive()) {
                  if (std::chrono::steady_clock::now() > end) _exit(4);
                  std::this_thread::sleep_for(1ms);
                }
                _exit(0);
              }).detach();
              // The first thread ends, and only it (no unwinding of the test's frames).
              syscall(SYS_exit, 0);
              return 5;
            }),
            0);
}

}  // namespace thread_name_test
}  // namespace kiv::base
