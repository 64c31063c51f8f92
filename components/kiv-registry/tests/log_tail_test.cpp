/*
 * Checks how the end of an agent log is read, from splitting text into lines, through the window
 * over one file, to the two streams of an agent and the supervisor call above them. The tests put
 * real files in a TempDir and compare the lines, the total and the `more` flag. Debug events are
 * seen through a collector that must be in scope before the tail runs. The last test runs a writer
 * and a rotator thread beside the reader, sharing one log.
 */
#include "kiv/registry/log_tail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "log_rotation.hpp"

namespace kiv::registry {
namespace log_tail_test {

namespace fs = std::filesystem;
namespace diag = kiv::base::diag;
using kiv::testing::TempDir;
using Lines = std::vector<std::string>;

// An LF ends a line and takes one CR right before it along: "a\r\r\n" keeps its first CR, and
// "a\r" without an LF keeps its only one. A final LF opens no further line, so "\n" is one empty
// line while "" is none.
TEST(TrimmedLines, Table) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a\r"}},
      {"a\r\r\n", {"a\r"}},
      {"\r\n\r\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_trimmed_lines(c.text), c.lines) << c.text;
}

TEST(LogTail, WindowRules) {
  TempDir tmp;
  const fs::path log = tmp.write("five.log", "one\ntwo\nthree\nfour\nfive\n");
  const struct {
    std::uint64_t count;
    std::uint64_t offset;
    Lines lines;
    bool more;
  } cases[] = {
      {2, 0, {"four", "five"}, true},
      {2, 1, {"three", "four"}, true},
      {2, 3, {"one", "two"}, false},
      {2, 5, {}, false},
      {2, 9, {}, false},
      {0, 0, {"one", "two", "three", "four", "five"}, false},
      {0, 2, {"one", "two", "three"}, false},
      {10, 0, {"one", "two", "three", "four", "five"}, false},
      {5, 0, {"one", "two", "three", "four", "five"}, false},
      {4, 0, {"two", "three", "four", "five"}, true},
  };
  for (const auto& c : cases) {
    const auto window = tail_agent_log(log, c.count, c.offset);
    ASSERT_TRUE(window.ok()) << window.error();
    EXPECT_EQ(window.value(), (TailWindow{c.lines, 5, c.more})) << c.count << " " << c.offset;
  }
}

// Bytes that are not UTF-8 come back as U+FFFD instead of failing the read. The cut-off sequence
// e2 82 becomes one replacement character, not one per byte.
TEST(LogTail, FileContents) {
  TempDir tmp;
  const struct {
    const char* name;
    std::string content;
    Lines lines;
  } cases[] = {
      {"crlf, last line without LF", "one\r\ntwo\r\nthree", {"one", "two", "three"}},
      {"not UTF-8", "ok\xff\n\xe2\x82\n", {"ok\xef\xbf\xbd", "\xef\xbf\xbd"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    const auto window = tail_agent_log(tmp.write(c.name, c.content), 0, 0);
    ASSERT_TRUE(window.ok()) << c.name;
    EXPECT_EQ(window.value().lines, c.lines) << c.name;
    EXPECT_EQ(window.value().total, c.lines.size()) << c.name;
  }
  // An absent log is an empty window, but a directory in its place is an error.
  EXPECT_EQ(tail_agent_log(tmp / "missing.log", 5, 0).value(), TailWindow{});
  tmp.mkdir("a-directory.log");
  EXPECT_FALSE(tail_agent_log(tmp / "a-directory.log", 5, 0).ok());
  // A FIFO in a log's place (which an agent's start refuses) holds no lines, and the tail does not
  // wait for a writer to open it.
  ASSERT_EQ(::mkfifo((tmp / "a-fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(tail_agent_log(tmp / "a-fifo.log", 5, 0).value(), TailWindow{});
}

// 95 padded digits and the LF make 96 bytes, and the buffer's 97th holds the terminator. The fixed
// width puts line i at byte 96 * i, which the ceiling test relies on.
std::string numbered_line(std::size_t i) {
  char buffer[97];
  std::snprintf(buffer, sizeof buffer, "%095zu\n", i);
  return buffer;
}

TEST(LogTail, LongFilesAreScannedFromTheCeiling) {
  // 98304 lines of 96 bytes: 9 MiB. The last 8 MiB start inside line 10922.
  TempDir tmp;
  const fs::path log = tmp / "big.log";
  {
    std::ofstream out(log, std::ios::binary);
    for (std::size_t i = 0; i < 98304; ++i) out << numbered_line(i);
  }
  ASSERT_EQ(fs::file_size(log), 9437184u);
  auto capture = std::make_shared<diag::CaptureCollector>();
  diag::ScopedCollector scope(capture);

  const auto all = tail_agent_log(log, 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().total, 98304u - 10923u);
  EXPECT_EQ(all.value().lines.front() + "\n", numbered_line(10923));
  EXPECT_EQ(all.value().lines.back() + "\n", numbered_line(98303));
  EXPECT_TRUE(all.value().more);  // even though the window holds every scanned line

  const auto last = tail_agent_log(log, 2, 0);
  EXPECT_EQ(last.value().lines, (Lines{numbered_line(98302).substr(0, 95), numbered_line(98303).substr(0, 95)}));

  // Each answer says itself that older lines are left (`more`): the event is a debug detail.
  const auto cut = capture->events_with_message(
      "log tail hit the 8388608-byte ceiling; older lines were not scanned — use the on-disk file for full history");
  // One event per call: asking for just two lines is reported as well.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].target, "kiv_registry::supervisor");
  EXPECT_EQ(cut[0].level, diag::Level::debug);
  EXPECT_EQ(cut[0].field_text("path"), log.string());
  EXPECT_EQ(cut[0].field_text("file_len"), "9437184");
  EXPECT_EQ(cut[0].field_text("bytes_read"), "8388608");
  EXPECT_EQ(cut[0].field_text("dropped"), "1048576");
}

// Runs the task to its end and throws on an error, which gtest reports as a failed test, so
// callers can compare the value directly.
LogTail tail(const fs::path& logs, std::string id, std::optional<std::uint64_t> count,
             std::optional<std::string> stream, std::optional<std::uint64_t> offset = std::nullopt) {
  auto result = kiv::testing::run(tail_agent_logs_in(logs, std::move(id), count, std::move(stream), offset));
  if (!result.ok()) throw std::runtime_error(result.error().display());
  return std::move(result).value();
}

TEST(AgentLogTail, StreamsAndPaths) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  const std::string out_path = (logs / "echo.stdout.log").string();
  const std::string err_path = (logs / "echo.stderr.log").string();

  // No logs yet: nothing, and both paths.
  EXPECT_EQ(tail(logs, "echo", std::nullopt, std::nullopt),
            (LogTail{.stdout_path = out_path, .stderr_path = err_path}));

  tmp.write("logs/echo.stdout.log", "o1\no2\no3\n");
  tmp.write("logs/echo.stderr.log", "e1\ne2\n");
  const struct {
    std::optional<std::string> stream;
    Lines out;
    Lines err;
  } cases[] = {
      {std::nullopt, {"o2", "o3"}, {"e1", "e2"}},
      {"both", {"o2", "o3"}, {"e1", "e2"}},
      {"STDOUT", {"o2", "o3"}, {"e1", "e2"}},
      {"stdout", {"o2", "o3"}, {}},
      {"stderr", {}, {"e1", "e2"}},
  };
  // Only the exact lower-case names narrow the answer in this table; "STDOUT" does not match and
  // gives both streams.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream.value_or("(none)"));
    const LogTail t = tail(logs, "echo", 2, c.stream);
    EXPECT_EQ(t.stdout_lines, c.out);
    EXPECT_EQ(t.stderr_lines, c.err);
    Lines both = c.out;
    both.insert(both.end(), c.err.begin(), c.err.end());
    EXPECT_EQ(t.lines, both);
    // An empty expectation means the stream was not asked for. Its total is then 0 although its
    // file has lines, while both paths are still filled in.
    EXPECT_EQ(t.stdout_total, c.out.empty() ? 0u : 3u);
    EXPECT_EQ(t.stderr_total, c.err.empty() ? 0u : 2u);
    EXPECT_EQ(t.more, !c.out.empty());  // only stdout has lines before its window
    EXPECT_EQ(t.stdout_path, out_path);
    EXPECT_EQ(t.stderr_path, err_path);
  }
  // 100 lines and no offset when not given.
  EXPECT_EQ(tail(logs, "echo", std::nullopt, "stdout").stdout_lines, (Lines{"o1", "o2", "o3"}));
  EXPECT_EQ(tail(logs, "echo", 1, "stdout", 1).stdout_lines, Lines{"o2"});
}

TEST(AgentLogTail, Failures) {
  TempDir tmp;
  const auto run = [&](std::string id) {
    return kiv::testing::run(tail_agent_logs_in(tmp / "logs", std::move(id), 5, std::nullopt, std::nullopt));
  };
  EXPECT_EQ(run("..").error(), (SupervisorError{SupervisorErrorKind::invalid_id, ".."}));
  EXPECT_EQ(run("a/b").error().kind, SupervisorErrorKind::invalid_id);
  // A directory where the stdout log belongs makes that read fail, and one failing stream fails
  // the whole call.
  tmp.mkdir("logs/echo.stdout.log");
  const auto failed = run("echo");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, SupervisorErrorKind::io);
  EXPECT_TRUE(failed.error().display().starts_with("supervisor I/O error: ")) << failed.error().display();
}

TEST(AgentLogTail, ThroughTheSupervisor) {
  TempDir tmp;
  auto supervisor = open_supervisor(tmp / "agents.json", tmp / "logs");
  ASSERT_TRUE(supervisor.ok());
  tmp.write("logs/echo.stderr.log", "oops\n");
  const Supervisor& s = supervisor.value();
  auto result = kiv::testing::run(supervisor_tail_agent_log(s, "echo", std::nullopt, "stderr", std::nullopt));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().lines, Lines{"oops"});
  EXPECT_EQ(result.value().stderr_path, (tmp / "logs/echo.stderr.log").string());
}

// A tail beside a log that is rotated again and again, as an agent writes to it: every tail reads
// the log again when a rotation cut it under the reads, and answers lines in order as the agent
// wrote them, never an I/O error.
TEST(LogTail, ReadsAgainWhenTheLogIsRotatedUnderIt) {
  TempDir tmp;
  const fs::path log = tmp.path() / "r.stdout.log";
  constexpr std::uint64_t kLimit = 256 << 10;
  // O_APPEND makes each write land at the file's current end. With a plain offset, a write after
  // the file was cut short would leave a gap of zero bytes before it.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  std::jthread writer([&](std::stop_token stop) {
    for (std::uint64_t n = 1; !stop.stop_requested(); ++n) {
      // 8 digits, a space, 90 dots and the LF are 100 bytes, so a whole line has 99 characters
      // once trimmed.
      const std::string line = fmt::format("{:08d} {}\n", n, std::string(90, '.'));
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  });
  std::atomic<int> rotations{0};
  std::jthread rotator([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (rotate_agent_log(log, kLimit).outcome == LogRotationOutcome::rotated) ++rotations;
    }
  });
  // Goes on past 400 rounds until 20 rotations have happened, so the tails are known to have run
  // beside rotations. A failed assertion returns from here, and the jthread destructors then stop
  // and join both loops.
  for (int i = 0; i < 400 || rotations < 20; ++i) {
    const auto tail = tail_agent_log(log, 20, 0);
    ASSERT_TRUE(tail.ok()) << tail.error();
    const Lines& lines = tail.value().lines;
    // A window from the log's top may start with the rest of a line cut there, and the last line
    // may still be being written.
    const std::size_t whole = !tail.value().more && !lines.empty() && lines[0].size() < 99 ? 1 : 0;
    const std::size_t until = !lines.empty() && lines.back().size() < 99 ? lines.size() - 1 : lines.size();
    // If a window from the log's top is one short line, `whole` is 1 and `until` is 0, and nothing
    // is checked.
    for (std::size_t j = whole; j < until; ++j) {
      ASSERT_EQ(lines[j].size(), 99u) << lines[j];
      if (j > whole) {
        // Neighbours must differ by exactly 1, so a lost, repeated or swapped line shows up here.
        ASSERT_EQ(std::stoull(lines[j].substr(0, 8)), std::stoull(lines[j - 1].substr(0, 8)) + 1) << lines[j];
      }
    }
  }
  writer.request_stop();
  rotator.request_stop();
  writer.join();
  rotator.join();
  ::close(out);
}

}  // namespace
}  // namespace kiv::registry
