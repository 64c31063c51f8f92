#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/automation/shortcuts.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::automation {
namespace shortcuts_test {

using kiv::json::Value;
using kiv::testing::run;

TEST(ShortcutList, Parsing) {
  struct Case {
    const char* text;
    bool ids;
    std::vector<ShortcutEntry> want;
  };
  // With `ids` set, just the last parenthesised group at the end of a line is split off, so "Notes
  // (old) (9C)" keeps "(old)" in its name. A group with no name before it, or with text after it,
  // stays part of the name, while "()" gives an empty identifier rather than none. Blank lines are
  // dropped and outer whitespace is trimmed, including carriage returns and the no-break space.
  // One space before the group is the separator: three spaces after "Spaced" leave two in the
  // name.
  const Case cases[] = {
      {"Morning Routine (3F2A-77)\nNotes (old) (9C)\n", true, {{"Morning Routine", "3F2A-77"}, {"Notes (old)", "9C"}}},
      {"Name (ID)\n", false, {{"Name (ID)", {}}}},
      {"\n  \r\nA\r\n\u00a0B \n\n", false, {{"A", {}}, {"B", {}}}},
      {"Broken (x\n(solo)\nTrail (id) x\nEmpty ()\n", true,
       {{"Broken (x", {}}, {"(solo)", {}}, {"Trail (id) x", {}}, {"Empty", ""}}},
      {"  Spaced   (7)  \nlast", true, {{"Spaced  ", "7"}, {"last", {}}}},
      {"", true, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_shortcut_list(c.text, c.ids), c.want) << c.text;
}

TEST(ShortcutList, ToolsOfferedForShortcuts) {
  // Runs of characters other than ASCII letters and digits become one underscore, and those at
  // either end vanish; in "Café au lait" the é and the space after it give a single underscore. A
  // name with nothing usable yields the bare prefix. Tool names are not unique: "Get Weather!" and
  // "get_weather" collide.
  const std::pair<const char*, const char*> names[] = {
      {"Get Weather!", "shortcut_get_weather"}, {"A -- B", "shortcut_a_b"},   {"Caf\u00e9 au lait", "shortcut_caf_au_lait"},
      {"123", "shortcut_123"},                  {"!!!", "shortcut"},          {"", "shortcut"},
      {"get_weather", "shortcut_get_weather"},  {"GET weather", "shortcut_get_weather"},
      {"\u65e5\u672c x", "shortcut_x"},         {"x\xff" "y", "shortcut_x_y"}};
  for (const auto& [name, tool] : names) EXPECT_EQ(shortcut_tool_name({name, {}}), tool) << name;

  // Comparing the written text also pins the key order and shows that a missing identifier is
  // written as null, not left out.
  EXPECT_EQ(kiv::json::write(shortcut_tool({"Plain", {}})),
            R"({"name":"Plain","identifier":null,"tool_slug":"shortcut_plain",)"
            R"("tool_description":"Run the macOS Shortcut \"Plain\".",)"
            R"("parameters_schema":{"properties":{"input":{"description":"Optional input text passed to the )"
            R"(shortcut as Shortcut Input.","type":"string"}},"type":"object"}})");
  EXPECT_EQ(shortcut_tool_description({"N", "9C"}), "Run the macOS Shortcut \"N\" (id=9C).");
}

// The shortcuts stand-in named by its setting, its log and script, and TMPDIR pointed at a
// directory of the test's own so that input files can be looked for.
struct ShortcutsStandIn {
  // Declared before `env` and so destroyed after it: the directory outlives the settings that hold
  // paths into it.
  kiv::testing::TempDir dir;
  kiv::testing::ScopedEnv env{"KIV_SHORTCUTS_BIN", "KIV_SHORTCUTS_LOG", "KIV_SHORTCUTS_SCRIPT", "KIV_SHORTCUTS_LIST",
                              "TMPDIR", "APP_SANDBOX_CONTAINER_ID"};
  ShortcutsStandIn() {
    // Kept apart from the log, script and pid files, which lie one level up and would otherwise be
    // counted by leftovers().
    dir.mkdir("tmp");
    env.set("KIV_SHORTCUTS_BIN", kiv::testing::stand_ins_dir() + "/shortcuts");
    env.set("KIV_SHORTCUTS_LOG", dir.at("log.jsonl"));
    env.set("TMPDIR", dir.at("tmp"));
  }
  void script(const Value& script) { env.set("KIV_SHORTCUTS_SCRIPT", dir.write("script.json", kiv::json::to_string(script))); }
  // Parses one JSON value per line, in the order written. A missing file means the program has not
  // logged anything, and gives an empty list.
  std::vector<Value> log() const {
    std::vector<Value> lines;
    if (!std::filesystem::exists(dir.at("log.jsonl"))) return lines;
    const std::string text = dir.read("log.jsonl");
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t end = text.find('\n', from);
      lines.push_back(kiv::json::parse(text.substr(from, end - from)));
      from = end + 1;
    }
    return lines;
  }
  // A default-constructed directory iterator is the end, so the distance is the number of entries
  // directly inside "tmp".
  std::size_t leftovers() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.at("tmp")), {}));
  }
};

TEST(Shortcuts, ListsThroughTheProgram) {
  ShortcutsStandIn stand_in;
  // The same text serves both listings: without identifiers "Morning (A1)" stays whole, with them
  // it splits into "Morning" and "A1".
  stand_in.env.set("KIV_SHORTCUTS_LIST", stand_in.dir.write("list.txt", "Morning (A1)\n\nEvening\n"));
  AutomationResult<std::vector<ShortcutEntry>> all = run(list_shortcuts({}));
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(all.value(), (std::vector<ShortcutEntry>{{"Morning (A1)", {}}, {"Evening", {}}}));
  AutomationResult<std::vector<ShortcutEntry>> with_ids = run(list_shortcuts({"Work Stuff", true}));
  EXPECT_EQ(with_ids.value(), (std::vector<ShortcutEntry>{{"Morning", "A1"}, {"Evening", {}}}));
  const std::vector<Value> log = stand_in.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], Value::object({{"argv", Value::array({"list"})}}));
  EXPECT_EQ(log[1], Value::object({{"argv", Value::array({"list", "--folder-name", "Work Stuff", "--show-identifiers"})}}));

  // A non-zero exit turns into an error that carries the code and the trimmed stderr text.
  stand_in.script(Value::object({{"stderr", "denied\n"}, {"exit", 3}}));
  EXPECT_EQ(run(list_shortcuts({})).error().display(), "subprocess failed (exit Some(3)): denied");
}

TEST(Shortcuts, RunArgumentsAndTheInputFile) {
  ShortcutsStandIn stand_in;
  // Both trailing newlines must be gone from the result. The delay keeps the program running for a
  // while, so an input file removed too early would show in its closing log entry.
  stand_in.script(Value::object({{"stdout", "a\n\n"}, {"delay_ms", 200}}));
  struct Case {
    RunShortcutArgs args;
    std::vector<std::string> argv_without_path;  // "<input>" where the file's path goes
    std::optional<std::string> input;
  };
  // No input means no --input-path at all, whereas an empty string still gets a file, with empty
  // content. A name of two spaces is accepted and passed on untrimmed.
  const Case cases[] = {
      {{"  ", {}, {}, {}}, {"run", "  ", "--output-path", "-"}, {}},
      {{"Do It", "", {}, {}}, {"run", "Do It", "--input-path", "<input>", "--output-path", "-"}, ""},
      {{"id-9", "hello\nworld", "public.plain-text", 60000},
       {"run", "id-9", "--input-path", "<input>", "--output-path", "-", "--output-type", "public.plain-text"},
       "hello\nworld"},
  };
  for (const Case& c : cases) {
    // The cases share one growing log, so its size before the run is the index of this run's first
    // entry.
    const std::size_t before = stand_in.log().size();
    AutomationResult<CommandOutput> got = run(run_shortcut(c.args));
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), (CommandOutput{"a", "", 0}));
    const std::vector<Value> log = stand_in.log();
    const Value& entry = log.at(before);
    std::vector<Value> argv = entry.find("argv")->as_array();
    if (c.input) {
      // Index 3 follows "run", the name and "--input-path". The path differs between runs, so it
      // is checked here and then replaced by the placeholder for the full comparison.
      const std::string path = argv.at(3).as_string();
      EXPECT_EQ(std::filesystem::path(path).parent_path(), stand_in.dir.at("tmp"));
      EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("kiv-shortcut-input-", 0), 0u) << path;
      argv[3] = "<input>";
      EXPECT_EQ(*entry.find("input"), Value(*c.input));
      // Only the owner may read or write the file, since the input text may be private.
      EXPECT_EQ(*entry.find("input_mode"), Value("0o600"));
      // Still there when the program looked again, just before it ended.
      EXPECT_EQ(log.at(before + 1), Value::object({{"input_after", true}}));
    }
    std::vector<Value> want(c.argv_without_path.begin(), c.argv_without_path.end());
    EXPECT_EQ(argv, want);
    EXPECT_EQ(stand_in.leftovers(), 0u);
  }
}

TEST(Shortcuts, InputFileIsCreatedExclusivelyAndTwoRunsNeverShareOne) {
  ShortcutsStandIn stand_in;
  // The delay makes the two runs overlap, so both input files are needed at the same time.
  stand_in.script(Value::object({{"delay_ms", 300}}));
  auto first = kiv::testing::start(run_shortcut({"A", "one", {}, {}}));
  auto second = kiv::testing::start(run_shortcut({"B", "two", {}, {}}));
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  std::vector<std::string> paths;
  // Entries of the two programs may interleave, so each input is matched by shortcut name rather
  // than by position. Lines without argv are the closing entries and are skipped.
  for (const Value& line : stand_in.log()) {
    if (const Value* argv = line.find("argv")) {
      paths.push_back(argv->as_array().at(3).as_string());
      EXPECT_EQ(*line.find("input"), Value(argv->as_array().at(1).as_string() == "A" ? "one" : "two"));
    }
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(stand_in.leftovers(), 0u);
}

TEST(Shortcuts, RefusalsAndFailures) {
  ShortcutsStandIn stand_in;
  EXPECT_EQ(run(run_shortcut({"", "x", {}, {}})).error().display(), "invalid input: shortcut name/identifier is empty");

  // Having this variable set is what marks the process as sandboxed; both operations must then
  // refuse before starting the program or leaving a file.
  stand_in.env.set("APP_SANDBOX_CONTAINER_ID", "c");
  AutomationResult<CommandOutput> sandboxed = run(run_shortcut({"S", "input", {}, {}}));
  EXPECT_EQ(sandboxed.error().display(),
            "automation backend not supported on this platform: process is running inside the macOS App Sandbox; "
            "`shortcuts(1)` invocation is denied by TCC and would fail silently. Disable the sandbox or call this "
            "from a non-sandboxed host.");
  EXPECT_EQ(run(list_shortcuts({})).error(), sandboxed.error());
  EXPECT_TRUE(stand_in.log().empty());
  EXPECT_EQ(stand_in.leftovers(), 0u);
  // Needed before the next steps, which would otherwise meet the sandbox refusal instead of their
  // own errors.
  stand_in.env.unset("APP_SANDBOX_CONTAINER_ID");

#ifndef __APPLE__
  stand_in.env.unset("KIV_SHORTCUTS_BIN");
  // An empty name is reported ahead of the unsupported platform, so the order of these two checks
  // is fixed here.
  EXPECT_EQ(run(run_shortcut({"", "x", {}, {}})).error().display(), "invalid input: shortcut name/identifier is empty");
  EXPECT_EQ(run(run_shortcut({"S", "x", {}, {}})).error().display(),
            "automation backend not supported on this platform: shortcuts is available only on macOS");
  EXPECT_EQ(run(list_shortcuts({})).error().display(),
            "automation backend not supported on this platform: shortcuts is available only on macOS");
  EXPECT_EQ(stand_in.leftovers(), 0u);
#endif

  // The path names no file, so starting the program fails; the message says "shortcuts" rather
  // than the configured path.
  stand_in.env.set("KIV_SHORTCUTS_BIN", stand_in.dir.at("missing"));
  EXPECT_EQ(run(run_shortcut({"S", "x", {}, {}})).error().display(),
            "could not spawn subprocess: shortcuts: No such file or directory (os error 2)");
  EXPECT_EQ(stand_in.leftovers(), 0u);

  // The working program is restored so that the temporary directory is the sole cause of the next
  // failure. The input file cannot be created there, and the log must show that nothing was
  // started.
  stand_in.env.set("KIV_SHORTCUTS_BIN", kiv::testing::stand_ins_dir() + "/shortcuts");
  stand_in.env.set("TMPDIR", stand_in.dir.at("no-such-dir"));
  AutomationResult<CommandOutput> unwritable = run(run_shortcut({"S", "x", {}, {}}));
  EXPECT_EQ(unwritable.error().display(), "i/o error: No such file or directory (os error 2)");
  EXPECT_TRUE(stand_in.log().empty());
}

TEST(Shortcuts, TimeLimitEndsTheProcessThenRemovesTheInput) {
  ShortcutsStandIn stand_in;
  // Thirty seconds is far beyond both limits below, so neither run can end by itself.
  stand_in.script(Value::object({{"delay_ms", 30000}, {"pid_file", stand_in.dir.at("pid")}}));
  // A limit of 0 expires at once instead of meaning no limit, and 2500 ms is reported as "2.5s".
  const std::pair<std::uint64_t, const char*> limits[] = {{0, "0ns"}, {2500, "2.5s"}};
  for (const auto& [ms, text] : limits) {
    AutomationResult<CommandOutput> got = run(run_shortcut({"Slow", "secret", {}, ms}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), std::string("subprocess failed (exit None): shortcuts run timed out after ") + text);
    EXPECT_EQ(got.error().output().stdout_text, "");
    EXPECT_EQ(stand_in.leftovers(), 0u);
  }
  // The second run had the time to start: it is gone, and it never saw its input vanish.
  if (std::filesystem::exists(stand_in.dir.at("pid"))) {
    const std::optional<pid_t> pid = kiv::testing::pid_in(stand_in.dir.at("pid"));
    ASSERT_TRUE(pid) << "the stand-in's pid file holds no pid";
    EXPECT_TRUE(kiv::testing::process_gone(*pid));
  }
  // A program ended early does not reach its second look at the input, so an `input_after` entry,
  // true or false, would mean it ran on to its end.
  for (const Value& line : stand_in.log()) EXPECT_EQ(line.find("input_after"), nullptr);
}

}  // namespace
}  // namespace kiv::automation
