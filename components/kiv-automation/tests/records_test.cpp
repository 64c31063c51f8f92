/*
 * Checks how the automation records are read from and written to JSON. Reading is tried with
 * objects and with arrays by position, with defaults for missing or null fields, and with the
 * exact error texts for bad input. Writing is compared as whole strings, so key names, key order
 * and explicit nulls are fixed too. No program is run here.
 */
#include <gtest/gtest.h>

#include "kiv/automation/records.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::automation {
namespace records_test {

using kiv::json::read;
using kiv::testing::text_error;

TEST(ShortcutArgs, Read) {
  // An empty array is accepted because both fields have defaults; a null folder reads the same as
  // a missing one.
  for (const char* text : {"{}", "[]", R"({"folder":null})"}) EXPECT_EQ(read<ListShortcutsArgs>(text), ListShortcutsArgs{}) << text;
  EXPECT_EQ(read<ListShortcutsArgs>(R"(["Work",true])"), (ListShortcutsArgs{"Work", true}));
  EXPECT_EQ(read<RunShortcutArgs>(R"({"name_or_id":"s","timeout_ms":null})").timeout_ms, std::nullopt);
  // Position decides: "s" is the name, null the input, then the output type, and 500 the time-out.
  EXPECT_EQ(read<RunShortcutArgs>(R"(["s",null,"public.plain-text",500])").timeout_ms, 500u);
  EXPECT_EQ(text_error<RunShortcutArgs>(R"({"name_or_id":"s","timeout_ms":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(text_error<RunShortcutArgs>(R"({"name_or_id":"s","timeout_ms":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  // Unlike the empty list arguments above, this record has a required field. The message counts
  // all four fields, the optional ones included.
  EXPECT_EQ(text_error<RunShortcutArgs>("[]"), "invalid length 0, expected struct RunShortcutArgs with 4 elements");
  // Keys are case-sensitive. The misspelt one is passed over as unknown, and the error is about
  // the field that is then missing.
  EXPECT_EQ(text_error<RunShortcutArgs>(R"({"Name_Or_Id":"s"})"), "missing field `name_or_id`");
  EXPECT_EQ(text_error<ListShortcutsArgs>("5"), "invalid type: integer `5`, expected struct ListShortcutsArgs");
}

TEST(Notifications, ArgsAndResult) {
  // A blank title and an empty body read without error: blankness is judged by
  // validate_notification, not by the reader.
  EXPECT_EQ(read<LocalNotificationArgs>(R"({"title":" ","body":""})"), (LocalNotificationArgs{" ", "", {}, {}}));
  EXPECT_EQ(text_error<LocalNotificationArgs>(R"(["t"])"),
            "invalid length 1, expected struct LocalNotificationArgs with 4 elements");
  EXPECT_EQ(text_error<LocalNotificationArgs>(R"({"title":"t","body":"b","sound":1})"),
            "invalid type: integer `1`, expected a string");
  // A default-made result already holds the success report, which is what local_notification
  // returns.
  EXPECT_EQ(kiv::json::write(NotificationResult{}),
            R"({"delivered":true,"platform":"macos","backend":"user-notification-apple-event"})");
}

}  // namespace
}  // namespace kiv::automation

namespace kiv::automation {
namespace records_test {

using kiv::json::read;
using kiv::testing::text_error;

TEST(ScriptArgs, AppleScript) {
  const auto plain = read<RunAppleScriptArgs>(R"({"script":"return 1"})");
  EXPECT_EQ(plain, (RunAppleScriptArgs{.script = "return 1"}));
  EXPECT_FALSE(runs_as_javascript(plain));
  // The unknown key x is ignored, and null for an optional field equals leaving it out.
  EXPECT_EQ(read<RunAppleScriptArgs>(R"({"script":"s","timeout_ms":null,"language":null,"x":1})"),
            RunAppleScriptArgs{.script = "s"});
  EXPECT_EQ(read<RunAppleScriptArgs>(R"(["s","jxa",["a","b"],250])"),
            (RunAppleScriptArgs{.script = "s", .language = "jxa", .args = {"a", "b"}, .timeout_ms = 250}));
  // Only the two exact lowercase spellings select JavaScript; other spellings, the empty string
  // included, fall back to AppleScript without an error.
  const std::pair<const char*, bool> languages[] = {
      {"jxa", true}, {"javascript", true}, {"JavaScript", false}, {"JXA", false}, {"applescript", false}, {"", false}};
  for (const auto& [language, javascript] : languages) {
    EXPECT_EQ(runs_as_javascript({.script = "s", .language = language}), javascript) << language;
  }
  kiv::testing::expect_failures<RunAppleScriptArgs>({
      {"{}", "missing field `script`"},
      {R"({"script":"s","language":1})", "invalid type: integer `1`, expected a string"},
      {R"({"script":"s","args":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"script":"s","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"script":"s","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"script":"s","script":"t"})", "duplicate field `script`", true},
  });
}

TEST(ScriptArgs, PowerShell) {
  EXPECT_EQ(read<RunPowerShellArgs>(R"({"script":"Get-Date","timeout_ms":null})"), (RunPowerShellArgs{.script = "Get-Date"}));
  EXPECT_EQ(read<RunPowerShellArgs>(R"({"script":"s","timeout_ms":9})").timeout_ms, 9u);
  EXPECT_EQ(text_error<RunPowerShellArgs>("{}"), "missing field `script`");
  // Text after the first complete value is refused, even when it is itself valid JSON.
  EXPECT_EQ(text_error<RunPowerShellArgs>(R"({"script":"s"} {})"), "trailing characters");
}

TEST(ScriptResults, Written) {
  // The final line feed is written as it stands: stripping belongs to command_output, not to the
  // record.
  EXPECT_EQ(kiv::json::write(CommandOutput{.stdout_text = "out\n", .stderr_text = ""}),
            R"({"stdout":"out\n","stderr":"","exit_code":null})");
  // Exit codes are signed, so -1 is written as a number and stays distinct from null for no code.
  EXPECT_EQ(kiv::json::write(CommandOutput{.stderr_text = "e", .exit_code = -1}),
            R"({"stdout":"","stderr":"e","exit_code":-1})");
  // The first tool has no identifier and the second no schema. Both keys must appear as null
  // instead of being left out, and an empty description stays an empty string.
  EXPECT_EQ(kiv::json::write(std::vector<ToolkitTool>{
                {.name = "Make GIF", .tool_slug = "shortcut_make_gif", .tool_description = "Run the shortcut",
                 .parameters_schema = kiv::json::parse(R"({"type":"object"})")},
                {.name = "B", .identifier = "ID-1", .tool_slug = "b", .tool_description = ""}}),
            R"([{"name":"Make GIF","identifier":null,"tool_slug":"shortcut_make_gif","tool_description":"Run the shortcut",)"
            R"("parameters_schema":{"type":"object"}},)"
            R"({"name":"B","identifier":"ID-1","tool_slug":"b","tool_description":"","parameters_schema":null}])");
}

}  // namespace
}  // namespace kiv::automation
