// Every append-only file survives its writer being killed at any moment: a child process appends
// records through the real writing code, the test kills it at random (and, every other round,
// cuts the last record short as a crash of the machine would), starts the next writer, and after
// each round reads the file back. Every complete record must be there in order, each torn tail
// must stay one unreadable line of its own, and the record after it must stand whole on its own
// line.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "execution/idempotency.hpp"
#include "kiv/base/file.hpp"
#include "kiv/engine/gates/ledger.hpp"
#include "kiv/eventlog/event.hpp"
#include "kiv/json/record.hpp"
#include "kiv/state/state_change.hpp"
#include "kiv/testing/build_paths.hpp"

extern char** environ;

namespace kiv::engine {
namespace crash_safety_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "writer:seq" of a record line, or none when the line is not a record.
std::optional<std::string> record_id(const std::string& kind, const std::string& line) {
  try {
    if (kind == "state") return json::read<state::StateChange>(line).key;
    if (kind == "eventlog") return json::read<eventlog::Event>(line).action_id;
    if (kind == "ledger") return json::read<ApprovalRecord>(line).fingerprint;
    if (kind == "idempotency") return json::read<IdempotencyRecord>(line).key;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

pid_t spawn_appender(const std::string& kind, const fs::path& path, int writer) {
  const std::string program = (kiv::testing::executable_dir() / "kiv_journal_appender").string();
  std::string a0 = program, a1 = kind, a2 = path.string(), a3 = std::to_string(writer);
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

std::size_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// Waits until the writer has appended at least `count` whole records after byte `from`.
// The bound only ends a hung writer: a loaded machine can take seconds to start one.
bool wait_for_records(const fs::path& path, std::size_t from, pid_t child, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (size_of(path) > from) {
      const std::string text = base::read_file(path);
      const std::size_t first = text.find('\n', from);
      // A repaired tail adds its own line feed first; the record ends at the next one.
      const std::size_t start = from > 0 && text[from - 1] != '\n' ? first + 1 : from;
      std::size_t found = 0;
      for (std::size_t at = start; first != std::string::npos && found < count; ++at) {
        at = text.find('\n', at);
        if (at == std::string::npos) break;
        ++found;
      }
      if (found >= count) return true;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class CrashSafety : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/kiv-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_P(CrashSafety, KilledWritersLoseOnlyTheirTornTail) {
  const std::string kind = GetParam();
  const fs::path path = dir_ / (kind + ".jsonl");
  std::mt19937 rng(std::random_device{}());
  std::vector<std::string> torn;  // every tail left by a kill or a cut, in order

  // Ten rounds: five end in a cut record and every one in a kill at a random moment; a tail glued
  // to the next writer's record shows in the round after the first cut.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t before = size_of(path);
    const pid_t child = spawn_appender(kind, path, round);
    ASSERT_GT(child, 0);
    // A round whose last record is cut below needs one more to leave a whole one.
    const bool wrote = wait_for_records(path, before, child, round % 2 == 1 ? 2 : 1);
    if (wrote) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(wrote) << "writer " << round << " appended no whole record after the last crash";

    // Every other round the last record is cut inside a character, as a crash of the machine
    // that loses the end of a write would leave it.
    base::LinesRead read = base::read_lines(path);
    if (round % 2 == 1 && read.partial_tail.empty()) {
      const std::string text = base::read_file(path);
      const std::size_t line_start = text.rfind('\n', text.size() - 2) + 1;
      std::size_t cut = text.rfind("\xe2\x82", text.size() - 2);
      cut = cut == std::string::npos || cut < line_start ? (line_start + text.size()) / 2 : cut + 2;
      fs::resize_file(path, cut);
      read = base::read_lines(path);
    }
    if (!read.partial_tail.empty()) torn.push_back(read.partial_tail);

    // Complete lines: records in order for each writer, and the earlier tails, each followed by
    // the first record of the next writer.
    std::map<int, int> next_seq;
    std::size_t bad = 0;
    std::size_t good = 0;
    for (std::size_t i = 0; i < read.lines.size(); ++i) {
      const std::optional<std::string> id = record_id(kind, read.lines[i]);
      if (!id) {
        ASSERT_LT(bad, torn.size()) << "an unreadable line that no crash left: line " << i;
        EXPECT_EQ(read.lines[i], torn[bad]) << "line " << i << " is not the torn tail it should be";
        ++bad;
        ASSERT_LT(i + 1, read.lines.size());
        const std::optional<std::string> after = record_id(kind, read.lines[i + 1]);
        ASSERT_TRUE(after) << "the record after torn line " << i << " is not whole";
        EXPECT_EQ(after->substr(after->find(':')), ":0");
        continue;
      }
      ++good;
      const std::size_t colon = id->find(':');
      const int writer = std::stoi(id->substr(0, colon));
      const int seq = std::stoi(id->substr(colon + 1));
      ASSERT_EQ(seq, next_seq[writer]++) << "writer " << writer << " lost or repeated a record";
    }
    const std::size_t earlier_tails = torn.size() - (read.partial_tail.empty() ? 0 : 1);
    ASSERT_EQ(bad, earlier_tails) << "a torn tail was glued to the record after it";
    ASSERT_EQ(next_seq.size(), static_cast<std::size_t>(round + 1));

    // The file's own readers agree.
    if (kind == "ledger") {
      const ApprovalLedger ledger = open_approval_ledger(path);
      EXPECT_EQ(ledger.records.size(), good);
    }
    if (kind == "eventlog") {
      const eventlog::EventsRead events = eventlog::read_events_jsonl(base::read_file(path));
      EXPECT_EQ(events.events.size(), good);
      EXPECT_EQ(events.parse_errors, bad + (read.partial_tail.empty() ? 0 : 1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryJournal, CrashSafety,
                         ::testing::Values("state", "eventlog", "ledger", "idempotency"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kiv::engine
