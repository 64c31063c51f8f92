// The crontab and launchd backends against the stand-ins of testing/stand-ins, with HOME in a
// temporary directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "kiv/scheduler/backend.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::scheduler {
namespace backend_test {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::slurp;

constexpr const char* kOther = "MAILTO=me\n# my own job\n*/5 * * * * /usr/bin/backup # dev.kiv.desktop.other\n";

OsScheduleSpec spec(std::string id, std::uint64_t seconds = 300) {
  return OsScheduleSpec{task_label(id), "/usr/bin/kiv", {"run", id}, std::nullopt, std::nullopt,
                        IntervalSchedule{seconds}};
}

template <class T>
const T& ok(const OsResult<T>& result) {
  if (!result) ADD_FAILURE() << result.error().text();
  return result.value();
}

template <class T>
std::string error_text(const OsResult<T>& result) {
  return !result ? result.error().text() : "(no error)";
}

class Backends : public ::testing::Test {
 protected:
  Backends() {
    env_.set("HOME", home_.path().string());
    env_.unset("KIV_CRONTAB_STAND_IN_MODE");
    env_.unset("KIV_LAUNCHCTL_STAND_IN_MODE");
    env_.unset("KIV_CRONTAB_STAND_IN_FILE");
    env_.unset("KIV_LAUNCHCTL_STAND_IN_FILE");
    env_.set("KIV_CRONTAB_BIN", kiv::testing::stand_ins_dir() + "/crontab");
    env_.set("KIV_LAUNCHCTL_BIN", kiv::testing::stand_ins_dir() + "/launchctl");
  }
  fs::path table() const { return home_.path() / ".kiv-test-crontab"; }
  std::string launchctl_runs() const {
    const fs::path log = home_.path() / ".kiv-test-launchctl.json.argv";
    return fs::exists(log) ? slurp(log) : "";
  }

  kiv::testing::TempDir home_;
  ScopedEnv env_{"HOME", "USERPROFILE", "KIV_OS_SCHEDULE_BACKEND"};
};

TEST_F(Backends, CrontabChangesOnlyItsOwnLines) {
  auto cron = crontab_backend();
  EXPECT_EQ(cron->name(), "crontab");
  EXPECT_TRUE(ok(cron->list()).empty());  // "no crontab for ..." is an empty table

  std::ofstream(table()) << kOther;
  const OsScheduleInstall installed = ok(cron->install(spec("a")));
  EXPECT_EQ(installed.backend, "crontab");
  EXPECT_EQ(installed.detail, "*/5 * * * * /usr/bin/kiv run a # dev.kiv.desktop.task.a");
  (void)ok(cron->install(spec("b", 3600)));
  (void)ok(cron->install(spec("a", 600)));  // replaces
  EXPECT_EQ(slurp(table()), std::string(kOther) +
                                "0 * * * * /usr/bin/kiv run b # dev.kiv.desktop.task.b\n"
                                "*/10 * * * * /usr/bin/kiv run a # dev.kiv.desktop.task.a\n");
  EXPECT_EQ(ok(cron->list()), (std::vector<std::string>{"dev.kiv.desktop.task.a", "dev.kiv.desktop.task.b"}));

  EXPECT_TRUE(ok(cron->uninstall("dev.kiv.desktop.task.a")));
  EXPECT_FALSE(ok(cron->uninstall("dev.kiv.desktop.task.a")));
  const ReconcileReport report = ok(cron->reconcile({"dev.kiv.desktop.task.zzz"}));
  EXPECT_EQ(report.removed, (std::vector<std::string>{"dev.kiv.desktop.task.b"}));
  EXPECT_EQ(report.kept, 0u);
  EXPECT_EQ(slurp(table()), kOther);

  // A schedule crontab cannot express is refused before the table is touched.
  EXPECT_EQ(error_text(cron->install(spec("c", 90))),
            "schedule not expressible: cron granularity is whole minutes; 90s is not (use launchd StartInterval on "
            "macOS)");
  EXPECT_EQ(error_text(cron->install(spec(".."))).substr(0, 30), "invalid command value: task id");
  EXPECT_EQ(slurp(table()), kOther);
}

// What cron makes of a line's command part. Every cron ends the command at the first bare '%'
// (the rest goes to its standard input) and gives '%' for "\%"; a backslash before another
// character stays with it, and so does one at the end. Debian's cron (3.0pl1-162, run for real on
// lines whose program recorded its arguments) also gives '\' for "\\", inside single quotes too;
// crontab(5)'s words, which other crons follow, say nothing of it.
enum class CronReading { debian, manual_page };
struct CronRun {
  std::string command;
  std::string input;  // what follows the first bare '%'
};
CronRun as_cron_reads(std::string_view text, CronReading reading) {
  CronRun run;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next != '%' && !(next == '\\' && reading == CronReading::debian)) run.command += '\\';
      run.command += next;
    } else if (c == '%') {
      run.input = text.substr(i + 1);
      break;
    } else {
      run.command += c;
    }
  }
  return run;
}

TEST_F(Backends, CrontabLinesRunAsWrittenUnderEitherReading) {
  // One installed line that holds every shape of '%' and backslash, in the arguments, the
  // program's path, its directory, the log, the environment and the label, read back from the
  // table and run as each cron runs it (/bin/sh in a bare environment): the program gets every
  // value whole, and nothing is left over for its standard input.
  const fs::path dir = home_.path() / "100% \\done\\";
  fs::create_directories(dir);
  const fs::path program = dir / "args%\\\\.sh";
  std::ofstream(program) << "#!/bin/sh\npwd\nprintf '%s\\n' \"$PCT\" \"$BS\" \"[$EMPTY]\"\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::vector<std::string> args = {
      "+%Y-%m-%d", "%p",  "https://example.com/a%20b?q=100%25", "a\\%b", "a\\\\%b", "end\\", "%",  "it's 100%",
      "%%",        "a\\b", "a\\\\b", "\\", "\\\\", "\\\\\\", "\\%", "%\\", "\\%%", "a\\\\\\%b", "end\\\\", "\\'",
      "'\\",       "\\'\\", "'", "$HOME \"`x`\"", "a b", "*", "é\\%é",
  };
  OsScheduleSpec job{task_label("job%1"), program.string(), args, dir.string(), (dir / "run%\\.log").string(),
                     CronSchedule{"0 3 * * *"}};
  job.env = {{"PCT", "50%off"}, {"BS", "a\\\\%b\\"}, {"EMPTY", ""}};
  auto cron = crontab_backend();
  (void)ok(cron->install(job));
  const std::string table_text = slurp(table());
  ASSERT_TRUE(table_text.starts_with("0 3 * * * ") && table_text.ends_with("\n")) << table_text;
  std::string expected = dir.string() + "\n50%off\na\\\\%b\\\n[]\n";
  for (const std::string& arg : args) expected += arg + "\n";
  for (const CronReading reading : {CronReading::debian, CronReading::manual_page}) {
    SCOPED_TRACE(reading == CronReading::debian ? "Debian's cron" : "crontab(5)");
    fs::remove(dir / "run%\\.log");
    const CronRun run = as_cron_reads(table_text.substr(10, table_text.size() - 11), reading);
    EXPECT_EQ(run.input, "") << table_text;
    base::ProcessSpec sh{.program = "/bin/sh", .args = {"-c", run.command}, .clear_env = true};
    sh.env = {{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}};
    sh.stdin_data = run.input;
    sh.timeout = std::chrono::seconds(60);
    const base::ProcessResult done = base::run_process(sh);
    ASSERT_EQ(done.exit_code, 0) << run.command << "\n" << done.stderr_data;
    EXPECT_EQ(slurp(dir / "run%\\.log"), expected) << run.command;
  }

  // The label reads back with its '%': the line is listed, replaced and removed by it.
  EXPECT_EQ(ok(cron->list()), std::vector<std::string>{"dev.kiv.desktop.task.job%1"});
  (void)ok(cron->install(job));
  EXPECT_EQ(slurp(table()), table_text);
  EXPECT_TRUE(ok(cron->uninstall("dev.kiv.desktop.task.job%1")));
  EXPECT_EQ(slurp(table()), "");
}

TEST_F(Backends, CrontabLinesRunInTheirWorkingDirectory) {
  // Each working_dir, rendered and read as Debian's cron reads the line, run by /bin/sh from the
  // home directory (where cron starts a command): pwd is the directory named, a relative one
  // under the home. OLDPWD and CDPATH name a decoy that holds every name too, so a "-" read as
  // the previous directory or a name looked up on CDPATH shows (CDPATH is the user's to set in
  // the crontab).
  const fs::path home = fs::canonical(home_.path());
  const fs::path decoy = home / "decoy";
  const std::vector<std::string> relative = {"-P", "-", "--", "-L", "a b", "it's", "w", "sub/-x", "./w", "../" +
                                             home.filename().string() + "/w"};
  std::vector<std::pair<std::string, fs::path>> cases;
  for (const std::string& dir : relative) cases.emplace_back(dir, home / dir);
  cases.emplace_back((home / "-abs dir").string(), home / "-abs dir");
  for (const auto& [dir, where] : cases) {
    fs::create_directories(where);
    if (!dir.starts_with('/')) fs::create_directories(decoy / dir);
  }
  for (const auto& [dir, where] : cases) {
    SCOPED_TRACE(dir);
    OsScheduleSpec job{task_label("d"), "/bin/pwd", {}, dir, std::nullopt, CronSchedule{"0 3 * * *"}};
    const OsResult<std::string> line = render_crontab_line(job);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    const CronRun run = as_cron_reads(line.value().substr(10), CronReading::debian);
    base::ProcessSpec sh{.program = "/bin/sh", .args = {"-c", run.command}, .clear_env = true};
    sh.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"OLDPWD", decoy.string()},
              {"CDPATH", decoy.string()}};
    sh.cwd = home.string();
    sh.timeout = std::chrono::seconds(60);
    const base::ProcessResult done = base::run_process(sh);
    EXPECT_EQ(done.exit_code, 0) << run.command << "\n" << done.stderr_data;
    EXPECT_EQ(done.stdout_data, fs::canonical(where).string() + "\n") << run.command;
  }
}

TEST_F(Backends, CrontabNeverOverwritesATableItCouldNotRead) {
  std::ofstream(table()) << kOther;
  auto cron = crontab_backend();
  env_.set("KIV_CRONTAB_STAND_IN_MODE", "unreadable");
  EXPECT_EQ(error_text(cron->install(spec("a"))), "crontab failed: permission denied");
  EXPECT_EQ(error_text(cron->reconcile({})), "crontab failed: permission denied");
  EXPECT_EQ(slurp(table()), kOther);
  env_.set("KIV_CRONTAB_STAND_IN_MODE", "fail-write");
  EXPECT_EQ(error_text(cron->install(spec("a"))), "crontab failed: write refused");
  EXPECT_EQ(slurp(table()), kOther);
  env_.set("KIV_CRONTAB_BIN", (home_.path() / "missing").string());
  EXPECT_EQ(error_text(cron->list()), "program `crontab` not found: KIV_CRONTAB_BIN is \"" +
                                          (home_.path() / "missing").string() + "\", which does not exist");
  std::ofstream(home_.path() / "plain") << "#!/bin/sh\n";
  env_.set("KIV_CRONTAB_BIN", (home_.path() / "plain").string());
  EXPECT_EQ(error_text(cron->install(spec("a"))), "program `crontab` not found: KIV_CRONTAB_BIN is \"" +
                                                      (home_.path() / "plain").string() +
                                                      "\", which is not an executable file");
  env_.unset("KIV_CRONTAB_BIN");
  env_.set("PATH", (home_.path() / "empty").string());
  EXPECT_EQ(error_text(cron->list()), "program `crontab` not found on PATH (KIV_CRONTAB_BIN may name it)");
}

TEST_F(Backends, LaunchdJobFilesAndLoads) {
  auto launchd = launchd_backend();
  EXPECT_TRUE(ok(launchd->list()).empty());  // no LaunchAgents directory yet
  const OsScheduleInstall installed = ok(launchd->install(spec("a", 30)));
  const fs::path plist = home_.path() / "Library" / "LaunchAgents" / "dev.kiv.desktop.task.a.plist";
  EXPECT_EQ(installed.backend, "launchd");
  EXPECT_EQ(installed.detail, plist.string());
  EXPECT_NE(slurp(plist).find("<integer>30</integer>"), std::string::npos);
  (void)ok(launchd->install(spec("a", 60)));
  EXPECT_EQ(slurp(home_.path() / ".kiv-test-launchctl.json"), "[\"" + plist.string() + "\"]");
  EXPECT_EQ(launchctl_runs(), "[\"unload\", \"" + plist.string() + "\"]\n[\"load\", \"-w\", \"" + plist.string() +
                                  "\"]\n[\"unload\", \"" + plist.string() + "\"]\n[\"load\", \"-w\", \"" +
                                  plist.string() + "\"]\n");
  // Any extension counts; other prefixes do not.
  std::ofstream(plist.parent_path() / "dev.kiv.desktop.task.b.old");
  std::ofstream(plist.parent_path() / "com.example.thing.plist");
  EXPECT_EQ(ok(launchd->list()), (std::vector<std::string>{"dev.kiv.desktop.task.a", "dev.kiv.desktop.task.b"}));

  const std::string runs_before = launchctl_runs();
  EXPECT_FALSE(ok(launchd->uninstall("dev.kiv.desktop.task.none")));
  EXPECT_EQ(launchctl_runs(), runs_before);  // nothing run for a missing file
  const ReconcileReport report = ok(launchd->reconcile({"dev.kiv.desktop.task.a"}));
  EXPECT_EQ(report.removed, (std::vector<std::string>{"dev.kiv.desktop.task.b"}));
  EXPECT_EQ(report.kept, 1u);
  EXPECT_TRUE(ok(launchd->uninstall("dev.kiv.desktop.task.a")));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(slurp(home_.path() / ".kiv-test-launchctl.json"), "[]");

  env_.set("KIV_LAUNCHCTL_STAND_IN_MODE", "fail-load");
  EXPECT_EQ(error_text(launchd->install(spec("c"))), "launchctl failed: Load failed: 5: Input/output error");
  EXPECT_TRUE(fs::exists(plist.parent_path() / "dev.kiv.desktop.task.c.plist"));  // the file stays written
}

TEST_F(Backends, SelectionAndTheEmptyForm) {
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"launchd", "launchd"}, {"crontab", "crontab"}, {"none", "none"}, {"other", "none"}};
  for (const auto& [setting, name] : cases) {
    env_.set("KIV_OS_SCHEDULE_BACKEND", setting);
    EXPECT_EQ(select_os_schedule_backend()->name(), name);
  }
  env_.unset("KIV_OS_SCHEDULE_BACKEND");
#if defined(__linux__)
  EXPECT_EQ(select_os_schedule_backend()->name(), "crontab");
#endif
  auto none = no_backend();
  EXPECT_EQ(error_text(none->install(spec("a"))), "no OS scheduling backend for this platform");
  EXPECT_EQ(error_text(none->uninstall("x")), "no OS scheduling backend for this platform");
  EXPECT_EQ(error_text(none->list()), "no OS scheduling backend for this platform");
  const ReconcileReport report = ok(none->reconcile({}));
  EXPECT_TRUE(report.removed.empty() && report.errors.empty() && report.kept == 0);
}

TEST_F(Backends, CancellationKillsTheRunningProgram) {
  env_.set("KIV_CRONTAB_STAND_IN_MODE", "hang");
  base::CancellationToken cancel;
  auto cron = crontab_backend(&cancel);
  auto listed = std::async(std::launch::async, [&] { return cron->list(); });
  const fs::path pid_file = home_.path() / ".kiv-test-crontab.pid";
  // Cancelled whatever the wait saw: the future's end waits for the call.
  const bool started = kiv::testing::eventually([&] { return fs::exists(pid_file); });
  cancel.cancel();
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(error_text(listed.get()), "crontab cancelled");
  ASSERT_TRUE(started) << "the stand-in never started";
  const std::optional<pid_t> pid = kiv::testing::pid_in(pid_file);
  ASSERT_TRUE(pid) << "the stand-in wrote no pid";
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::process_gone(*pid); }));
}

}  // namespace
}  // namespace kiv::scheduler
