// The idempotency journal and the stored idempotent results.
#include "execution/idempotency.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace idempotency_test {

using json::Value;
using kiv::testing::run;

// Sets the compared fields to fixed values, the timestamp included, so two calls give equal
// results and a test can check a stored result against a fresh call.
ir::ActionResult sample_result() {
  ir::ActionResult r;
  r.action_id = "a1";
  r.status = ir::ActionStatus::succeeded;
  r.output = Value::object({{"n", 1}});
  r.duration_ms = 2.5;
  r.timestamp = json::parse_rfc3339("2025-01-01T00:00:00Z");
  return r;
}

// Pins the exact text of a line: no spaces, a fixed member order, and quotes inside the key
// escaped. An absent result is written as null, not left out. An empty state_changes still appears
// as {}, while the unset error adds no member.
TEST(IdempotencyJournalLine, IsACompactKeyAndResultObject) {
  EXPECT_EQ(idempotency_journal_line({"k", std::nullopt}), R"({"key":"k","result":null})");
  EXPECT_EQ(idempotency_journal_line({":\"tool_call\":search:{}", sample_result()}),
            R"({"key":":\"tool_call\":search:{}","result":{"action_id":"a1","status":"succeeded",)"
            R"("output":{"n":1},"state_changes":{},"duration_ms":2.5,)"
            R"("timestamp":"2025-01-01T00:00:00Z"}})");
}

class IdempotencyJournalTest : public ::testing::Test {
 protected:
  // Declared before rt, which is built from it. Members are destroyed in reverse order, so the
  // clock also outlives the runtime.
  base::ManualClock clock;
  std::shared_ptr<Runtime> rt = new_runtime(clock);
  kiv::testing::TempDir tmp;
  std::filesystem::path dir = tmp.path();
};

TEST_F(IdempotencyJournalTest, AppendsLinesOldestFirstAndRecordsWithdrawals) {
  const auto path = dir / "journal.jsonl";
  run(rt->run_settings.idempotency_journal_path.set(path));

  run(record_idempotent_result(*rt, "k1", sample_result()));
  // Appends a withdrawal to the file alone. The recorded result stays in the runtime's map, which
  // the lookup below shows.
  run(append_idempotency_journal(rt->run_settings, "k1", std::nullopt));

  auto lines = base::read_lines(path);
  ASSERT_EQ(lines.lines.size(), 2u);
  // Reads the line back into a record, so writing and parsing are checked against each other.
  EXPECT_EQ(json::read<IdempotencyRecord>(lines.lines[0]),
            (IdempotencyRecord{"k1", sample_result()}));
  EXPECT_EQ(lines.lines[1], R"({"key":"k1","result":null})");
  EXPECT_EQ(run(find_idempotent_result(*rt, "k1")), sample_result())
      << "the journal line does not change the map";
  EXPECT_EQ(run(find_idempotent_result(*rt, "k2")), std::nullopt);
}

TEST_F(IdempotencyJournalTest, CreatedFilesAreOwnerOnlyAndExistingModesStay) {
  const auto fresh = dir / "fresh.jsonl";
  run(rt->run_settings.idempotency_journal_path.set(fresh));
  run(append_idempotency_journal(rt->run_settings, "k", std::nullopt));
  // Reused for both files; the second stat call overwrites it.
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto shared = dir / "shared.jsonl";
  base::write_file_atomic(shared, "", base::AtomicWriteOptions{.mode = 0640});
  // chmod sets the mode whatever the process umask is, so the starting mode is certain before the
  // append.
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  run(rt->run_settings.idempotency_journal_path.set(shared));
  run(append_idempotency_journal(rt->run_settings, "k", std::nullopt));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(base::read_lines(shared).lines.size(), 1u);
}

// With no journal path set, recording fills the map and creates no file.
TEST_F(IdempotencyJournalTest, WithoutAPathNothingIsWritten) {
  run(record_idempotent_result(*rt, "k", sample_result()));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ(run(find_idempotent_result(*rt, "k")), sample_result());
}

// Recording the same key twice must not keep the first entry: the lookup gives "a2".
TEST_F(IdempotencyJournalTest, ALaterSuccessReplacesTheEntry) {
  run(record_idempotent_result(*rt, "k", sample_result()));
  ir::ActionResult later = sample_result();
  later.action_id = "a2";
  run(record_idempotent_result(*rt, "k", later));
  EXPECT_EQ(run(find_idempotent_result(*rt, "k")), later);
}

}  // namespace
}  // namespace kiv::engine
