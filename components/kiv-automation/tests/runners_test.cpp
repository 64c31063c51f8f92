#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kiv/automation/runners.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/osascript_stand_in.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::automation {
namespace runners_test {

using namespace std::chrono_literals;
using kiv::json::Value;
using kiv::testing::run;

// Used where only the start of the message is fixed, followed by the exit part.
const std::string kFailed = "subprocess failed (exit ";

TEST(AutomationRules, DurationText) {
  // The cases sit on both sides of the change of unit, 999 ms and 1 s. 1001 ms needs leading zeros
  // kept in the fraction, and 1'000'000'001 ns needs all nine digits.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},       {250ms, "250ms"},  {999ms, "999ms"}, {1s, "1s"},
      {1500ms, "1.5s"},   {10s, "10s"},      {1001ms, "1.001s"}, {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text) << duration.count();
}

TEST(AutomationRules, OutputRule) {
  // The exit code has no expected counterpart because it must come back unchanged.
  struct Case {
    std::string out, err;
    std::optional<int> code, signal;
    std::string want_out, want_err;
    bool ok;
  };
  // Only line feeds at the end go, so a carriage return, spaces and leading line feeds stay. Each
  // invalid byte becomes U+FFFD, the bytes EF BF BD, and so does the cut-off sequence "\xc3". The
  // literals are split before the b because a hex escape would otherwise take it as a further
  // digit. The last case has a signal and no exit code.
  const Case cases[] = {
      {"done\n\n", "", 0, {}, "done", "", true},
      {"done\r\n", " warn \n", 0, {}, "done\r", " warn ", true},
      {"\n\nx \n", "", 0, {}, "\n\nx ", "", true},
      {"a\xff" "b\n", "\xc3", 0, {}, "a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", true},
      {"partial\n", "execution error\n", 1, {}, "partial", "execution error", false},
      {"", "killed", {}, 9, "", "killed", false},
  };
  for (const Case& c : cases) {
    AutomationResult<CommandOutput> got = command_output(c.out, c.err, c.code, c.signal);
    ASSERT_EQ(got.ok(), c.ok) << c.out;
    // Success and failure are compared alike, since a failed run carries its cleaned output in the
    // error.
    const CommandOutput& output = got ? got.value() : got.error().output();
    EXPECT_EQ(output, (CommandOutput{c.want_out, c.want_err, c.code})) << c.out;
  }
  EXPECT_EQ(command_output("x", "boom", 1, {}).error().display(), "subprocess failed (exit Some(1)): boom");
  // A child killed by a signal has no exit code, which the message shows as None.
  EXPECT_EQ(command_output("x", "boom", {}, 9).error().display(), "subprocess failed (exit None): boom");
  // A long error output is shown by its start and its length.
  EXPECT_EQ(command_output("x", std::string(2'000'000, 'e'), 1, {}).error().display(),
            "subprocess failed (exit Some(1)): " + std::string(200, 'e') + " (first 200 of 2000000 bytes)");
}

TEST(AutomationRules, ErrorTextsLimitsAndChecks) {
  EXPECT_EQ(AutomationError::unsupported("x").display(), "automation backend not supported on this platform: x");
  EXPECT_EQ(AutomationError::spawn_failed("osascript: y").display(), "could not spawn subprocess: osascript: y");
  EXPECT_EQ(AutomationError::invalid_input("z").display(), "invalid input: z");
  EXPECT_EQ(AutomationError::io("w").display(), "i/o error: w");
  // The script and limit given here make no difference to the answer.
  EXPECT_EQ(run_powershell({"x", 5}).display(),
            "automation backend not supported on this platform: powershell.exe is only available on Windows");

  EXPECT_EQ(time_limit(std::nullopt), std::nullopt);
  EXPECT_EQ(time_limit(1500), std::chrono::nanoseconds(1500ms));
  // The largest value lies beyond what nanoseconds can hold and must turn into no limit, not into
  // an overflowed short one.
  EXPECT_EQ(time_limit(UINT64_MAX), std::nullopt);

  // U+3000 is the ideographic space, so the trimming has to know Unicode white space, not just
  // ASCII. In that case the body is empty as well, which shows that the title is reported first.
  // Spaces around real text are accepted.
  const std::pair<LocalNotificationArgs, std::optional<std::string>> checks[] = {
      {{"   ", "b", {}, {}}, "title is required"},
      {{"\u3000", "", {}, {}}, "title is required"},
      {{"t", "\t\n", {}, {}}, "body is required"},
      {{" t ", " b ", {}, {}}, std::nullopt},
  };
  for (const auto& [args, want] : checks) EXPECT_EQ(validate_notification(args), want) << args.title;

  // Fixing the size in bytes makes an accidental edit of the script show up, a change in its white
  // space included.
  EXPECT_EQ(NOTIFICATION_APPLESCRIPT.size(), 756u);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(NOTIFICATION_APPLESCRIPT.rfind("on run argv", 0), 0u);
}

// A program in place of osascript that records its pid, starts a grandchild in its group and
// waits: a run that ends early must leave neither.
struct SlowProgram {
  kiv::testing::TempDir dir;
  kiv::testing::ScopedEnv env{"KIV_OSASCRIPT_BIN"};
  // The program first reads its input to the end, so the runner can finish writing and its limit,
  // counted from then on, starts. The pid is written to a temporary name and then renamed, so a
  // reader that finds the file finds it complete. The background sleep is the grandchild, and wait
  // keeps the shell alive beside it.
  SlowProgram() {
    const std::string path = dir.write("slow", "#!/bin/sh\ncat >/dev/null\necho $$ > " + dir.at("pid") +
                                                   ".tmp\nmv " + dir.at("pid") + ".tmp " + dir.at("pid") +
                                                   "\nsleep 30 &\nwait\n");
    // The file must be executable by its owner, or the run would end as a spawn failure.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    env.set("KIV_OSASCRIPT_BIN", path);
  }
  std::optional<pid_t> pid() const { return kiv::testing::pid_in(dir.at("pid")); }
};

TEST(Osascript, ArgumentsLanguageAndScriptReachTheProgram) {
  struct Case {
    std::optional<std::string> language;
    const char* name;
  };
  // The right-hand names are what must follow -l; near misses in case select AppleScript and are
  // not refused.
  const Case cases[] = {{std::nullopt, "AppleScript"}, {"jxa", "JavaScript"},  {"javascript", "JavaScript"},
                        {"JavaScript", "AppleScript"}, {"JXA", "AppleScript"}, {"", "AppleScript"}};
  kiv::testing::OsascriptStandIn stand_in;
  stand_in.script(Value::object({{"stdout", "ok\n"}}));
  for (const Case& c : cases) {
    // The script is a single space, which is not empty and so must be run. The arguments are out
    // of alphabetical order, with one holding a space and one empty, to show that they are not
    // sorted, split or dropped.
    RunAppleScriptArgs args{.script = " ", .language = c.language, .args = {"b", "a", "two words", ""}};
    AutomationResult<CommandOutput> got = run(run_applescript(args));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), (CommandOutput{"ok", "", 0}));
  }
  const std::vector<Value> log = stand_in.log();
  // One log entry per run, so that entry i below belongs to case i.
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The script must appear in stdin and not in argv, where the dash stands in its place.
    EXPECT_EQ(log[i], Value::object({{"argv", Value::array({"-l", cases[i].name, "-", "b", "a", "two words", ""})},
                                     {"stdin", " "}}));
  }
}

TEST(Osascript, FailuresCarryTheOutputRule) {
  kiv::testing::OsascriptStandIn stand_in;
  // The two stdout parts arrive one after the other as "partial\n" and "\xff\n\n". Decoding turns
  // the bad byte into U+FFFD and stripping takes the last two line feeds, while the line feed
  // after "partial" is inside the text and stays.
  stand_in.script(Value::object({{"stdout", "partial\n"},
                                 {"stdout_base64", kiv::json::base64_encode("\xff\n\n")},
                                 {"stderr_base64", kiv::json::base64_encode("execution error: nope (-2700)\n")},
                                 {"exit", 1}}));
  AutomationResult<CommandOutput> failed = run(run_applescript({.script = "error \"nope\""}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "subprocess failed (exit Some(1)): execution error: nope (-2700)");
  EXPECT_EQ(failed.error().output().stdout_text, "partial\n\xEF\xBF\xBD");

  stand_in.script(Value::object({{"stderr_base64", kiv::json::base64_encode("dying")}, {"signal", "SIGKILL"}}));
  AutomationResult<CommandOutput> killed = run(run_applescript({.script = "x"}));
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().output().exit_code, std::nullopt);
  // Only the beginning is compared; what follows the exit part is left open.
  EXPECT_EQ(killed.error().display().rfind(kFailed + "None): ", 0), 0u) << killed.error().display();
}

TEST(Osascript, AProgramThatStopsReadingItsScriptAnswersWithItsOwnEnd) {
  // A script larger than a pipe holds: the program ends before the whole of it is written, every
  // run. Its closed input is not the runner's failure; its exit and output are the answer.
  kiv::testing::OsascriptStandIn stand_in;
  // 1 << 20 is 1,048,576 bytes, far above the 65,536 that a Linux pipe holds by default.
  const std::string script(1 << 20, 'x');
  const std::string error = "execution error: it stopped reading (-2700)\n";
  // With 0 the program reads nothing at all; with 1000 it stops part of the way through.
  for (const int read : {0, 1000}) {
    SCOPED_TRACE(read);
    stand_in.script(Value::object(
        {{"stdin_read", read}, {"stderr_base64", kiv::json::base64_encode(error)}, {"exit", 1}}));
    AutomationResult<CommandOutput> failed = run(run_applescript({.script = script}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "subprocess failed (exit Some(1)): execution error: it stopped reading (-2700)");
  }
  // The same broken write with exit code 0 must count as success: the child's end decides, not
  // whether the script was read to its end.
  stand_in.script(Value::object({{"stdin_read", 0}, {"stdout", "done\n"}}));
  AutomationResult<CommandOutput> done = run(run_applescript({.script = script}));
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done.value(), (CommandOutput{"done", "", 0}));
  const std::vector<Value> log = stand_in.log();
  ASSERT_EQ(log.size(), 3u);
  // Entry 1 is the run with 1000, the second of the three.
  EXPECT_EQ(log[1].find("stdin")->as_string(), std::string(1000, 'x'));  // the part it read
}

TEST(Osascript, RefusalsComeBeforeAnyStart) {
  kiv::testing::OsascriptStandIn stand_in;
  // An empty value is enough, since the presence of the variable marks the sandbox.
  stand_in.env().set("APP_SANDBOX_CONTAINER_ID", "");
  // The sandbox mark is already set, so this error shows that the empty script is checked first.
  AutomationResult<CommandOutput> empty = run(run_applescript({.script = ""}));
  EXPECT_EQ(empty.error().display(), "invalid input: script source is empty");
  AutomationResult<CommandOutput> sandboxed = run(run_applescript({.script = "return 1"}));
  EXPECT_EQ(sandboxed.error().display(),
            "automation backend not supported on this platform: process is running inside the macOS App Sandbox; "
            "AppleScript automation is denied by TCC and would fail silently. Disable the sandbox or call this "
            "from a non-sandboxed host.");
  AutomationResult<NotificationResult> notified = run(local_notification({"t", "b", {}, {}}));
  // The notification goes through the same runner, so it must give the same error, text included.
  EXPECT_EQ(notified.error(), sandboxed.error());
  EXPECT_FALSE(std::filesystem::exists(stand_in.path("log.jsonl")));

#ifndef __APPLE__
  // Off macOS, with neither the sandbox mark nor a named program, the platform refusal is what
  // remains. The empty script still comes before it.
  stand_in.env().unset("APP_SANDBOX_CONTAINER_ID");
  stand_in.env().unset("KIV_OSASCRIPT_BIN");
  EXPECT_EQ(run(run_applescript({.script = ""})).error().display(), "invalid input: script source is empty");
  EXPECT_EQ(run(run_applescript({.script = "return 1"})).error().display(),
            "automation backend not supported on this platform: osascript is available only on macOS");
#endif

  // A named program is not refused for the platform; that its file does not exist shows only at
  // the start, as the system's error 2.
  stand_in.env().set("KIV_OSASCRIPT_BIN", stand_in.path("missing"));
  AutomationResult<CommandOutput> missing = run(run_applescript({.script = "return 1"}));
  EXPECT_EQ(missing.error().display(), "could not spawn subprocess: osascript: No such file or directory (os error 2)");
}

TEST(Osascript, NotificationPassesItsFourArgumentsAndProgram) {
  kiv::testing::OsascriptStandIn stand_in;
  stand_in.script(Value::object({{"stdout", "ignored\n"}}));
  // The quotes and the backslash would need escaping inside AppleScript source; as arguments they
  // must arrive exactly as given.
  AutomationResult<NotificationResult> plain = run(local_notification({"T \"q\"", "B\\", {}, {}}));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(kiv::json::write(plain.value()),
            R"({"delivered":true,"platform":"macos","backend":"user-notification-apple-event"})");
  ASSERT_TRUE(run(local_notification({"T", "B", "S", {}})).ok());
  const std::vector<Value> log = stand_in.log();
  ASSERT_EQ(log.size(), 2u);
  // The absent subtitle and sound still take up their places as empty strings, because the script
  // reads four items.
  EXPECT_EQ(log[0], Value::object({{"argv", Value::array({"-l", "AppleScript", "-", "T \"q\"", "B\\", "", ""})},
                                   {"stdin", std::string(NOTIFICATION_APPLESCRIPT)}}));
  // With a subtitle but no sound, only the last place is empty.
  EXPECT_EQ(log[1].find("argv")->as_array(), Value::array({"-l", "AppleScript", "-", "T", "B", "S", ""}).as_array());

  // A nonzero exit comes back as an error, not as a result that says not delivered.
  stand_in.script(Value::object({{"stderr_base64", kiv::json::base64_encode("no\n")}, {"exit", 2}}));
  EXPECT_EQ(run(local_notification({"T", "B", {}, {}})).error().display(), "subprocess failed (exit Some(2)): no");
}

TEST(Osascript, TimeLimitKillsTheGroup) {
  // The two limits cover both forms of the duration text, milliseconds and a fraction of seconds.
  const std::pair<std::uint64_t, const char*> limits[] = {{250, "250ms"}, {1500, "1.5s"}};
  for (const auto& [ms, text] : limits) {
    SlowProgram program;
    AutomationResult<CommandOutput> got = run(run_applescript({.script = "delay 30", .timeout_ms = ms}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), std::string("subprocess failed (exit None): osascript timed out after ") + text);
    // On a time-out the stderr is the time-out text, stdout is empty and there is no exit code.
    EXPECT_EQ(got.error().output(), (CommandOutput{"", std::string("osascript timed out after ") + text, std::nullopt}));
    // The limit may strike before the shell has written its pid, and then there is no process to
    // look for. Once the file exists, it must hold a pid.
    if (std::filesystem::exists(program.dir.at("pid"))) {
      const std::optional<pid_t> pid = program.pid();
      ASSERT_TRUE(pid) << "the program's pid file holds no pid";
      EXPECT_TRUE(kiv::testing::process_gone(*pid));
      // The shell's pid also serves as the group's number. The runner waits for the shell only;
      // the killed sleep is reaped by another process, so the group may last a moment longer and
      // is polled for.
      EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(*pid); }));
    }
  }
}

TEST(Osascript, AbandonedRunKillsTheGroupBeforeItEnds) {
  SlowProgram program;
  using namespace boost::asio::experimental::awaitable_operators;
  auto abandon = [&]() -> boost::asio::awaitable<bool> {
    // A named local, because the coroutine reaches its captures through the lambda object, which
    // must live until the await below has ended.
    auto wait_for_pid = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // Looks every 10 ms for the finished file, so the run is abandoned only once the program is
      // known to be running.
      while (!std::filesystem::exists(program.dir.at("pid"))) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    // Calling the coroutine starts nothing yet; both begin when they are awaited together below.
    auto ran = run_applescript({.script = "delay 30"});
    auto waited = wait_for_pid();
    // The operator lets the first one to finish cancel the other and waits for both to end, so the
    // runner's clean-up is over before this line returns. Index 1 means that the pid wait won, as
    // it must, since the run has no limit and its program sleeps for 30 seconds.
    auto outcome = co_await (std::move(ran) || std::move(waited));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(run(kiv::testing::task(abandon)));
  const std::optional<pid_t> pid = program.pid();
  ASSERT_TRUE(pid) << "the program wrote no pid";
  // Checked without polling: the child must already be reaped when the abandoned run ends. Only
  // the group is given more time.
  EXPECT_TRUE(kiv::testing::process_gone(*pid));
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::group_gone(*pid); }));
}

}  // namespace
}  // namespace kiv::automation
