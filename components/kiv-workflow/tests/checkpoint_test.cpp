// The checkpoint listing: sorted by stem, other extensions and corrupt files skipped with the
// warning event (once per file), the run id taken from the content, directory errors passed on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/diag_capture.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/workflow/checkpoint.hpp"

namespace kiv::workflow {
namespace checkpoint_test {

// The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
// The workflow leaves out max_iterations, which lets the load test see its default.
std::string checkpoint(const std::string& run_id, const std::string& stage, const std::string& created_at) {
  return R"({"run_id":")" + run_id +
         R"(","workflow":{"id":"w","name":"W","start":"g","stages":[],"edges":[]},"paused_stage_id":")" + stage +
         R"(","prompt":"approve )" + run_id + R"(?","fields":[],"output_key":"a","wf_state":{},"stage_results":[],)"
         R"("completed_stage_ids":[],"iterations":1,"created_at":")" + created_at + R"("})";
}

TEST(CheckpointListing, SortedReadableCheckpointsOnly) {
  kiv::testing::TempDir dir;
  dir.write("b.json", checkpoint("b", "gate2", "2024-05-02T00:00:00Z"));
  // 10:00:00.500 at +02:00 is 08:00:00.500 in UTC, which is how the listing writes it.
  dir.write("a.json", checkpoint("a", "gate1", "2024-05-01T10:00:00.500+02:00"));
  // The stem `x` and the run id `y` differ on purpose: the listing must show `y`.
  dir.write("x.json", checkpoint("y", "gate3", "2024-05-03T00:00:00Z"));
  dir.write("notes.txt", "not a checkpoint");
  // The extension is matched by case, so this valid checkpoint is left out, and without a warning.
  dir.write("c.JSON", checkpoint("c", "g", "2024-05-03T00:00:00Z"));
  dir.write("empty.json", "{}");
  dir.write("garbage.json", "not json");
  // The first 80 characters end just before the brace that closes the workflow, so the text starts
  // well and then stops.
  dir.write("half.json", checkpoint("h", "g", "2024-05-03T00:00:00Z").substr(0, 80));

  auto capture = std::make_shared<base::diag::CaptureCollector>();
  // Must be in place before the listing, since the events are raised during that call.
  base::diag::ScopedCollector scoped(capture);
  const auto listed = list_summaries(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(kiv::json::write(listed.value()),
            R"([{"run_id":"a","paused_stage_id":"gate1","prompt":"approve a?","created_at":"2024-05-01T08:00:00.500Z"},)"
            R"({"run_id":"b","paused_stage_id":"gate2","prompt":"approve b?","created_at":"2024-05-02T00:00:00Z"},)"
            R"({"run_id":"y","paused_stage_id":"gate3","prompt":"approve y?","created_at":"2024-05-03T00:00:00Z"}])");

  // Three warnings for empty, garbage and half. `notes.txt` and `c.JSON` are passed over by
  // extension and raise no event.
  const auto warnings = capture->events_with_message("skipping unreadable/corrupt checkpoint in list_summaries");
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& event : warnings) {
    EXPECT_EQ(event.level, base::diag::Level::warn);
    EXPECT_EQ(event.target, "kiv_workflow::checkpoint");
  }
  // A file that does not read has no run id to give, so the event's `run_id` carries the file stem
  // instead.
  EXPECT_EQ(warnings[0].field_text("run_id"), "empty");
  EXPECT_EQ(warnings[0].field_text("error"), "missing field `run_id` at line 1 column 2");
  EXPECT_EQ(warnings[1].field_text("run_id"), "garbage");
  EXPECT_EQ(warnings[2].field_text("run_id"), "half");

  // Listed again, the same files are said at debug only; a newly broken one is a warning.
  dir.write("late.json", "[");
  // Which files were already reported is remembered between calls, so a repeated listing does not
  // warn about the same file again.
  ASSERT_TRUE(list_summaries(dir.path()));
  std::vector<std::pair<std::string, base::diag::Level>> again;
  for (const auto& event : capture->events_with_message("skipping unreadable/corrupt checkpoint in list_summaries")) {
    again.emplace_back(*event.field_text("run_id"), event.level);
  }
  // The capture still holds the three warnings of the first listing. Dropping them leaves the
  // events of the second one, in stem order.
  again.erase(again.begin(), again.begin() + 3);
  EXPECT_EQ(again, (std::vector<std::pair<std::string, base::diag::Level>>{{"empty", base::diag::Level::debug},
                                                                           {"garbage", base::diag::Level::debug},
                                                                           {"half", base::diag::Level::debug},
                                                                           {"late", base::diag::Level::warn}}));
}

TEST(CheckpointListing, LoadAndDirectoryErrors) {
  kiv::testing::TempDir dir;
  dir.write("r.json", checkpoint("r", "gate", "2024-05-01T00:00:00Z"));
  // The result has two layers: the outer one tells whether the load failed, the inner one whether
  // there was a checkpoint. Both are checked before the value is used.
  const auto loaded = load_checkpoint(dir.path(), "r");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded.value());
  EXPECT_EQ(loaded.value()->paused_stage_id, "gate");
  EXPECT_EQ(loaded.value()->workflow.max_iterations, 100u);

  // A missing file is not a failure: the call succeeds with an empty value, so callers must look
  // at the inner layer.
  const auto missing = load_checkpoint(dir.path(), "gone");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing.value());

  // A missing directory, unlike a missing checkpoint, is an error and not an empty list.
  const auto no_dir = list_summaries(dir.path() / "absent");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "No such file or directory (os error 2)");

  // A regular file is given where a directory is expected, which gives ENOTDIR, error 20 on Linux.
  const auto empty = list_checkpoint_ids(dir.path() / "r.json");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kiv::workflow
