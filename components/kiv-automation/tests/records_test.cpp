#include <gtest/gtest.h>

#include "kiv/automation/records.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::automation {
namespace {

using kiv::json::read;
using kiv::testing::text_error;

TEST(ShortcutArgs, Read) {
  for (const char* text : {"{}", "[]", R"({"folder":null})"}) EXPECT_EQ(read<ListShortcutsArgs>(text), ListShortcutsArgs{}) << text;
  EXPECT_EQ(read<ListShortcutsArgs>(R"(["Work",true])"), (ListShortcutsArgs{"Work", true}));
  EXPECT_EQ(read<RunShortcutArgs>(R"({"name_or_id":"s","timeout_ms":null})").timeout_ms, std::nullopt);
  EXPECT_EQ(read<RunShortcutArgs>(R"(["s",null,"public.plain-text",500])").timeout_ms, 500u);
  EXPECT_EQ(text_error<RunShortcutArgs>(R"({"name_or_id":"s","timeout_ms":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(text_error<RunShortcutArgs>(R"({"name_or_id":"s","timeout_ms":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(text_error<RunShortcutArgs>("[]"), "invalid length 0, expected struct RunShortcutArgs with 4 elements");
  EXPECT_EQ(text_error<RunShortcutArgs>(R"({"Name_Or_Id":"s"})"), "missing field `name_or_id`");
  EXPECT_EQ(text_error<ListShortcutsArgs>("5"), "invalid type: integer `5`, expected struct ListShortcutsArgs");
}

TEST(Notifications, ArgsAndResult) {
  EXPECT_EQ(read<LocalNotificationArgs>(R"({"title":" ","body":""})"), (LocalNotificationArgs{" ", "", {}, {}}));
  EXPECT_EQ(text_error<LocalNotificationArgs>(R"(["t"])"),
            "invalid length 1, expected struct LocalNotificationArgs with 4 elements");
  EXPECT_EQ(text_error<LocalNotificationArgs>(R"({"title":"t","body":"b","sound":1})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(kiv::json::write(NotificationResult{}),
            R"({"delivered":true,"platform":"macos","backend":"user-notification-apple-event"})");
}

}  // namespace
}  // namespace kiv::automation
