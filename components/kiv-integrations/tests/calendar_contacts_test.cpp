#include <gtest/gtest.h>

#include <chrono>

#include "kiv/base/diag_capture.hpp"
#include "kiv/integrations/accounts/accounts.hpp"
#include "kiv/integrations/calendar/calendar.hpp"
#include "kiv/integrations/contacts/contacts.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/integrations/helpers/swift_sources.hpp"
#include "kiv/testing/swift_stand_ins.hpp"

namespace kiv::integrations {
namespace calendar_contacts_test {

using kiv::json::Value;
using kiv::testing::SwiftStandIns;
using namespace std::chrono_literals;

Value answer(std::string_view stdout_text) { return Value::object({{"stdout", std::string(stdout_text)}}); }

kiv::json::Timestamp at(std::string_view text) { return parse_date_time(text); }

constexpr std::string_view kEvent =
    R"({"id":"e1","calendar_id":"c1","title":"Standup","start":"2024-05-01T09:00:00Z","end":"2024-05-01T09:15:00Z",)"
    R"("all_day":false,"attendees":[{"email":"a@x.org","status":"accepted","role":"chair","is_current_user":true}],)"
    R"("status":"confirmed"})";

TEST(Calendar, CommandsArgumentsAndAnswers) {
  SwiftStandIns tools;
  tools.helper_fixture(Value::object({
      {"calendars", answer(R"({"available":true,"backend":"eventkit","calendars":[{"id":"c1","title":"Work","source":"iCloud","color":"#FF8000","writable":true}]})")},
      {"events", answer(std::string(R"({"available":true,"backend":"eventkit","events":[)") + std::string(kEvent) + "]}")},
      {"create", answer(std::string(R"({"ok":true,"event":)") + std::string(kEvent) + "}")},
      {"update", answer(std::string(R"({"ok":true,"event":)") + std::string(kEvent) + "}")},
      {"delete", answer(R"({"ok":false,"reason":"calendar_is_read_only"})")},
  }));

  IntegrationResult<CalendarListing> calendars = list_calendars();
  ASSERT_TRUE(calendars.ok()) << calendars.error().text();
  ASSERT_EQ(calendars.value().calendars.size(), 1u);
  EXPECT_EQ(calendars.value().calendars[0].color, "#FF8000");

  IntegrationResult<EventListing> events =
      list_calendar_events(at("2024-05-01T08:00:00+01:00"), at("2024-05-01T18:00:00.5Z"), {"c1", "c 2"});
  ASSERT_TRUE(events.ok()) << events.error().text();
  ASSERT_EQ(events.value().events.size(), 1u);
  EXPECT_EQ(events.value().events[0].attendees[0].email, "a@x.org");

  calendar::EventCreateInput create{.calendar_id = "c1",
                                    .title = "Standup",
                                    .start = at("2024-05-01T11:00:00+02:00"),
                                    .end = at("2024-05-01T09:15:00.250Z"),
                                    .location = "Room \"A\""};
  IntegrationResult<EventMutationResult> created = create_calendar_event(create);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_TRUE(created.value().ok);
  EXPECT_EQ(created.value().event->id, "e1");

  calendar::EventUpdateInput update{.event_id = "e1", .all_day = true, .notes = "", .url = ""};
  ASSERT_TRUE(update_calendar_event(update).ok());

  IntegrationResult<EventMutationResult> deleted = delete_calendar_event("e1; rm -rf /");
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted.value().ok);
  EXPECT_EQ(deleted.value().reason, "calendar_is_read_only");

  std::vector<Value> argv;
  for (const Value& run : tools.log("HELPER")) argv.push_back(run["argv"]);
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], kiv::json::parse(R"(["calendars"])"));
  EXPECT_EQ(argv[1], kiv::json::parse(R"(["events","2024-05-01T07:00:00+00:00","2024-05-01T18:00:00.500+00:00","c1","c 2"])"));
  EXPECT_EQ(argv[2][0], Value("create"));
  EXPECT_EQ(argv[2][1].as_string(),
            R"({"calendar_id":"c1","title":"Standup","start":"2024-05-01T09:00:00Z","end":"2024-05-01T09:15:00.250Z",)"
            R"("all_day":false,"notes":null,"location":"Room \"A\"","url":null})");
  EXPECT_EQ(argv[3][1].as_string(),
            R"({"event_id":"e1","title":null,"start":null,"end":null,"all_day":true,"notes":"","location":null,"url":""})");
  EXPECT_EQ(argv[4], kiv::json::parse(R"(["delete","e1; rm -rf /"])"));
  // One build for all of them.
  EXPECT_EQ(tools.log("SWIFTC").size(), 1u);
}

TEST(Calendar, UnparseableUrlIsRefusedBeforeAnythingRuns) {
  SwiftStandIns tools;
  tools.helper_fixture(Value::object({{"*", answer(R"({"ok":true})")}}));
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://example.org/a?b=c", true}, {"mailto:ann@example.org", true}, {"x-apple.tel+1:123", true},
      {"example.org/page", false},         {"://example.org", false},        {"1http://example.org", false},
      {"https://exa mple.org", false},     {"https://example.org\n", false}, {"ht_tp://example.org", false},
  };
  for (const auto& c : cases) {
    const std::size_t runs_before = tools.log("HELPER").size();
    calendar::EventCreateInput create{.calendar_id = "c1", .title = "T", .start = at("2024-05-01T09:00:00Z"),
                                      .end = at("2024-05-01T10:00:00Z"), .url = c.url};
    calendar::EventUpdateInput update{.event_id = "e1", .url = c.url};
    for (IntegrationResult<EventMutationResult> result : {create_calendar_event(create), update_calendar_event(update)}) {
      ASSERT_TRUE(result.ok()) << c.url;
      EXPECT_EQ(result.value().ok, c.accepted) << c.url;
      if (!c.accepted) {
        EXPECT_EQ(result.value().reason, "invalid_url") << c.url;
      }
    }
    EXPECT_EQ(tools.log("HELPER").size() - runs_before, c.accepted ? 2u : 0u) << c.url;
  }
  // The empty address clears (update) or is left out (create): both still run.
  calendar::EventUpdateInput clear{.event_id = "e1", .url = ""};
  IntegrationResult<EventMutationResult> cleared = update_calendar_event(clear);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value().ok);
}

TEST(Calendar, AuthStatusIsUnknownOnAnyFailure) {
  SwiftStandIns tools;
  tools.helper_fixture(Value::object({{"auth-status", answer(R"({"status":"write_only"})")}}));
  EXPECT_EQ(calendar_auth_status(), "write_only");

  auto capture = std::make_shared<kiv::base::diag::CaptureCollector>();
  kiv::base::diag::ScopedCollector scoped(capture);
  tools.helper_fixture(Value::object({{"auth-status", answer("{\"state\":1}")}}));
  EXPECT_EQ(calendar_auth_status(), "unknown");
  tools.helper_fixture(
      Value::object({{"auth-status", Value::object({{"exit", 1}, {"stderr", "dyld: missing symbol"}})}}));
  EXPECT_EQ(calendar_auth_status(), "unknown");

  std::vector<std::string> errors;
  for (const auto& event : capture->events()) {
    if (event.target != "kiv_integrations::calendar::backend") continue;
    EXPECT_EQ(event.level, kiv::base::diag::Level::debug);
    EXPECT_EQ(event.message, "calendar auth-status helper failed; reporting unknown");
    errors.push_back(event.field_text("error").value_or(""));
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "integration backend error: eventkit json: missing field `status` at line 1 column 11",
                        "integration backend error: eventkit swift failed: dyld: missing symbol"}));

  // A helper that cannot be built: "unknown" for the status, the build's text for the rest.
  tools.env().set("KIV_SWIFTC_EXIT", "1");
  tools.env().set("KIV_NATIVE_HELPER_DIR", tools.path("fresh"));
  EXPECT_EQ(calendar_auth_status(), "unknown");
  IntegrationResult<CalendarListing> listing = list_calendars();
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().text(),
            "integration backend error: eventkit helper compile failed with status exit status: 1");
}

TEST(Calendar, ReadingErrors) {
  SwiftStandIns tools;
  tools.helper_fixture(Value::object({
      {"create", answer(R"({"ok":"yes"})")},
      {"events", answer(R"({"available":true,"backend":"eventkit"})")},
  }));
  calendar::EventCreateInput create{.calendar_id = "c1", .title = "T", .start = at("2024-05-01T09:00:00Z"),
                                    .end = at("2024-05-01T10:00:00Z")};
  IntegrationResult<EventMutationResult> created = create_calendar_event(create);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(),
            "integration backend error: eventkit json: invalid type: string \"yes\", expected a boolean at line 1 "
            "column 11");
  IntegrationResult<EventListing> events = list_calendar_events(at("2024-05-01T09:00:00Z"), at("2024-05-01T10:00:00Z"), {});
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().text(), "integration backend error: eventkit json: missing field `events` at line 1 column 39");
}

TEST(Contacts, CommandsArgumentsAndAnswers) {
  SwiftStandIns tools;
  tools.helper_fixture(Value::object({
      {"containers", answer(R"({"available":true,"backend":"contacts_framework","containers":[{"id":"k1","name":"iCloud"}]})")},
      {"contacts", answer(R"({"available":true,"backend":"contacts_framework","contacts":[{"id":"p1","container_id":"k1","display_name":"Ann Lee","emails":["ann@x.org"],"phone_numbers":[]}],"total":7})")},
  }));
  IntegrationResult<ContainerListing> containers = list_contact_containers();
  ASSERT_TRUE(containers.ok()) << containers.error().text();
  EXPECT_EQ(containers.value().containers[0].name, "iCloud");
  EXPECT_EQ(containers.value().containers[0].source, std::nullopt);

  IntegrationResult<ContactListing> found = find_contacts("Ann Lee", 1, {"k1", "k2"});
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found.value().total, 7u);
  EXPECT_EQ(found.value().contacts[0].organization, std::nullopt);
  ASSERT_TRUE(find_contacts("", 0, {}).ok());

  const auto runs = tools.log("HELPER");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["helper"], Value("KIV Contacts Helper"));
  EXPECT_EQ(runs[0]["argv"], kiv::json::parse(R"(["containers"])"));
  EXPECT_EQ(runs[1]["argv"], kiv::json::parse(R"(["contacts","Ann Lee","1","k1","k2"])"));
  EXPECT_EQ(runs[2]["argv"], kiv::json::parse(R"(["contacts","","0"])"));

  tools.helper_fixture(Value::object({{"contacts", answer(R"({"available":false,"backend":"contacts_framework","reason":"Contacts permission is denied","contacts":[]})")}}));
  IntegrationResult<ContactListing> short_answer = find_contacts("x", 50, {});
  ASSERT_FALSE(short_answer.ok());
  EXPECT_EQ(short_answer.error().text(),
            "integration backend error: contacts json: missing field `total` at line 1 column 105");
}

#ifndef __APPLE__
TEST(CalendarContacts, AnswersWhereTheHelpersCannotBeUsed) {
  SwiftStandIns tools;
  tools.env().unset("KIV_SWIFTC_BIN");
  IntegrationResult<CalendarListing> calendars = list_calendars();
  ASSERT_TRUE(calendars.ok());
  EXPECT_FALSE(calendars.value().available);
  EXPECT_EQ(calendars.value().backend, "eventkit");
  EXPECT_EQ(calendars.value().reason, "backend not available: Calendar is available only on macOS");
  IntegrationResult<EventListing> events = list_calendar_events(at("2024-05-01T09:00:00Z"), at("2024-05-01T10:00:00Z"), {});
  ASSERT_TRUE(events.ok());
  EXPECT_FALSE(events.value().available);
  IntegrationResult<EventMutationResult> deleted = delete_calendar_event("e1");
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted.value().ok);
  EXPECT_EQ(deleted.value().reason, "backend not available: Calendar is available only on macOS");
  EXPECT_EQ(calendar_auth_status(), "unknown");
  IntegrationResult<ContactListing> contacts = find_contacts("a", 5, {});
  ASSERT_TRUE(contacts.ok());
  EXPECT_FALSE(contacts.value().available);
  EXPECT_EQ(contacts.value().backend, "contacts_framework");
  EXPECT_EQ(contacts.value().reason, "backend not available: Contacts is available only on macOS");
  EXPECT_TRUE(tools.log("HELPER").empty());
  EXPECT_TRUE(std::filesystem::is_empty(tools.cache()));
}
#endif

constexpr std::string_view kListing =
    R"({"available":true,"provider":"apple_internet_accounts","accounts":[)"
    R"({"id":"S1","provider":"icloud","label":"iCloud","identifier":"S1","capabilities":["calendar","contacts","reminders"],"authenticated":true},)"
    R"({"id":"Work","provider":"microsoft","label":"Work","capabilities":[],"authenticated":true}],)"
    R"("reason":"Contacts access not granted — some accounts or capabilities may be missing."})";

TEST(Accounts, ListingFromTheScript) {
  SwiftStandIns tools;
  tools.env().set("TMPDIR", "/var/kiv-tmp");
  tools.swift_fixture(Value::object({{"accounts", answer(kListing)}}));
  AccountsResult<InternetAccountListing> listed = list_internet_accounts();
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(kiv::json::to_string(accounts_listing_value(listed.value())),
            R"({"accounts":[{"authenticated":true,"capabilities":["calendar","contacts","reminders"],"id":"S1","identifier":"S1","label":"iCloud","provider":"icloud"},)"
            R"({"authenticated":true,"capabilities":[],"id":"Work","identifier":null,"label":"Work","provider":"microsoft"}],)"
            R"("available":true,"provider":"apple_internet_accounts","reason":"Contacts access not granted — some accounts or capabilities may be missing."})");
  const auto runs = tools.log("SWIFT");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], Value::array({Value("-e"), Value(std::string(ACCOUNTS_SWIFT))}));
  EXPECT_EQ(runs[0]["env"]["CLANG_MODULE_CACHE_PATH"], Value("/var/kiv-tmp/kiv-clang-module-cache"));
}

TEST(Accounts, FailureTexts) {
  SwiftStandIns tools;
  const struct {
    Value answer;
    const char* text;
  } cases[] = {
      {kiv::json::parse(R"({"exit": 1, "stderr": "\n<unknown>:3: error: cannot find 'EKEventStore'\n"})"),
       "accounts backend failed: internet accounts swift failed: <unknown>:3: error: cannot find 'EKEventStore'"},
      {answer(R"({"available":true,"accounts":null})"),
       "accounts backend failed: internet accounts json: invalid type: null, expected a sequence at line 1 column 33"},
      {answer(R"({"available":true,"accounts":[["S1","icloud","iCloud",null,[]]]})"),
       "accounts backend failed: internet accounts json: invalid length 5, expected struct SwiftAccount with 6 elements "
       "at line 1 column 62"},
      {answer(R"({"available":true,"available":false,"accounts":[]})"),
       "accounts backend failed: internet accounts json: duplicate field `available` at line 1 column 29"},
  };
  for (const auto& c : cases) {
    tools.swift_fixture(Value::object({{"accounts", c.answer}}));
    AccountsResult<InternetAccountListing> listed = list_internet_accounts();
    ASSERT_FALSE(listed.has_value()) << c.text;
    EXPECT_EQ(listed.error().text(), c.text);
  }
  tools.env().set("KIV_SWIFT_BIN", "/nonexistent/swift");
  AccountsResult<InternetAccountListing> missing = list_internet_accounts();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "accounts backend failed: swift: No such file or directory (os error 2)");
}

TEST(Accounts, OpenReportsTheExitOfOpen) {
  SwiftStandIns tools;
  ASSERT_TRUE(open_apple_id_settings().has_value());
  EXPECT_EQ(tools.log("OPEN")[0]["argv"],
            kiv::json::parse(R"(["x-apple.systempreferences:com.apple.preferences.AppleIDPrefPane"])"));
  tools.env().set("KIV_OPEN_EXIT", "1");
  AccountsResult<std::monostate> failed = open_apple_id_settings();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "accounts backend failed: open: exit status: 1");
  tools.env().set("KIV_OPEN_BIN", "/nonexistent/open");
  failed = open_apple_id_settings();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "accounts backend failed: open: No such file or directory (os error 2)");
}

#ifndef __APPLE__
TEST(Accounts, AnswersWhereTheToolsCannotBeUsed) {
  SwiftStandIns tools;
  tools.env().unset("KIV_SWIFT_BIN");
  tools.env().unset("KIV_OPEN_BIN");
  AccountsResult<InternetAccountListing> listed = list_internet_accounts();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(kiv::json::to_string(accounts_listing_value(listed.value())),
            R"({"accounts":[],"available":false,"provider":"none","reason":"internet accounts are available only on macOS"})");
  AccountsResult<std::monostate> opened = open_apple_id_settings();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "accounts backend failed: open: the Apple ID settings are available only on macOS");
  EXPECT_TRUE(tools.log("SWIFT").empty());
  EXPECT_TRUE(tools.log("OPEN").empty());
}
#endif

}  // namespace
}  // namespace kiv::integrations
