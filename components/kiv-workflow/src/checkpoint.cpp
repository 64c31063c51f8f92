// Reading the checkpoint directory.
#include "kiv/workflow/checkpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

namespace kiv::workflow {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCheckpointTarget = "kiv_workflow::checkpoint";
}  // namespace

// Builds the text for every failure here that has an OS error number, and seen_set_path of the
// dedup store uses it too. On Linux ENOENT gives "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Returns the ids sorted, since a directory iterator promises no order. One failing step fails the
// whole listing, so a partial list is never returned as success.
base::Outcome<std::vector<std::string>> list_checkpoint_ids(const fs::path& dir) {
  using Result = base::Outcome<std::vector<std::string>>;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Result::failure(os_error_text(ec));
  std::vector<std::string> ids;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Result::failure(os_error_text(ec));
    const fs::path name = it->path().filename();
    // The match is exact: "a.b.json" gives the id "a.b", while "run.JSON" is passed over. So is a
    // file named just ".json", because a leading dot starts no extension.
    if (name.extension().native() != ".json") continue;
    std::string stem = name.stem().native();
    if (!base::utf8::is_valid(stem)) continue;
    ids.push_back(std::move(stem));
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this test such an error would look like a complete listing.
  if (ec) return Result::failure(os_error_text(ec));
  std::sort(ids.begin(), ids.end());
  return Result::success(std::move(ids));
}

// A missing file is a success holding nullopt, so callers can tell "no such checkpoint" from one
// that cannot be read or decoded.
base::Outcome<std::optional<PausedWorkflow>> load_checkpoint(const fs::path& dir, std::string_view id) {
  using Result = base::Outcome<std::optional<PausedWorkflow>>;
  std::string text;
  try {
    text = base::read_file(dir / fmt::format("{}.json", id));
  } catch (const base::FileError& e) {
    if (e.error_number() == ENOENT) return Result::success(std::nullopt);
    if (e.error_number() != 0) return Result::failure(os_error_text(std::error_code(e.error_number(), std::system_category())));
    // An error number of 0 means there is no OS cause to format, so the exception's own text is
    // used.
    return Result::failure(e.what());
  }
  try {
    return Result::success(kiv::json::read<PausedWorkflow>(text));
  } catch (const kiv::json::Error& e) {
    return Result::failure(e.what());
  }
}

base::Outcome<std::vector<PausedRunSummary>> list_summaries(const fs::path& dir) {
  using Result = base::Outcome<std::vector<PausedRunSummary>>;
  auto ids = list_checkpoint_ids(dir);
  if (!ids) return Result::failure_of(std::move(ids));
  std::vector<PausedRunSummary> summaries;
  for (const std::string& id : ids.value()) {
    auto loaded = load_checkpoint(dir, id);
    // One bad checkpoint must not hide the others, so it is logged and left out instead of failing
    // the list.
    if (!loaded) {
      // Every listing meets the file again: said once per file.
      static constinit base::diag::OncePerCause said;
      said.emit(base::diag::Level::warn, kCheckpointTarget, (dir / id).native(),
                "skipping unreadable/corrupt checkpoint in list_summaries", {{"run_id", id}, {"error", loaded.error()}});
      continue;
    }
    // The file can vanish between the listing and this read; that counts as neither an error nor
    // an entry.
    if (!loaded.value()) continue;
    PausedWorkflow& paused = *loaded.value();
    summaries.push_back({std::move(paused.run_id), std::move(paused.paused_stage_id), std::move(paused.prompt),
                         paused.created_at});
  }
  return Result::success(std::move(summaries));
}

}  // namespace kiv::workflow
