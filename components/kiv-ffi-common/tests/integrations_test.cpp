// The integrations bridges against the osascript stand-in: the answer texts, the error objects,
// and a cancelled wait that returns only once the app program is gone.
#include "kiv/ffi_common/integrations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "kiv/base/runtime.hpp"
#include "kiv/integrations/health/sources.hpp"
#include "kiv/testing/env.hpp"
#include "runtime_waiter.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/osascript_stand_in.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/swift_stand_ins.hpp"

namespace kiv::ffi_common {
namespace integrations_test {

using integrations::IntegrationError;
using json::Value;

using RuntimeWaiter = test_support::CancellableWaiter;

// Folds both outcomes into one string, so a single comparison checks the outcome and its payload.
// The "ERR " prefix keeps an error object from passing for an answer, since both are JSON texts.
std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }

TEST(IntegrationsBridge, AnswersAreTheListingsWithSortedKeys) {
  kiv::testing::OsascriptStandIn osascript;
  RuntimeWaiter waiter;
  // The fixture is keyed by application path. It names Notes and Reminders but not Photos, which
  // is what the last expectation of this test relies on.
  osascript.fixture(R"({"/System/Applications/Notes.app": {"accounts": [{"id": "a", "name": "A", "notes": [
      {"id": "n", "name": "Bread", "plaintext": "", "container": {"name": "F"}}]}]},
    "/System/Applications/Reminders.app": {"lists": [{"id": "l", "name": "L", "reminders": []}]}})");
  // The lower-case query finds "Bread". The container's name comes out as folder, the note's
  // plaintext is left out, and the modification date the fixture doesn't give is written as null.
  EXPECT_EQ(text(notes_find_json(waiter, "bread", 50)),
            R"({"available":true,"backend":"notes_app","notes":[{"folder":"F","id":"n","modified":null,"name":"Bread"}],"reason":null})");
  EXPECT_EQ(text(notes_accounts_json(waiter)),
            R"({"accounts":[{"id":"a","name":"A"}],"available":true,"backend":"notes_app","reason":null})");
  EXPECT_EQ(text(reminders_lists_json(waiter)),
            R"({"available":true,"backend":"reminders_app","lists":[{"id":"l","name":"L"}],"reason":null})");
  // An empty list is still a good answer: available stays true and reason null, unlike the photos
  // case below.
  EXPECT_EQ(text(reminders_items_json(waiter, 3)),
            R"({"available":true,"backend":"reminders_app","reason":null,"reminders":[]})");
  // An application that can't be found is not an error of the bridge: r.ok() holds, and the
  // failure travels in available and reason beside an empty list.
  EXPECT_EQ(text(photos_albums_json(waiter)),
            R"({"albums":[],"available":false,"backend":"photos_app","reason":"Error: Application can't be found."})");
}

TEST(IntegrationsBridge, ErrorObjects) {
  // The encoders are called directly here, with no waiter and no program. The error's kind picks
  // the code and also the words put before the message.
  EXPECT_EQ(encode_integration_error(IntegrationError::not_implemented("calendar_list")),
            R"({"code":"not_implemented","message":"not yet implemented: calendar_list"})");
  EXPECT_EQ(encode_integration_error(IntegrationError::backend("osascript: x")),
            R"({"code":"backend","message":"integration backend error: osascript: x"})");
  EXPECT_EQ(encode_parse_error("parse SendRequest: missing field `to` at line 1 column 2"),
            R"({"code":"parse","message":"parse SendRequest: missing field `to` at line 1 column 2"})");
  // A conversion error shares the code "backend" but gets no "integration backend error: " prefix.
  // The quotes in the text must come out escaped, or the object would not parse.
  EXPECT_EQ(encode_conversion_error("bad \"text\""), R"({"code":"backend","message":"bad \"text\""})");
}

TEST(IntegrationsBridge, ACancelledWaitReturnsOnceTheProgramIsGone) {
  kiv::testing::OsascriptStandIn osascript;
  RuntimeWaiter waiter;
  // The delay of 60000 ms keeps the program running well past the cancel, and the pid file tells
  // the canceller that it has started.
  osascript.script(Value::object({{"delay_ms", 60000}, {"pid_file", osascript.path("pid")}}));
  // The bridge call blocks this thread, so the cancel has to come from another. Waiting for the
  // pid file makes it hit a running program rather than one not yet started. The thread uses
  // osascript and waiter by reference and is declared after them, so it is joined before they are
  // destroyed, even when an ASSERT returns early.
  std::jthread canceller([&] {
    kiv::testing::eventually([&] { return std::filesystem::exists(osascript.path("pid")); }, std::chrono::seconds(30));
    waiter.token.cancel();
  });
  const BridgeResult result = photos_albums_json(waiter);
  const std::optional<pid_t> pid = osascript.pid_from("pid");
  ASSERT_TRUE(pid) << "the stand-in wrote no pid";
  // Looked at straight after the bridge returns and before the join: a program that outlived the
  // wait should show up here.
  EXPECT_TRUE(kiv::testing::process_gone(*pid));
  canceller.join();
  // For this listing a cancel is an unavailable answer like other backend failures, so no "ERR "
  // appears.
  EXPECT_EQ(text(result),
            R"({"albums":[],"available":false,"backend":"photos_app","reason":"integration backend error: osascript cancelled"})");
}

TEST(HelperBridges, AnswersWithSortedKeysAndErrorObjects) {
  kiv::testing::SwiftStandIns tools;
  RuntimeWaiter waiter;
  // The keys stand unsorted on purpose, in the event and in its attendee, so the expected texts
  // show that nested objects are sorted too.
  const std::string event =
      R"({"id":"e1","calendar_id":"c1","title":"T","start":"2024-05-01T09:00:00Z","end":"2024-05-01T10:00:00Z","all_day":false,"location":null,"notes":"n","attendees":[{"role":"chair","is_current_user":false}]})";
  // Each helper command has its own canned result. Four print JSON and exit normally; delete exits
  // with 1 and writes to standard error.
  tools.helper_fixture(Value::object({
      {"calendars", Value::object({{"stdout", R"({"available":false,"backend":"eventkit","reason":"Calendar permission is denied","calendars":[]})"}})},
      {"events", Value::object({{"stdout", R"({"available":true,"backend":"eventkit","events":[)" + event + "]}"}})},
      {"create", Value::object({{"stdout", R"({"ok":true,"event":)" + event + "}"}})},
      {"delete", Value::object({{"exit", 1}, {"stderr", "Trace/breakpoint trap\n"}})},
      {"contacts", Value::object({{"stdout", R"({"available":true,"backend":"contacts_framework","contacts":[],"total":0})"}})},
  }));
  EXPECT_EQ(text(calendar_list_json(waiter)),
            R"({"available":false,"backend":"eventkit","calendars":[],"reason":"Calendar permission is denied"})");
  const json::Timestamp start = json::parse_rfc3339("2024-05-01T00:00:00Z");
  // The helper's output has no reason, yet the answer carries "reason":null.
  EXPECT_EQ(text(calendar_events_json(waiter, start, start + std::chrono::hours(24), {"c1"})),
            R"({"available":true,"backend":"eventkit","events":[{"all_day":false,"attendees":[{"is_current_user":false,"role":"chair"}],"calendar_id":"c1","end":"2024-05-01T10:00:00Z","id":"e1","location":null,"notes":"n","start":"2024-05-01T09:00:00Z","title":"T"}],"reason":null})");
  // The start, 11:00 at +02:00, is 09:00Z and so an hour before the end, although its text sorts
  // after it. The event in the answer is the one the helper printed, not the input echoed back.
  EXPECT_EQ(text(calendar_create_event_json(waiter, R"({"calendar_id":"c1","title":"T","start":"2024-05-01T11:00:00+02:00","end":"2024-05-01T10:00:00Z"})")),
            R"({"event":{"all_day":false,"attendees":[{"is_current_user":false,"role":"chair"}],"calendar_id":"c1","end":"2024-05-01T10:00:00Z","id":"e1","location":null,"notes":"n","start":"2024-05-01T09:00:00Z","title":"T"},"ok":true,"reason":null})");
  // A failed exit becomes an error object here, not an unavailable answer. The message takes the
  // helper's standard error without its final newline.
  EXPECT_EQ(text(calendar_delete_event_json(waiter, "e1")),
            R"(ERR {"code":"backend","message":"integration backend error: eventkit swift failed: Trace/breakpoint trap"})");
  EXPECT_EQ(text(contacts_find_json(waiter, "ann", 5, {})),
            R"({"available":true,"backend":"contacts_framework","contacts":[],"reason":null,"total":0})");
  // The count is taken after the calls that do run the helper, so comparing with it later shows
  // whether the bad inputs started another run.
  const std::size_t runs = tools.log("HELPER").size();

  // Undecodable input starts nothing.
  EXPECT_EQ(text(calendar_create_event_json(waiter, R"({"calendar_id":"c1","title":"T","start":"2024-05-01"})")),
            R"(ERR {"code":"parse","message":"parse EventCreateInput: premature end of input at line 1 column 52"})");
  // The column is where reading stopped: "n" could begin null, and the "o" at column 2 rules that
  // out. In the input before, column 52 is the closing quote of the date that has no time.
  EXPECT_EQ(text(calendar_update_event_json(waiter, "not json")),
            R"(ERR {"code":"parse","message":"parse EventUpdateInput: expected ident at line 1 column 2"})");
  EXPECT_EQ(tools.log("HELPER").size(), runs);
}

TEST(HelperBridges, AccountsAnswersAndBackendErrors) {
  kiv::testing::SwiftStandIns tools;
  RuntimeWaiter waiter;
  tools.swift_fixture(Value::object({{"accounts", Value::object({{"stdout", R"({"available":true,"provider":"apple_internet_accounts","accounts":[]})"}})}}));
  EXPECT_EQ(text(accounts_list_json(waiter)),
            R"({"accounts":[],"available":true,"provider":"apple_internet_accounts","reason":null})");
  EXPECT_EQ(text(accounts_open_json(waiter)), R"({"opened":true})");
  // Makes the next open end with status 2; the call before it shows the same request succeeding.
  tools.env().set("KIV_OPEN_EXIT", "2");
  EXPECT_EQ(text(accounts_open_json(waiter)),
            R"(ERR {"code":"backend","message":"accounts backend failed: open: exit status: 2"})");
  // Valid JSON from a program that exits normally, but an empty array where a listing of 3
  // elements is expected, so the failure comes from decoding alone.
  tools.swift_fixture(Value::object({{"accounts", Value::object({{"stdout", "[]"}})}}));
  EXPECT_EQ(text(accounts_list_json(waiter)),
            R"(ERR {"code":"backend","message":"accounts backend failed: internet accounts json: invalid length 0, expected struct SwiftListing with 3 elements at line 1 column 2"})");
}

TEST(HealthBridges, AnswersWithSortedKeys) {
  kiv::testing::SwiftStandIns tools;
  // The sleep and activity answers below depend on no token being found, so the settings of the
  // machine running the test must not reach them.
  kiv::testing::ScopedEnv env{"KIV_FITBIT_TOKEN", "KIV_SECURITY_BIN"};
  RuntimeWaiter waiter;
  tools.swift_fixture(Value::object({{"healthkit", Value::object({{"stdout", "true\n"}})}}));
  // The probe's "true" is accepted with its trailing newline. The guidance is pasted into the
  // expected JSON as it stands, so a quote or backslash in that constant would need escaping here.
  EXPECT_EQ(text(health_status_json(waiter)),
            R"({"available":true,"backend":"healthkit","guidance":")" + std::string(integrations::kHealthGuidance) +
                R"(","paired":true,"reason":null})");
  const json::Timestamp t = json::parse_rfc3339("2024-03-01T00:00:00Z");
  // A calendar date is built from whole days, hence the floor; this gives 2024-03-01.
  const integrations::CalendarDate day{std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t))};
  const std::string reason(integrations::kHealthNeedsFitbitToken);
  EXPECT_EQ(text(health_sleep_json(waiter, t, t)),
            R"({"available":false,"backend":"healthkit","reason":")" + reason + R"(","windows":[]})");
  EXPECT_EQ(text(health_activity_json(waiter, day, day)),
            R"({"available":false,"backend":"healthkit","days":[],"reason":")" + reason + R"("})");
  // Workouts give a reason of their own, not the token one shared by sleep and activity.
  EXPECT_EQ(text(health_workouts_json(waiter)),
            R"({"available":false,"backend":"healthkit","reason":"HealthKit is available only on macOS","workouts":[]})");
}

TEST(HealthBridges, ACancelledStatusWaitReturnsOnceTheProbeIsGone) {
  kiv::testing::SwiftStandIns tools;
  RuntimeWaiter waiter;
  const std::string pid_file = tools.path("pid");
  // The probe is set up to print "true", as in the test above, so a failure reason at the end
  // comes from the cancel and not from a bad output.
  tools.swift_fixture(Value::object(
      {{"healthkit", Value::object({{"stdout", "true"}, {"delay_ms", 60000}, {"pid_file", pid_file}})}}));
  std::jthread canceller([&] {
    kiv::testing::eventually([&] { return std::filesystem::exists(pid_file); }, std::chrono::seconds(30));
    waiter.token.cancel();
  });
  const BridgeResult result = health_status_json(waiter);
  canceller.join();
  const std::optional<pid_t> pid = kiv::testing::pid_in(pid_file);
  ASSERT_TRUE(pid) << "the probe wrote no pid";
  EXPECT_TRUE(kiv::testing::process_gone(*pid));
  // Parsing the text also shows that the bridge gave an answer, as the "ERR " prefix is not JSON.
  // The cancel is reported as a failed probe.
  EXPECT_EQ(json::parse(text(result))["reason"], Value(std::string(integrations::kHealthProbeFailedReason)));
}

}  // namespace
}  // namespace kiv::ffi_common

namespace kiv::ffi_common {
namespace integrations_test {

TEST(MailMessagesBridges, RequestsAreReadFirstAndFailuresAreErrorObjects) {
  kiv::testing::OsascriptStandIn osascript;
  test_support::CancellableWaiter waiter;
  const auto run_text = [](const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; };
  // Column 35 is the closing quote of the string given where a list of recipients is expected.
  EXPECT_EQ(run_text(mail_send_json(waiter, R"({"account_id":"","to":"a@x.example"})")),
            R"(ERR {"code":"parse","message":"parse SendRequest: invalid type: string \"a@x.example\", expected a sequence at line 1 column 35"})");
  EXPECT_EQ(run_text(messages_send_json(waiter, "")),
            R"(ERR {"code":"parse","message":"parse Messages SendRequest: EOF while parsing a value at line 1 column 0"})");
  // Must come before the calls below, which do run the program and leave a log.
  EXPECT_FALSE(std::filesystem::exists(osascript.path("log.jsonl")));

  osascript.script(Value::object({{"exit", 1}, {"stderr_base64", "Ym9vbQ=="}}));
  const std::string boom = R"(ERR {"code":"backend","message":"integration backend error: osascript failed: boom"})";
  // The first call to run the program, so it is entry 0 of the log; the send after it is entry 1.
  // The last expectation depends on this order.
  EXPECT_EQ(run_text(mail_inbox_json(waiter, {"A1"})), boom);
  EXPECT_EQ(run_text(messages_send_json(waiter, R"({"recipient":"a","body":"b","service_id":"S"})")), boom);
  // The chats listing turns the failure into an unavailable answer (no sqlite3 is named here).
  kiv::testing::ScopedEnv no_sqlite({"KIV_SQLITE3_BIN"});
  EXPECT_EQ(run_text(messages_chats_json(waiter, 7)),
            R"({"available":false,"backend":"messages_app","chats":[],"reason":"integration backend error: osascript failed: boom"})");
  // The limit 7 reaches the script as the text "7", after the command word.
  EXPECT_EQ(osascript.log().back()["argv"], json::parse(R"(["-l","JavaScript","-","chats","7"])"));
  // Argument 4 follows "-l", "JavaScript", "-" and the command word: the whole request is passed
  // as one argument.
  EXPECT_EQ(osascript.log()[1]["argv"][4], Value(R"({"recipient":"a","body":"b","service_id":"S"})"));
}

}  // namespace
}  // namespace kiv::ffi_common
