// The task store: one JSON file per task, `<dir>/<id>.json`, and the reading of interval texts.
//
// The store keeps nothing in memory; every operation goes to the file system, so all processes
// of the user see the same tasks. Files are two-space indented JSON without a final newline,
// written whole through kiv-base's atomic writer (owner read and write only), so a reader never
// sees a cut task. Listing reads only "*.json" files (extension compared exactly), skips files
// that cannot be read or are not tasks, and sorts by `created_at` (stable). No locks: concurrent
// saves of one id end with the last one written.
//
// Thread-safe as far as the file system is.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/scheduler/task.hpp"

namespace kiv::scheduler {

class TaskStoreError : public std::runtime_error {
 public:
  enum class Kind { not_found, invalid_input, other };
  TaskStoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// HOME, else USERPROFILE (a set but empty value counts as set); none when neither is set.
std::optional<std::filesystem::path> home_dir();

// <home>/.kiv/tasks. Throws TaskStoreError (other, "could not resolve home directory") when
// neither HOME nor USERPROFILE is set. Touches no file.
std::filesystem::path default_tasks_dir();

struct TaskStore {
  std::filesystem::path dir;
};

TaskStore new_task_store(std::filesystem::path dir);

// Writes the task's file (creating the directory and its parents) and returns its path. An id
// holding "/" or "\" is refused (invalid_input) before anything is touched; a file-system failure
// is `other` with the system's message.
std::filesystem::path save_task(const TaskStore& store, const Task& task);
// Removes the task's file; false for a missing file, a refused id or any other failure.
bool delete_task(const TaskStore& store, std::string_view id);
// Every readable task, oldest first. A missing directory is an empty store; any other failure to
// open the directory throws TaskStoreError.
std::vector<Task> list_tasks(const TaskStore& store);
// list_tasks, every failure turned into an empty list.
std::vector<Task> list_tasks_or_empty(const TaskStore& store) noexcept;

// "30m", "1h", "90s", "45" to seconds; never fails (see the fallbacks: 60 without a unit or a
// number, 3600 for "h" or "m" without a number). The result may be negative, infinite or NaN.
double parse_interval_secs(std::string_view text);

}  // namespace kiv::scheduler
