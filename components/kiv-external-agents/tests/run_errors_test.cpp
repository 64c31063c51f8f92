#include "kiv/external_agents/run_errors.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "kiv/testing/async.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "stand_in.hpp"

namespace kiv::external_agents {
namespace run_errors_test {

using namespace std::chrono_literals;
using kiv::json::Value;

TEST(SubprocessError, DisplayTexts) {
  EXPECT_EQ(SubprocessError::spawn_failed("No such file").message(), "subprocess spawn failed: No such file");
  EXPECT_EQ(SubprocessError::setup_failed("bad dir").message(), "subprocess setup failed: bad dir");
  EXPECT_EQ(SubprocessError::io_failed("read").message(), "subprocess I/O failed: read");
  EXPECT_EQ(SubprocessError::timed_out(300).message(), "subprocess timed out after 300s");
  EXPECT_EQ(SubprocessError::cancelled().message(), "subprocess cancelled");
  EXPECT_EQ(SubprocessError::timed_out(300).kind(), SubprocessError::Kind::TimedOut);
}

// A run of the stand-in that writes `stderr_bytes` to its standard error and exits 3.
std::shared_ptr<base::Process> noisy_child(const kiv::testing::TempDir& dir, int stderr_bytes) {
  base::ProcessSpec spec;
  spec.program = test::link_stand_in(dir.path(), "claude",
                                     Value::object({{"run", Value::object({{"stderr_bytes", stderr_bytes},
                                                                           {"stdout", "done\n"},
                                                                           {"exit", 3}})}}));
  spec.args = {"-p"};
  spec.stdin_mode = base::Stdio::null;
  return std::make_shared<base::Process>(base::Process::spawn(spec));
}

TEST(StderrCollector, KeepsTheFirstBytesAndDrainsTheRest) {
  kiv::testing::TempDir dir;
  auto child = noisy_child(dir, 300'000);
  StderrCollector collector = spawn_stderr_collector(kiv::testing::test_runtime(), child);
  // The child is never blocked on its standard error: it writes everything and exits.
  auto status = child->wait(base::wait_deadline(kiv::testing::kSoon));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 3);
  std::optional<std::string> kept = kiv::testing::run(collector.join());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, std::string(STDERR_CAPTURE_LIMIT, 'e'));
  EXPECT_EQ(child->read_line(base::OutputStream::out).text, "done");
}

TEST(StderrCollector, QuietChildGivesNothing) {
  kiv::testing::TempDir dir;
  auto child = noisy_child(dir, 0);
  std::string kept = kiv::testing::run(collect_stderr(child));
  EXPECT_EQ(kept, "");
}

}  // namespace
}  // namespace kiv::external_agents
