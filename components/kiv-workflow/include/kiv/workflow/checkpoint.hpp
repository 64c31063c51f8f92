// The listing of stored checkpoints of paused runs. The workflow component never writes, moves
// or deletes a checkpoint: a paused run hands its `PausedWorkflow` to the caller, who may keep it
// as one file named "{run id}.json" in a directory of its choice. These functions only read.
//
// - `list_checkpoint_ids`: the stems of the directory's entries whose extension is exactly "json"
//   (case-sensitive) and whose stem is valid UTF-8, in ascending byte order. A failure to open or
//   read the directory fails the call.
// - `load_checkpoint`: the `PausedWorkflow` in "{id}.json"; none when the file does not exist; a
//   failure for any other reason, or text that does not read as a checkpoint, is an error.
// - `list_summaries`: one `PausedRunSummary` per readable checkpoint in id order, the run id
//   taken from the content. An unreadable or corrupt checkpoint is skipped with a WARN event
//   (target "kiv_workflow::checkpoint", fields run_id and error); one that vanished is skipped
//   silently. Only directory-level errors fail it.
//
// Error texts are the system's ("No such file or directory (os error 2)") or the reader's. No
// locks are taken; a file written meanwhile may be skipped as corrupt. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/outcome.hpp"
#include "kiv/workflow/records.hpp"

namespace kiv::workflow {

base::Outcome<std::vector<std::string>> list_checkpoint_ids(const std::filesystem::path& dir);

base::Outcome<std::optional<PausedWorkflow>> load_checkpoint(const std::filesystem::path& dir, std::string_view id);

base::Outcome<std::vector<PausedRunSummary>> list_summaries(const std::filesystem::path& dir);

// "{system text} (os error {n})": how an I/O failure reads.
std::string os_error_text(const std::error_code& error);

}  // namespace kiv::workflow
