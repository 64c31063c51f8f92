// The launchd, crontab and empty schedule backends.
#include "kiv/scheduler/backend.hpp"


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/process_kill.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/scheduler/store.hpp"

namespace kiv::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPoll{25};

struct ProgramRun {
  bool success = false;
  std::string out;
  std::string err;  // lossy UTF-8, trimmed
};

// Runs `name` (by the program rule) with `args`, feeding `input` to its standard input.
OsResult<ProgramRun> run_program(std::string_view name, std::vector<std::string> args,
                                 const std::optional<std::string>& input, const kiv::base::CancellationToken* cancel) {
  const std::optional<fs::path> program = kiv::base::find_program(name);
  if (!program) return OsScheduleError::io(kiv::base::program_not_found_text(name));
  kiv::base::ProcessSpec spec;
  spec.program = program->string();
  spec.args = std::move(args);
  spec.stdin_mode = input ? kiv::base::Stdio::pipe : kiv::base::Stdio::null;
  spec.group = kiv::base::ProcessGroup::own_group;
  spec.max_output_bytes = 16 * 1024 * 1024;
  std::optional<kiv::base::Process> child;
  try {
    child.emplace(kiv::base::Process::spawn(spec));
  } catch (const kiv::base::ProcessError& e) {
    return OsScheduleError::io(e.what());  // "failed to start {program}: {reason}"
  }
  const auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  if (input) {
    // What the pipe does not take at once stays queued and is written while the child runs.
    (void)child->write_stdin(*input, kiv::base::wait_deadline(kPoll));
    child->close_stdin();
  }
  ProgramRun run;
  std::string out;
  std::string err;
  std::optional<kiv::base::ExitStatus> status;
  while (!status) {
    try {
      status = child->wait(kiv::base::wait_deadline(kPoll));
    } catch (const std::exception& e) {
      kiv::base::kill_and_reap(*child);
      return OsScheduleError::io(e.what());
    }
    if (!status && cancelled()) {
      kiv::base::kill_and_reap(*child);
      return OsScheduleError::io(std::string(name) + " cancelled");
    }
  }
  const auto drain = kiv::base::wait_deadline(std::chrono::seconds(2));
  run.out = child->read_to_end(kiv::base::OutputStream::out, drain).text;
  run.err = std::string(kiv::base::utf8::trim_white_space(
      kiv::base::utf8::lossy(child->read_to_end(kiv::base::OutputStream::err, drain).text)));
  run.success = status->success();
  return run;
}

// ---- launchd -----------------------------------------------------------------------------------

class LaunchdBackend final : public OsScheduleBackend {
 public:
  explicit LaunchdBackend(const kiv::base::CancellationToken* cancel) : cancel_(cancel) {}
  std::string_view name() const override { return "launchd"; }

  OsResult<OsScheduleInstall> install(const OsScheduleSpec& spec) override {
    if (auto error = check_task_id(resolve_id(spec.label))) return *error;
    OsResult<std::string> text = render_launchd_plist(spec);
    if (!text) return text.error();
    const std::optional<fs::path> dir = launch_agents_dir();
    if (!dir) return OsScheduleError::io("could not resolve home directory");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return OsScheduleError::io(ec.message());
    const fs::path path = *dir / (spec.label + ".plist");
    (void)launchctl({"unload", path.string()});
    try {
      kiv::base::write_file_atomic(path, text.value(), {.mode = 0644, .keep_existing_mode = false});
    } catch (const kiv::base::FileError& e) {
      return OsScheduleError::io(e.error_number() != 0 ? std::generic_category().message(e.error_number()) : e.what());
    }
    if (auto error = launchctl({"load", "-w", path.string()})) return *error;
    return OsScheduleInstall{spec.label, "launchd", path.string()};
  }

  OsResult<bool> uninstall(std::string_view label) override {
    if (!is_safe_task_id(resolve_id(label))) return false;
    const std::optional<fs::path> dir = launch_agents_dir();
    if (!dir) return OsScheduleError::io("could not resolve home directory");
    const fs::path path = *dir / (std::string(label) + ".plist");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    (void)launchctl({"unload", path.string()});
    if (!fs::remove(path, ec) || ec) return OsScheduleError::io(ec ? ec.message() : "file vanished");
    return true;
  }

  OsResult<std::vector<std::string>> list() override {
    std::vector<std::string> labels;
    const std::optional<fs::path> dir = launch_agents_dir();
    if (!dir) return labels;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return labels;
    const std::string prefix = label_prefix();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string stem = it->path().stem().string();
      if (!kiv::base::utf8::is_valid(stem)) continue;
      if (stem.starts_with(prefix)) labels.push_back(stem);
    }
    std::sort(labels.begin(), labels.end());
    return labels;
  }

 private:
  std::optional<OsScheduleError> launchctl(std::vector<std::string> args) {
    OsResult<ProgramRun> run = run_program("launchctl", std::move(args), std::nullopt, cancel_);
    if (!run) return run.error();
    const ProgramRun& done = run.value();
    if (!done.success) return OsScheduleError::command_failed("launchctl", done.err);
    return std::nullopt;
  }

  const kiv::base::CancellationToken* cancel_;
};

// ---- crontab -----------------------------------------------------------------------------------

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class CrontabBackend final : public OsScheduleBackend {
 public:
  explicit CrontabBackend(const kiv::base::CancellationToken* cancel) : cancel_(cancel) {}
  std::string_view name() const override { return "crontab"; }

  OsResult<OsScheduleInstall> install(const OsScheduleSpec& spec) override {
    if (auto error = check_task_id(resolve_id(spec.label))) return *error;
    OsResult<std::string> line = render_crontab_line(spec);
    if (!line) return line.error();
    OsResult<std::vector<std::string>> table = read_table();
    if (!table) return table.error();
    std::vector<std::string> lines;
    for (std::string& existing : table.value()) {
      if (crontab_line_label(existing) != spec.label) lines.push_back(std::move(existing));
    }
    lines.push_back(line.value());
    if (auto error = write_table(lines)) return *error;
    return OsScheduleInstall{spec.label, "crontab", line.value()};
  }

  OsResult<bool> uninstall(std::string_view label) override {
    if (!is_safe_task_id(resolve_id(label))) return false;
    OsResult<std::vector<std::string>> table = read_table();
    if (!table) return table.error();
    std::vector<std::string> lines;
    bool removed = false;
    for (std::string& existing : table.value()) {
      if (crontab_line_label(existing) == label) {
        removed = true;
      } else {
        lines.push_back(std::move(existing));
      }
    }
    if (!removed) return false;
    if (auto error = write_table(lines)) return *error;
    return true;
  }

  OsResult<std::vector<std::string>> list() override {
    OsResult<std::vector<std::string>> table = read_table();
    if (!table) return table.error();
    std::set<std::string> labels;
    for (const std::string& line : table.value()) {
      if (auto label = crontab_line_label(line)) labels.insert(*label);
    }
    return std::vector<std::string>(labels.begin(), labels.end());
  }

 private:
  OsResult<std::vector<std::string>> read_table() {
    OsResult<ProgramRun> run = run_program("crontab", {"-l"}, std::nullopt, cancel_);
    if (!run) return run.error();
    const ProgramRun& done = run.value();
    if (done.success) return split_lines(done.out);
    // crontab's own answer for a user without a table; every other failure stops here, so that
    // a table that could not be read is never overwritten.
    if (done.out.empty() && done.err.find("no crontab") != std::string::npos) return std::vector<std::string>();
    return OsScheduleError::command_failed("crontab", done.err);
  }

  std::optional<OsScheduleError> write_table(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
      text += line;
      text += '\n';
    }
    OsResult<ProgramRun> run = run_program("crontab", {"-"}, text, cancel_);
    if (!run) return run.error();
    const ProgramRun& done = run.value();
    if (!done.success) return OsScheduleError::command_failed("crontab", done.err);
    return std::nullopt;
  }

  const kiv::base::CancellationToken* cancel_;
};

// ---- none --------------------------------------------------------------------------------------

class NoBackend final : public OsScheduleBackend {
 public:
  std::string_view name() const override { return "none"; }
  OsResult<OsScheduleInstall> install(const OsScheduleSpec&) override { return OsScheduleError::no_backend(); }
  OsResult<bool> uninstall(std::string_view) override { return OsScheduleError::no_backend(); }
  OsResult<std::vector<std::string>> list() override { return OsScheduleError::no_backend(); }
};

}  // namespace

OsResult<ReconcileReport> OsScheduleBackend::reconcile(const std::set<std::string>& keep) {
  OsResult<std::vector<std::string>> listed = list();
  if (!listed) {
    if (listed.error().kind == OsScheduleError::Kind::no_backend) return ReconcileReport{};
    return listed.error();
  }
  ReconcileReport report;
  const std::string prefix = label_prefix();
  for (const std::string& label : listed.value()) {
    if (keep.contains(label)) {
      ++report.kept;
      continue;
    }
    if (!label.starts_with(prefix)) continue;
    OsResult<bool> removed = uninstall(label);
    if (!removed) {
      report.errors.push_back(label + ": " + removed.error().text());
    } else {
      report.removed.push_back(label);
    }
  }
  return report;
}

std::optional<fs::path> launch_agents_dir() {
  std::optional<fs::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents";
}

std::optional<std::string> crontab_line_label(std::string_view line) {
  const std::string marker = " # " + label_prefix();
  const std::size_t at = line.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // The line writes each '%' of the label as "\%" (cron's rule); a label holds no other backslash.
  std::string label;
  const std::string_view written = line.substr(at + 3);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\\' && i + 1 < written.size() && written[i + 1] == '%') continue;
    label += written[i];
  }
  return label;
}

std::unique_ptr<OsScheduleBackend> launchd_backend(const kiv::base::CancellationToken* cancel) {
  return std::make_unique<LaunchdBackend>(cancel);
}
std::unique_ptr<OsScheduleBackend> crontab_backend(const kiv::base::CancellationToken* cancel) {
  return std::make_unique<CrontabBackend>(cancel);
}
std::unique_ptr<OsScheduleBackend> no_backend() { return std::make_unique<NoBackend>(); }

std::unique_ptr<OsScheduleBackend> select_os_schedule_backend(const kiv::base::CancellationToken* cancel) {
  if (const char* choice = std::getenv("KIV_OS_SCHEDULE_BACKEND"); choice != nullptr && *choice != '\0') {
    const std::string_view name = choice;
    if (name == "launchd") return launchd_backend(cancel);
    if (name == "crontab") return crontab_backend(cancel);
    return no_backend();
  }
#if defined(__APPLE__)
  return launchd_backend(cancel);
#elif defined(__linux__)
  return crontab_backend(cancel);
#else
  return no_backend();
#endif
}

}  // namespace kiv::scheduler
