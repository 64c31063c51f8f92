#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "kiv/base/program.hpp"
#include "kiv/integrations/apps/notes_reminders_photos.hpp"
#include "kiv/integrations/frame/jxa.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/osascript_stand_in.hpp"

namespace kiv::integrations {
namespace jxa_test {

using kiv::json::Value;
using kiv::testing::OsascriptStandIn;

constexpr const char* kTimeoutText =
    "integration backend error: osascript did not respond within 4s — the target app may not be running, or "
    "automation permission may not be granted (check `kiv permissions status automation`)";

TEST(RunJxa, ProgramOnStdinAndArgumentsUnchanged) {
  OsascriptStandIn osascript;
  osascript.script(Value::object({{"stdout", "{\"x\":1}\n"}}));
  // Quotes, a semicolon, a newline and an empty string would be changed, split or dropped if a
  // shell ever saw them. Each must arrive as exactly one argument.
  const std::vector<std::string> args = {"find", "say \"hi\"; rm -rf /", "two words\nand a line", "", "50"};
  const IntegrationResult<std::string> out = run_jxa("function run(argv) { return 1; }\n", args);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The output is handed back as it was printed, with its final newline.
  EXPECT_EQ(out.value(), "{\"x\":1}\n");
  const auto log = osascript.log();
  ASSERT_EQ(log.size(), 1u);
  // The lone dash makes osascript read the program from standard input, so what follows it is
  // passed to the program's run function as argv.
  EXPECT_EQ(log[0]["argv"], kiv::json::parse(R"(["-l","JavaScript","-","find","say \"hi\"; rm -rf /","two words\nand a line","","50"])"));
  EXPECT_EQ(log[0]["stdin"], Value("function run(argv) { return 1; }\n"));
}

// Used below to build a large base64 text. Joining copies is valid there because the
// four-character piece has no padding.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RunJxa, FailureTexts) {
  OsascriptStandIn osascript;
  // The table covers a program that exits with an error and one that exits well but prints
  // something unusable. In the long case 200,000 groups of four base64 characters carry three
  // bytes each, which gives the 600000 in the message. Printing nothing is reported at column 0,
  // and a missing field at column 40, the closing brace of the 40-character object. The bytes EF
  // BF BD are the replacement character U+FFFD.
  const struct {
    Value script;
    std::string text;
  } cases[] = {
      {Value::object({{"exit", 3}, {"stderr_base64", "CiAgZmlyc3QgbGluZQogc2Vjb25kIP8KCg=="}}),
       "integration backend error: osascript failed: first line\n second \xEF\xBF\xBD"},
      {Value::object({{"exit", 1}}), "integration backend error: osascript failed: "},
      // A long error output: its start and its length.
      {Value::object({{"exit", 2}, {"stderr_base64", repeated("ZWVl", 200'000)}}),
       "integration backend error: osascript failed: " + std::string(200, 'e') + " (first 200 of 600000 bytes)"},
      {Value::object({}),
       "integration backend error: osascript returned output that is not the expected JSON: EOF while parsing a value "
       "at line 1 column 0"},
      {Value::object({{"stdout", "{\"available\":true,\"backend\":\"notes_app\"}\n"}}),
       "integration backend error: osascript returned output that is not the expected JSON: missing field `notes` at "
       "line 1 column 40"},
      {Value::object({{"stdout", "execution error: oops"}}),
       "integration backend error: osascript returned output that is not the expected JSON: expected value at line 1 "
       "column 1"},
  };
  for (const auto& c : cases) {
    osascript.script(c.script);
    const IntegrationResult<NotesListing> read = run_jxa_json<NotesListing>("program", {"find"});
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().text(), c.text);
    // A failed program and unreadable output are the same kind of error; only the text tells them
    // apart.
    EXPECT_EQ(read.error().kind, IntegrationError::Kind::backend);
  }
  // An unavailable answer is a listing, not an error.
  osascript.script(Value::object({{"stdout", R"({"available":false,"backend":"notes_app","reason":"r","notes":[]})"}}));
  const IntegrationResult<NotesListing> unavailable = run_jxa_json<NotesListing>("program", {});
  ASSERT_TRUE(unavailable.ok());
  EXPECT_EQ(unavailable.value().reason, "r");

  // The program option names a file that does not exist, so the start itself fails and the
  // system's own message becomes the error text.
  const IntegrationResult<std::string> missing = run_jxa("program", {}, {.program = osascript.path("no-such-osascript")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "integration backend error: osascript: No such file or directory");
}

TEST(RunJxa, TimeLimitAndCancellationKillAndReapTheChild) {
  OsascriptStandIn osascript;
  osascript.script(Value::object({{"delay_ms", 60000}, {"pid_file", osascript.path("pid")}}));
  // The limit must outlast the stand-in's start (it writes its pid first thing) for the test to
  // see which process was killed: on a machine too loaded for that, the limit doubles and the
  // call is made again.
  std::optional<pid_t> pid;
  // Tries limits of 4, 8, 16 and 32 seconds at most, and stops as soon as a pid has been read.
  for (auto limit = std::chrono::seconds(4); !pid && limit <= std::chrono::seconds(32); limit *= 2) {
    const auto started = std::chrono::steady_clock::now();
    const IntegrationResult<std::string> late = run_jxa("program", {}, {.timeout = limit});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text(), kTimeoutText);
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit + std::chrono::seconds(16));
    pid = osascript.pid_from("pid");
  }
  ASSERT_TRUE(pid) << "the stand-in never wrote its pid";
  EXPECT_TRUE(kiv::testing::process_gone(*pid));

  // Cancelled once the stand-in has written its pid.
  kiv::base::CancellationToken token;
  // Waits for pid2, not pid, because the file from the first half may already exist and would
  // cancel the call before its process had started. If the file never appears, the token is
  // cancelled after 30 seconds anyway, so the test cannot hang here. The thread is declared after
  // the token it refers to and is therefore joined before the token is destroyed.
  std::jthread canceller([&] {
    kiv::testing::eventually([&] { return std::filesystem::exists(osascript.path("pid2")); }, std::chrono::seconds(30));
    token.cancel();
  });
  osascript.script(Value::object({{"delay_ms", 60000}, {"pid_file", osascript.path("pid2")}}));
  const IntegrationResult<std::string> cancelled = run_jxa("program", {}, {.cancel = &token});
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "integration backend error: osascript cancelled");
  pid = osascript.pid_from("pid2");
  ASSERT_TRUE(pid) << "the stand-in wrote no pid";
  EXPECT_TRUE(kiv::testing::process_gone(*pid));
}

// The output is 40 times 64 KiB, or 2,621,440 bytes, more than a pipe holds by default on Linux. A
// runner that waited for the exit before reading would leave the child blocked on its write until
// the time limit.
TEST(RunJxa, OutputLargerThanAPipe) {
  OsascriptStandIn osascript;
  const std::string chunk(64 * 1024, 'x');
  osascript.script(Value::object({{"stdout", chunk}, {"stdout_repeat", 40}}));
  const IntegrationResult<std::string> out = run_jxa("program", {}, {.timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out.value().size(), chunk.size() * 40);
}

// On Linux the apps run osascript only when its setting names it; an osascript on PATH is
// never taken.
TEST(OsascriptPath, SettingThenPlatformGate) {
  kiv::testing::TempDir dir;
  // The fake program creates this file when it runs, so its absence later proves that nothing
  // started it.
  const std::string marker = dir.at("ran");
  const std::string fake = dir.write("bin/osascript", "#!/bin/sh\ntouch " + marker + "\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // KIV_OSASCRIPT_BIN has to be unset for the first half, since the missing path expected there is
  // the answer without a setting.
  kiv::testing::ScopedEnv env({"KIV_OSASCRIPT_BIN"});
  // The fake's directory goes in front, so it is found before a real osascript, and the old PATH
  // is kept behind it. The check for null is needed because a std::string must not be built from a
  // null pointer.
  env.set("PATH", dir.at("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));

  // Shows that a search of PATH would succeed. The empty osascript_path below is therefore a
  // decision and not a failed search.
  EXPECT_EQ(kiv::base::find_program("osascript"), std::filesystem::path(fake));
  EXPECT_EQ(kiv::base::find_program("osascript", {.search_path = false}), std::nullopt);
#ifndef __APPLE__
  EXPECT_EQ(osascript_path(), std::nullopt);
  EXPECT_EQ(integration_json(list_notes_accounts()),
            R"({"accounts":[],"available":false,"backend":"notes_app","reason":"backend not available: Notes is available only on macOS"})");
  EXPECT_EQ(integration_json(find_notes("x", 5)),
            R"({"available":false,"backend":"notes_app","notes":[],"reason":"backend not available: Notes is available only on macOS"})");
  EXPECT_EQ(integration_json(list_reminder_lists()),
            R"({"available":false,"backend":"reminders_app","lists":[],"reason":"backend not available: Reminders is available only on macOS"})");
  EXPECT_EQ(integration_json(list_reminder_items(5)),
            R"({"available":false,"backend":"reminders_app","reason":"backend not available: Reminders is available only on macOS","reminders":[]})");
  EXPECT_EQ(integration_json(list_photo_albums()),
            R"({"albums":[],"available":false,"backend":"photos_app","reason":"backend not available: Photos is available only on macOS"})");
  // After five different calls the marker is still missing, so each of them answered without
  // running the program on PATH.
  EXPECT_FALSE(std::filesystem::exists(marker));
#endif

  // From here on the checks hold on every platform, because an explicit setting is enough.
  env.set("KIV_OSASCRIPT_BIN", fake);
  EXPECT_EQ(osascript_path(), std::filesystem::path(fake));
  // A setting that names nothing shows as a program that cannot be started.
  env.set("KIV_OSASCRIPT_BIN", dir.at("missing"));
  // The path is returned without a check that it exists. The mistake shows only when a listing
  // tries to start it, and there it becomes the reason of the listing.
  EXPECT_EQ(osascript_path(), std::filesystem::path(dir.at("missing")));
  EXPECT_EQ(list_photo_albums().reason, "integration backend error: osascript: No such file or directory");
}

}  // namespace
}  // namespace kiv::integrations
