#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/a2ui.hpp"
#include "kiv/ffi_common/automation.hpp"
#include "kiv/ffi_common/nlp.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/osascript_stand_in.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "runtime_waiter.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::ffi_common {
namespace automation_test {

using json::Value;

using RuntimeWaiter = test_support::RuntimeWaiter<>;

std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

TEST(AutomationBridge, ArgumentsAreReadBeforeAnythingRuns) {
  kiv::testing::OsascriptStandIn stand_in;
  RuntimeWaiter waiter;
  const std::pair<BridgeResult, const char*> cases[] = {
      {run_applescript_json(waiter, "{}"), "ERR invalid args: missing field `script` at line 1 column 2"},
      {run_applescript_json(waiter, "[1"), "ERR invalid args: invalid type: integer `1`, expected a string at line 1 column 2"},
      {run_applescript_json(waiter, "7"), "ERR invalid args: invalid type: integer `7`, expected struct RunAppleScriptArgs at line 1 column 1"},
      {run_powershell_json("{}"), "ERR invalid args: missing field `script` at line 1 column 2"},
      {run_powershell_json(R"({"script":"x"})"),
       "ERR automation backend not supported on this platform: powershell.exe is only available on Windows"},
      {list_shortcuts_json(waiter, R"({"folder":1})"), "ERR invalid args: invalid type: integer `1`, expected a string at line 1 column 11"},
      {run_shortcut_json(waiter, R"({"input":"x"})"), "ERR invalid args: missing field `name_or_id` at line 1 column 13"},
      {run_shortcut_json(waiter, R"({"name_or_id":""})"), "ERR invalid input: shortcut name/identifier is empty"},
      {local_notification_json(waiter, R"({"title":"t"})"), "ERR invalid args: missing field `body` at line 1 column 13"},
      {local_notification_json(waiter, R"({"title":"   ","body":""})"), "ERR title is required"},
      {local_notification_json(waiter, R"({"title":"t","body":" \n"})"), "ERR body is required"},
      {run_applescript_json(waiter, R"({"script":""})"), "ERR invalid input: script source is empty"},
  };
  for (const auto& [result, want] : cases) {
    EXPECT_EQ(text(result), want);
    EXPECT_EQ(result.ok() ? ErrorKind::runtime_error : result.error().kind, ErrorKind::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(stand_in.path("log.jsonl")));
}

TEST(AutomationBridge, AnswersAsJsonText) {
  kiv::testing::OsascriptStandIn stand_in;
  RuntimeWaiter waiter;
  stand_in.script(Value::object({{"stdout", "42\n"}}));
  EXPECT_EQ(text(run_applescript_json(waiter, R"({"script":"return 42","language":"jxa"})")),
            R"({"stdout":"42","stderr":"","exit_code":0})");
  EXPECT_EQ(text(local_notification_json(waiter, R"({"title":"t","body":"b","sound":"Glass"})")),
            R"({"delivered":true,"platform":"macos","backend":"user-notification-apple-event"})");
  EXPECT_EQ(stand_in.log().at(1)["argv"], Value::array({"-l", "AppleScript", "-", "t", "b", "", "Glass"}));

  kiv::testing::TempDir dir;
  kiv::testing::ScopedEnv env{"KIV_SHORTCUTS_BIN", "KIV_SHORTCUTS_LIST", "KIV_SHORTCUTS_SCRIPT", "KIV_SHORTCUTS_LOG"};
  env.set("KIV_SHORTCUTS_BIN", kiv::testing::stand_ins_dir() + "/shortcuts");
  env.set("KIV_SHORTCUTS_LIST", dir.write("list", "Get Weather! (W-1)\nPlain\n"));
  EXPECT_EQ(text(list_shortcuts_json(waiter, R"({"with_identifiers":true})")),
            R"([{"name":"Get Weather!","identifier":"W-1","tool_slug":"shortcut_get_weather",)"
            R"("tool_description":"Run the macOS Shortcut \"Get Weather!\" (id=W-1).","parameters_schema":)"
            R"({"properties":{"input":{"description":"Optional input text passed to the shortcut as Shortcut )"
            R"(Input.","type":"string"}},"type":"object"}},{"name":"Plain","identifier":null,)"
            R"("tool_slug":"shortcut_plain","tool_description":"Run the macOS Shortcut \"Plain\".",)"
            R"("parameters_schema":{"properties":{"input":{"description":"Optional input text passed to the )"
            R"(shortcut as Shortcut Input.","type":"string"}},"type":"object"}}])");
  env.set("KIV_SHORTCUTS_SCRIPT", dir.write("script.json", R"({"stdout":"out\n","stderr":"warn","exit":0})"));
  EXPECT_EQ(text(run_shortcut_json(waiter, R"({"name_or_id":"Plain","input":"in"})")),
            R"({"stdout":"out","stderr":"warn","exit_code":0})");
  env.set("KIV_SHORTCUTS_SCRIPT", dir.write("script.json", R"({"stderr":"no such shortcut\n","exit":1})"));
  EXPECT_EQ(text(run_shortcut_json(waiter, R"({"name_or_id":"Nope"})")),
            "ERR subprocess failed (exit Some(1)): no such shortcut");
}

TEST(NlpBridge, ObjectsAndTheLinuxAnswer) {
  EXPECT_EQ(text(nlp_tokenize_json("")), R"({"backend":"apple","tokens":[]})");
  EXPECT_EQ(text(nlp_extract_entities_json("")), R"({"backend":"apple","entities":[]})");
  EXPECT_EQ(text(nlp_identify_language_json("")), "ERR nlp: invalid input: empty text");
#ifndef __APPLE__
  EXPECT_EQ(text(nlp_tokenize_json("Hello, world!")), "ERR nlp: unsupported on this platform");
  EXPECT_EQ(text(nlp_identify_language_json("Hello")), "ERR nlp: unsupported on this platform");
  EXPECT_EQ(text(nlp_extract_entities_json("Ada")), "ERR nlp: unsupported on this platform");
#endif
  EXPECT_EQ(json::to_string(entity_value({"Oslo", "place_name", 6, 10})),
            R"({"byte_range":[6,10],"kind":"place_name","text":"Oslo"})");
}

TEST(A2uiBridge, AnswersNullOrTheErrorText) {
  EXPECT_EQ(text(a2ui_validate_payload_json("null")), "null");
  EXPECT_EQ(text(a2ui_validate_payload_json(R"({"type":"NoSuchComponent"})")), "null");
  EXPECT_EQ(text(a2ui_validate_payload_json("[1, 2")), "ERR invalid JSON payload: EOF while parsing a list at line 1 column 5");
  const std::string over = "\"" + std::string(524288 - 1, 'x') + "\"";
  EXPECT_EQ(text(a2ui_validate_payload_json(over)), "ERR A2UI limit exceeded: payload is 524289 bytes; max is 524288");
}

}  // namespace
}  // namespace kiv::ffi_common
