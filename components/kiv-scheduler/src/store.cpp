// The task store over the file system, and interval texts.
#include "kiv/scheduler/store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"

namespace kiv::scheduler {

namespace fs = std::filesystem;

namespace {

// Both separators are refused on every platform, so an id can only name an entry directly inside
// the store directory. save_task throws on such an id, delete_task answers false.
bool unsafe_file_id(std::string_view id) {
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos;
}

// The suffix is appended to the text rather than set with replace_extension, so an id with dots
// keeps them all: "a.b" becomes "a.b.json".
fs::path task_path(const TaskStore& store, std::string_view id) {
  std::string name(id);
  name += ".json";
  return store.dir / name;
}

// A decimal floating-point number making up the whole text: sign, digits, fraction, exponent,
// or inf / infinity / nan.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  // from_chars takes no leading '+', so the sign is stripped here and put back at the end.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  // from_chars would accept a '-' itself, so a second sign as in "+-5" has to be refused here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing characters refuse the text: "5x" stops at 'x'. The test can precede the look at ec
  // because an out-of-range number still reports its full length.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large keeps its sign as infinity; too small is zero.
    const bool big = body.find_first_of("eE") != std::string_view::npos &&
                     body[body.find_first_of("eE") + 1] != '-';
    value = big ? INFINITY : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) return fs::path(profile);
  return std::nullopt;
}

fs::path default_tasks_dir() {
  std::optional<fs::path> home = home_dir();
  if (!home) throw TaskStoreError(TaskStoreError::Kind::other, "could not resolve home directory");
  return *home / ".kiv" / "tasks";
}

// Nothing is touched on disk; save_task creates the directory when it first needs it.
TaskStore new_task_store(fs::path dir) { return TaskStore{std::move(dir)}; }

fs::path save_task(const TaskStore& store, const Task& task) {
  // Checked before the directory is created, so a refused id leaves the file system unchanged.
  if (unsafe_file_id(task.id)) {
    throw TaskStoreError(TaskStoreError::Kind::invalid_input, "task id must not contain a path separator");
  }
  std::error_code ec;
  kiv::base::create_private_directories(store.dir, ec);
  if (ec) throw TaskStoreError(TaskStoreError::Kind::other, ec.message());
  const fs::path path = task_path(store, task.id);
  std::string text = kiv::json::write_pretty(task);
  try {
    kiv::base::write_file_atomic(path, text, {.mode = 0600, .keep_existing_mode = false});
  } catch (const kiv::base::FileError& e) {
    // An error number of 0 means there is no system error to describe, so the exception's own text
    // is used.
    const int error = e.error_number();
    throw TaskStoreError(TaskStoreError::Kind::other,
                         error != 0 ? std::generic_category().message(error) : std::string(e.what()));
  }
  return path;
}

// True only if a file was removed; a refused id, a missing file and a failed removal all give
// false.
bool delete_task(const TaskStore& store, std::string_view id) {
  if (unsafe_file_id(id)) return false;
  std::error_code ec;
  const fs::path path = task_path(store, id);
  // Only a file: a directory named like a task is not a task.
  if (fs::is_directory(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec) && !ec;
}

std::vector<Task> list_tasks(const TaskStore& store) {
  std::error_code ec;
  fs::directory_iterator it(store.dir, ec);
  if (ec) {
    // A store that was never saved to has no directory yet, which counts as no tasks.
    if (ec == std::errc::no_such_file_or_directory) return {};
    throw TaskStoreError(ec == std::errc::no_such_file_or_directory ? TaskStoreError::Kind::not_found
                                                                     : TaskStoreError::Kind::other,
                         ec.message());
  }
  std::vector<Task> tasks;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // A file named just ".json" has no extension by the filesystem rules, so it is skipped too.
    if (path.extension() != ".json" || path.stem().empty()) continue;
    std::string text;
    try {
      // This overload throws when the file cannot be examined, so that case is skipped like an
      // unreadable file. One bad file does not hide the others.
      if (!fs::is_regular_file(path)) continue;
      text = kiv::base::read_file(path);
    } catch (const std::exception&) {
      continue;
    }
    if (!kiv::base::utf8::is_valid(text)) continue;
    try {
      tasks.push_back(kiv::json::read<Task>(text));
    } catch (const kiv::json::Error&) {
      continue;
    }
  }
  // A failed increment may end the loop by its condition or by the break, so the error is reported
  // here for both.
  if (ec) throw TaskStoreError(TaskStoreError::Kind::other, ec.message());
  // Oldest first; tasks with equal times keep the order in which the directory gave them, which is
  // unspecified.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  return tasks;
}

// An empty result can mean a failure as well as an empty store; callers that must tell them apart
// need list_tasks.
std::vector<Task> list_tasks_or_empty(const TaskStore& store) noexcept {
  try {
    return list_tasks(store);
  } catch (...) {
    return {};
  }
}

// Seconds from a number with an optional h, m or s: "1.5h" gives 5400, "5m" 300, "90" 90. No range
// is enforced, so "-5" gives -5 and "inf" gives infinity.
double parse_interval_secs(std::string_view text) {
  // Must stay a named string, since s and number are views into it.
  const std::string lowered = kiv::base::utf8::to_lower(kiv::base::utf8::trim_white_space(text));
  std::string_view s = lowered;
  if (s.empty()) return 60;
  const char last = s.back();
  std::string_view number = s;
  double unit = 1;
  // Already in seconds, so it is returned without the unit factor: "abc" gives 60 and "xh" 3600.
  double fallback = 60;
  if (last == 'h') {
    number.remove_suffix(1);
    unit = 3600;
    fallback = 3600;
  } else if (last == 'm') {
    number.remove_suffix(1);
    unit = 60;
    fallback = 3600;
  } else if (last == 's') {
    number.remove_suffix(1);
  }
  std::optional<double> value = parse_number(number);
  if (!value) return fallback;
  return *value * unit;
}

}  // namespace kiv::scheduler
