// Installing durable schedules: one interface (install, uninstall, list, reconcile, name) in
// three forms.
//
// - launchd: one property list per schedule in ~/Library/LaunchAgents, loaded with `launchctl`
//   ("unload" before every write and delete, best effort; "load -w" after the write).
// - crontab: one line per schedule in the user's crontab, read with `crontab -l` and written
//   whole with `crontab -` (the table on standard input). Only lines ending in " # <label>" with
//   our label prefix are ever changed; every other line is written back as it was. A `crontab -l`
//   that reports "no crontab" is an empty table; any other failure stops the operation before
//   anything is written.
// - none: install, uninstall and list fail with NoBackend; reconcile answers an empty report.
//
// The form is `KIV_OS_SCHEDULE_BACKEND` ("launchd", "crontab", "none") when set, else launchd on
// macOS, crontab on Linux, none elsewhere. `launchctl` and `crontab` are found by the program
// rule (`KIV_LAUNCHCTL_BIN`, `KIV_CRONTAB_BIN`, else PATH) and run with kiv-base's runner in a
// process group of their own; when the given cancellation token fires, the running program's
// group is killed and reaped and the operation fails ("{program} cancelled").
//
// Blocking; run on a blocking pool from async code. No locks: callers must not change the same
// label from two threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/scheduler/os_schedule.hpp"

namespace kiv::scheduler {

class OsScheduleBackend {
 public:
  virtual ~OsScheduleBackend() = default;
  // "launchd", "crontab" or "none".
  virtual std::string_view name() const = 0;
  // Installs (or replaces) the schedule of `spec`.
  virtual OsResult<OsScheduleInstall> install(const OsScheduleSpec& spec) = 0;
  // Removes the entry of `label`; false when there was none (nothing is run or written then).
  virtual OsResult<bool> uninstall(std::string_view label) = 0;
  // The installed labels that carry the label prefix, ascending.
  virtual OsResult<std::vector<std::string>> list() = 0;
  // Removes every listed entry whose label is not in `keep`; counts those that are. A NoBackend
  // listing gives the empty report.
  OsResult<ReconcileReport> reconcile(const std::set<std::string>& keep);
};

// The form chosen by KIV_OS_SCHEDULE_BACKEND or the platform. `cancel` (may be null) must
// outlive the backend.
std::unique_ptr<OsScheduleBackend> select_os_schedule_backend(const kiv::base::CancellationToken* cancel = nullptr);
std::unique_ptr<OsScheduleBackend> launchd_backend(const kiv::base::CancellationToken* cancel = nullptr);
std::unique_ptr<OsScheduleBackend> crontab_backend(const kiv::base::CancellationToken* cancel = nullptr);
std::unique_ptr<OsScheduleBackend> no_backend();

// <home>/Library/LaunchAgents; none without HOME and USERPROFILE.
std::optional<std::filesystem::path> launch_agents_dir();
// The label a crontab line ends with (" # <prefix>..."), or none for a line of someone else's.
std::optional<std::string> crontab_line_label(std::string_view line);

}  // namespace kiv::scheduler
