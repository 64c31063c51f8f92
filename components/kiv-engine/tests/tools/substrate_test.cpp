/*
 * Runs the local substrate against the real system: shell commands, signals, and files in a
 * temporary directory. Its calls are started through `run`, which hands back an outcome that is
 * true on success and otherwise carries an error text, so a test checks the outcome before it
 * reads the value. Many error texts are compared word for word, operating-system wording and
 * number included. Some tests change state of the whole process, such as the working directory,
 * the file-size limit or a signal action, so they cannot share a process with tests running at the
 * same time.
 */
#include "kiv/engine/tools/substrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <csignal>
#include <limits>
#include <optional>

#include "file_tools_test_support.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace substrate_test {

using kiv::testing::eventually;
using kiv::testing::process_gone;
using kiv::testing::run;
using kiv::testing::TempDir;
using file_testing::WorkingDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so files and pid files of one test never meet
// those of another.
class LocalSubstrateTest : public ::testing::Test {
 protected:
  LocalSubstrate local;
  TempDir dir;

  Outcome<RunOutput> command(const std::string& text, std::optional<double> timeout) {
    return run(local.run_command(text, timeout));
  }
  // The pid a command wrote to `rel` as one line, once the line is whole; 0 when none came.
  pid_t read_pid(const std::string& rel) {
    // The lambda assigns on every poll, so the reading that ended the wait is still here
    // afterwards. Callers must check for a value above 0 before using it: to `kill`, pid 0 means
    // the caller's own process group.
    std::optional<pid_t> pid;
    EXPECT_TRUE(eventually([&] { return (pid = kiv::testing::pid_in(dir.at(rel))).has_value(); }));
    return pid.value_or(0);
  }
};

TEST_F(LocalSubstrateTest, IdentifiesItselfAsLocal) {
  EXPECT_EQ(local.name(), "local");
  EXPECT_TRUE(local.is_local());
  EXPECT_EQ(make_local_substrate()->name(), "local");
}

TEST_F(LocalSubstrateTest, CommandResultsCarryOutputAndExitCode) {
  auto quiet = command("exit 3", std::nullopt);
  ASSERT_TRUE(quiet) << quiet.error();
  // A non-zero exit is still a successful outcome; the code is data for the caller, not an error.
  EXPECT_EQ(quiet.value(), (RunOutput{"", "", 3}));

  auto both = command("echo out; echo err >&2; exit 0", 5.0);
  ASSERT_TRUE(both);
  EXPECT_EQ(both.value(), (RunOutput{"out\n", "err\n", 0}));

  // The shell killing itself with signal 9.
  auto killed = command("kill -9 $$", std::nullopt);
  ASSERT_TRUE(killed);
  // A shell ended by a signal has no exit code of its own, so -1 stands in, and the outcome is
  // still a success.
  EXPECT_EQ(killed.value().exit_code, -1);

  // Bytes that are not UTF-8 come back as U+FFFD.
  auto bytes = command("printf 'a\\377b'", std::nullopt);
  ASSERT_TRUE(bytes);
  // The shell's printf turns octal 377 into the byte 0xFF. The expected literal is split before
  // "b" because b is a hexadecimal digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(bytes.value().stdout_text, "a\xEF\xBF\xBD" "b");
}

// The peak resident memory of this process so far, in KiB (VmHWM).
long peak_rss_kib() {
  // This figure is a high-water mark that does not fall when memory is freed, so the difference of
  // two readings shows only growth beyond the earlier peak.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long; `stol` skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(LocalSubstrateOutputCap, KeepsAtMostTheCapOfEachStreamAndSaysSo) {
  LocalSubstrate capped(LocalSubstrateSettings{.max_output_bytes = 4096});
  struct Case {
    std::size_t bytes;
    bool truncated;
  };
  // The sizes straddle the cap: 4096 bytes fill it exactly and count as whole, while 4097 lose one
  // byte and set the flag.
  for (const Case c : {Case{0, false}, Case{4095, false}, Case{4096, false}, Case{4097, true},
                       Case{100000, true}}) {
    const std::string n = std::to_string(c.bytes);
    // Each stream gets its own letter, so output landing in the wrong one would show. At 100000
    // bytes the output exceeds the usual 64 KiB pipe buffer of Linux: a reader that stopped at the
    // cap with the pipe still open would leave `tr` blocked, and `exit 4` would not be reached.
    auto out = run(capped.run_command("head -c " + n + " /dev/zero | tr '\\0' o; head -c " + n +
                                          " /dev/zero | tr '\\0' e >&2; exit 4",
                                      30.0));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out.value().stdout_text, std::string(std::min<std::size_t>(c.bytes, 4096), 'o')) << n;
    EXPECT_EQ(out.value().stderr_text, std::string(std::min<std::size_t>(c.bytes, 4096), 'e')) << n;
    EXPECT_EQ(out.value().stdout_truncated, c.truncated) << n;
    EXPECT_EQ(out.value().stderr_truncated, c.truncated) << n;
    EXPECT_EQ(out.value().exit_code, 4) << n;  // the whole output was drained: the command ran to its end
  }
  EXPECT_EQ(LocalSubstrate().settings().max_output_bytes, kDefaultMaxCommandOutputBytes);
}

TEST(LocalSubstrateOutputCap, AGigabyteFloodStaysWithinTheCap) {
  LocalSubstrate capped(LocalSubstrateSettings{.max_output_bytes = 1 << 20});
  // Taken before the command, so memory used by earlier tests does not count against this one.
  const long before = peak_rss_kib();
  auto out = run(capped.run_command("head -c 1073741824 /dev/zero; echo done >&2", 120.0));
  ASSERT_TRUE(out) << out.error();
  // Zero bytes are valid UTF-8, so decoding keeps the length and the text is exactly as long as
  // the cap.
  EXPECT_EQ(out.value().stdout_text.size(), std::size_t{1} << 20);
  EXPECT_TRUE(out.value().stdout_truncated);
  EXPECT_EQ(out.value().stderr_text, "done\n");
  EXPECT_FALSE(out.value().stderr_truncated);
  // Far below the gigabyte printed (the cap, its decoded copy, and the runner's read buffers).
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

TEST_F(LocalSubstrateTest, NonPositiveOrNanTimeoutsMeanNoLimit) {
  // Besides zero, negative and NaN, the list holds infinity and 1e300, a finite number too large
  // for a clock duration. The short sleep exposes a limit wrongly taken as already expired: the
  // command would be killed before it prints.
  for (const double timeout : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                               1e300}) {
    auto out = command("sleep 0.2; echo done", timeout);
    ASSERT_TRUE(out) << timeout << ": " << out.error();
    EXPECT_EQ(out.value().stdout_text, "done\n") << timeout;
  }
}

TEST_F(LocalSubstrateTest, RunWaitsForBackgroundProcessesHoldingThePipes) {
  // The shell exits right after "early", but the subshell has inherited its standard output. The
  // result is therefore complete only when the pipe closes, not when the shell ends.
  auto out = command("(sleep 0.3; echo late) & echo early", 10.0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value().stdout_text, "early\nlate\n");
}

// A command that outlives its limit is killed with its whole process group, and the shell is
// reaped, before the time-out is reported.
TEST_F(LocalSubstrateTest, TimedOutCommandIsKilledAndReaped) {
  const auto started = std::chrono::steady_clock::now();
  // A timed-out command returns no output, so the pids travel through files. `wait` keeps the
  // shell alive past the limit, and the background sleep shows whether the kill reaches the group
  // or just the shell.
  auto out = command("echo $$ > " + dir.at("sh.pid") + "; sleep 30 & echo $! > " +
                         dir.at("sleep.pid") + "; wait",
                     0.5);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "command timed out after 0.5s");
  EXPECT_EQ(out.code(), ErrorCode::timed_out);
  // Half of the 30 second sleep: long enough for a slow machine, short enough to prove that nobody
  // waited for the sleep to end.
  EXPECT_LT(elapsed, std::chrono::seconds(15));

  const pid_t shell = read_pid("sh.pid");
  const pid_t sleeper = read_pid("sleep.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // The shell was our child: it is reaped, not merely dead.
  EXPECT_NE(::kill(shell, 0), 0);
  // The sleep was the shell's child, not ours, so another process has to reap it, and its end is
  // polled for instead of expected at once.
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }));
}

// A caller that stops waiting (here: a time-out around the await) ends the command too.
TEST_F(LocalSubstrateTest, AbandonedCommandIsKilled) {
  const std::string pid_file = dir.at("sleep.pid");
  // The command gets no limit of its own, so only giving up the call can end it. This time-out is
  // thrown, unlike the substrate's own, which comes back as an error in the outcome.
  EXPECT_THROW(run(base::with_timeout(local.run_command("sleep 30 & echo $! > " + pid_file +
                                                            "; wait",
                                                        std::nullopt),
                                      std::chrono::milliseconds(300))),
               base::TimeoutError);
  const pid_t sleeper = read_pid("sleep.pid");
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }));
}

TEST(CommandTimedOutMessage, ShowsTheShortestDecimalWithoutExponent) {
  // Whole numbers show no ".0", 0.1 does not show its binary expansion, and values that would
  // normally print with an exponent are written out: 1e-7 takes seven decimal places, 1e21 is a 1
  // with 21 zeros.
  const std::pair<double, std::string> cases[] = {
      {30.0, "30"},      {2.5, "2.5"},           {0.5, "0.5"},
      {0.1, "0.1"},      {1e-7, "0.0000001"},    {1e21, "1000000000000000000000"},
      {123.25, "123.25"}};
  for (const auto& [secs, shown] : cases) {
    EXPECT_EQ(command_timed_out_message(secs), "command timed out after " + shown + "s");
  }
}

TEST_F(LocalSubstrateTest, ReadTextRefusesInvalidUtf8ButReadBytesTakesIt) {
  const std::string path = dir.write("bad.txt", "ok\xFF\xFE");
  // Reading text is strict where command output is lossy: the bytes 0xFF and 0xFE, which cannot
  // occur in UTF-8, give an error and no replacement characters.
  auto text = run(local.read_text(path));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "failed to read file '" + path + "': stream did not contain valid UTF-8");
  auto bytes = run(local.read_bytes(path, std::nullopt, std::nullopt));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes.value(), "ok\xFF\xFE");

  auto missing = run(local.read_text(dir.at("missing.txt")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to read file '" + dir.at("missing.txt") +
                                 "': No such file or directory (os error 2)");

  // The explicit length keeps the NUL inside the string. As a C string the path would end there
  // and name the file "a", so it has to be refused.
  auto nul = run(local.read_text(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error(), HasSubstr("file name contained an unexpected NUL byte"));
}

TEST_F(LocalSubstrateTest, ReadBytesWindows) {
  const std::string path = dir.write("f.bin", "0123456789");
  struct Case {
    // The limit counts bytes from the offset and is not an end position: offset 2 with limit 3
    // gives "234".
    std::optional<std::uint64_t> offset, limit;
    std::string expected;
  };
  // In the last case a plain 64-bit sum, 4 plus the maximum, would wrap to 3, an end before the
  // start.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0123456789"},
      {2, 3, "234"},
      {10, std::nullopt, ""},  // offset at the end
      {50, 2, ""},             // past the end
      {0, 0, ""},              // limit 0
      {4, std::numeric_limits<std::uint64_t>::max(), "456789"},  // saturating sum
  };
  for (const auto& c : cases) {
    auto bytes = run(local.read_bytes(path, c.offset, c.limit));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes.value(), c.expected);
  }
}

TEST_F(LocalSubstrateTest, ExistsLooksAtThePathItself) {
  EXPECT_EQ(run(local.exists(dir.at("nothing"))).value(), false);
  const std::string link = dir.at("dangling");
  // The link's target does not exist, so a check that followed the link would answer false.
  ASSERT_EQ(::symlink(dir.at("no-target").c_str(), link.c_str()), 0);
  EXPECT_EQ(run(local.exists(link)).value(), true);

  dir.write("plain", "x");
  // A missing entry is a plain false, but a path that runs through a regular file is an error: the
  // question could not be answered.
  auto under_file = run(local.exists(dir.at("plain/child")));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(),
            "failed to inspect '" + dir.at("plain/child") + "': Not a directory (os error 20)");
}

TEST_F(LocalSubstrateTest, WriteCreatesMissingDirectoriesOfRelativePaths) {
  WorkingDir cwd(dir.path());
  auto written = run(local.write_text("a/b/c/file.txt", "hello"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(dir.read("a/b/c/file.txt"), "hello");

  dir.write("blocker", "x");
  auto blocked = run(local.write_text("blocker/sub/f.txt", "y"));
  ASSERT_FALSE(blocked);
  // The path was given relative, yet the message names the absolute directory.
  EXPECT_THAT(blocked.error(),
              StartsWith("failed to create parent dir '" + dir.at("blocker/sub") + "': "));

  // The parent exists, so this gets past directory creation and fails in the write step, which has
  // its own message prefix.
  auto into_dir = run(local.write_text(dir.at("a/b"), "z"));
  ASSERT_FALSE(into_dir);
  EXPECT_THAT(into_dir.error(), StartsWith("failed to write file '" + dir.at("a/b") + "': "));
}

TEST_F(LocalSubstrateTest, WriteReplacesAtomicallyKeepingModeAndLinks) {
  const std::string target = dir.write("target.txt", "old");
  // A mode that a newly created file would hardly get by default, so a replacement that did not
  // copy the mode would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(run(local.write_text(target, "new content")));
  EXPECT_EQ(dir.read("target.txt"), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Writing through a symbolic link updates the file it points to and keeps the link.
  const std::string link = dir.at("link.txt");
  // The link text is relative and resolves against the link's own directory. Renaming a new file
  // over the link would turn it into a regular file and leave the target old, so the write has to
  // find the target first.
  ASSERT_EQ(::symlink("target.txt", link.c_str()), 0);
  ASSERT_TRUE(run(local.write_text(link, "via link")));
  EXPECT_TRUE(file_testing::fs::is_symlink(link));
  EXPECT_EQ(dir.read("target.txt"), "via link");

  // No temporary siblings are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : file_testing::fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

// A write that fails part-way (here: the file-size limit) leaves the previous content whole.
TEST_F(LocalSubstrateTest, FailedWriteKeepsThePreviousContent) {
  const std::string path = dir.write("keep.txt", "previous content");
  // By default SIGXFSZ ends the process. With the signal ignored, the oversized write fails with
  // error 27 and the substrate can report it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action), 0);
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // Only the soft limit is lowered, so raising it again needs no privilege.
  rlimit small = saved_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  auto written = run(local.write_text(path, std::string(8192, 'x')));

  // Both settings are restored before the outcome is checked: a failing ASSERT leaves the test at
  // once, and the rest of the process would keep the 1024 byte limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved_action, nullptr), 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "failed to write file '" + path + "': File too large (os error 27)");
  EXPECT_EQ(dir.read("keep.txt"), "previous content");
}

TEST_F(LocalSubstrateTest, ResolvesRelativePathsAgainstTheWorkingDirectory) {
  WorkingDir cwd(dir.path());
  // Asked from the system and not taken from `dir`, since the two spellings can differ when the
  // temporary directory is reached through a link.
  const std::string base = file_testing::fs::current_path().string();
  // Resolution is purely textual: "." and ".." stay, because "a/../b" need not be "b" when "a" is
  // a symbolic link. An empty path gives the base with a trailing slash.
  EXPECT_EQ(resolve_working_path("/abs/./x").value(), "/abs/./x");
  EXPECT_EQ(resolve_working_path("").value(), base + "/");
  EXPECT_EQ(resolve_working_path("a/../b").value(), base + "/a/../b");
  EXPECT_EQ(local.display_path("rel.txt"), base + "/rel.txt");
  EXPECT_EQ(local.display_path("/x/y"), "/x/y");
}

TEST_F(LocalSubstrateTest, PseudoTerminalOperationsAreUnsupported) {
  const std::string expected = "pty not supported by this substrate";
  EXPECT_EQ(run(local.pty_open(json::Value::object())).error(), expected);
  EXPECT_EQ(run(local.pty_write("t", "x")).error(), expected);
  EXPECT_EQ(run(local.pty_read("t")).error(), expected);
  EXPECT_EQ(run(local.pty_resize("t", 80, 24)).error(), expected);
  EXPECT_EQ(run(local.pty_close("t")).error(), expected);
}

TEST(Utf8Text, LossyDecodingReplacesEachInvalidSequence) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + r + "b");
  // F0 9F 98 is a correct start of a four-byte character, so it is replaced as one unit. E0 needs
  // a second byte of at least A0, so in the next case E0 and the stray 80 are replaced separately.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);             // cut sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xE0\x80"), r + r);             // invalid second byte
  EXPECT_EQ(utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
}

}  // namespace
}  // namespace kiv::engine
