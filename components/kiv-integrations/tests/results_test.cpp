#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kiv/integrations/records/results.hpp"
#include "kiv/integrations/records/date_time.hpp"
#include "read_cases.hpp"

namespace kiv::integrations {
namespace results_test {

using testing::expect_reads;
using testing::outcome_of;

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadIntegrationResult, PayloadAndEnvelope) {
  const auto contacts = read_integration_result<ContactListing>(
      R"({"available":false,"backend":"contacts_framework","reason":"Contacts permission is unavailable","contacts":[],"total":0})");
  ASSERT_TRUE(contacts.ok()) << contacts.error();
  EXPECT_EQ(contacts.value(), (ContactListing{{false, "contacts_framework", "Contacts permission is unavailable"}, {}, 0}));

  expect_reads({
      // Payload before the envelope, unknown members of any kind, blanks around the object.
      {&outcome_of<NotesListing>,
       " \n{\"notes\":[{\"id\":\"n\",\"name\":\"N\"}],\"x\":{\"y\":[1,2]},\"backend\":\"notes_app\",\"available\":true}\n",
       R"({"available":true,"backend":"notes_app","notes":[{"folder":null,"id":"n","modified":null,"name":"N"}],"reason":null})"},
      {&outcome_of<NotesListing>, R"({"\u006eotes":[],"available":true,"backend":"b","reason":null})",
       R"({"available":true,"backend":"b","notes":[],"reason":null})"},
      {&outcome_of<ContactListing>, R"({"contacts":[{"id":"1","display_name":"A"},{"id":"2","display_name":"B"}],)"
                                    R"("total":18446744073709551615,"available":true,"backend":"contacts_framework"})",
       R"({"available":true,"backend":"contacts_framework","contacts":[{"container_id":null,"display_name":"A",)"
       R"("emails":[],"id":"1","organization":null,"phone_numbers":[]},{"container_id":null,"display_name":"B",)"
       R"("emails":[],"id":"2","organization":null,"phone_numbers":[]}],"reason":null,"total":18446744073709551615})"},
      {&outcome_of<MailSendResult>, R"({"available":true,"backend":"mail_app","sent":false,)"
                                    R"("reason":"sender_override_failed: no account"})",
       R"({"available":true,"backend":"mail_app","message_id":null,"reason":"sender_override_failed: no account","sent":false})"},
      // Members of other results are ignored, also when repeated.
      {&outcome_of<ServiceListing>,
       R"({"available":false,"backend":"messages_app","reason":"r","services":[],"chats":[],"chats":null,"sent":false})",
       R"({"available":false,"backend":"messages_app","reason":"r","services":[]})"},
      {&outcome_of<Availability>, R"({"available":true,"backend":"keychain","reason":null})",
       R"({"available":true,"backend":"keychain","reason":null})"},
  });
}

TEST(ReadIntegrationResult, CheckOrderAndDuplicates) {
  expect_reads({
      // The payload is checked before the envelope, and the contacts before the total.
      {&outcome_of<NotesListing>, R"({"available":false,"backend":"notes_app"})", "error: missing field `notes`"},
      {&outcome_of<AccountListing>, "{}", "error: missing field `accounts`"},
      {&outcome_of<AccountListing>, R"({"accounts":"x"})", "error: invalid type: string \"x\", expected a sequence"},
      {&outcome_of<ContactListing>, R"({"available":true,"backend":"b"})", "error: missing field `contacts`"},
      {&outcome_of<ContactListing>, R"({"contacts":[],"available":true,"backend":"b"})", "error: missing field `total`"},
      {&outcome_of<ContactListing>, R"({"contacts":[],"total":-1})", "error: invalid value: integer `-1`, expected u64"},
      {&outcome_of<ContactListing>, R"({"contacts":[],"total":2.5})",
       "error: invalid type: floating point `2.5`, expected u64"},
      {&outcome_of<NotesListing>, R"({"notes":null,"available":true,"backend":"b"})",
       "error: invalid type: null, expected a sequence"},
      {&outcome_of<NotesListing>, R"({"notes":[{"id":"n"}]})", "error: missing field `name`"},
      {&outcome_of<MailSendResult>, R"({"available":true,"backend":"mail_app","message_id":"m"})",
       "error: missing field `sent`"},
      {&outcome_of<SendResult>, R"({"sent":1})", "error: invalid type: integer `1`, expected a boolean"},
      {&outcome_of<NotesListing>, R"({"notes":[]})", "error: missing field `available`"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true})", "error: missing field `backend`"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":"true","backend":"b"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":1,"backend":"b"})",
       "error: invalid type: integer `1`, expected a boolean"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"backend":null})",
       "error: invalid type: null, expected a string"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"backend":"b","reason":[]})",
       "error: invalid type: sequence, expected a string"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"available":false,"backend":"b"})",
       "error: duplicate field `available`"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"backend":"b","backend":"c"})",
       "error: duplicate field `backend`"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"backend":"b","reason":null,"reason":"r"})",
       "error: duplicate field `reason`"},
      // The envelope is scanned in order: the first bad member decides.
      {&outcome_of<NotesListing>, R"({"notes":[],"backend":1,"available":"no"})",
       "error: invalid type: integer `1`, expected a string"},
      {&outcome_of<ServiceListing>, R"({"services":[],"services":[],"available":true,"backend":"b"})",
       "error: duplicate field `services`"},
  });
}

// The reader's errors carry their kind and the member they name, as the records' own do.
TEST(ReadIntegrationResult, ErrorsCarryTheirKind) {
  using kiv::json::ErrorKind;
  const struct {
    const char* text;
    ErrorKind kind;
    const char* member;
  } cases[] = {
      {R"({"notes":[]})", ErrorKind::missing_field, "available"},
      {R"({"notes":[],"available":true})", ErrorKind::missing_field, "backend"},
      {R"({"available":true,"backend":"b"})", ErrorKind::missing_field, "notes"},
      {R"({"notes":[],"notes":[],"available":true,"backend":"b"})", ErrorKind::duplicate_field, "notes"},
      {R"({"notes":[],"available":true,"available":false,"backend":"b"})", ErrorKind::duplicate_field, "available"},
      {R"({"notes":[],"available":true,"backend":"b","reason":null,"reason":"r"})", ErrorKind::duplicate_field, "reason"},
      {R"({"notes":[],"available":"true","backend":"b"})", ErrorKind::invalid_type, ""},
      {R"({"notes":[],"available":true,"backend":null})", ErrorKind::invalid_type, ""},
  };
  for (const auto& c : cases) {
    try {
      (void)kiv::json::read<NotesListing>(c.text, kiv::json::NullName::null);
      ADD_FAILURE() << c.text << " read";
    } catch (const kiv::json::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
      EXPECT_EQ(e.member(), c.member) << c.text;
    }
  }
}

TEST(ReadIntegrationResult, WholeTextRules) {
  const std::string ignored_127 = R"({"notes":[],"available":true,"backend":"b","x":)" + nested_arrays(127) + "}";
  const std::string ignored_126 = R"({"notes":[],"available":true,"backend":"b","x":)" + nested_arrays(126) + "}";
  expect_reads({
      {&outcome_of<NotesListing>, "", "error: EOF while parsing a value"},
      {&outcome_of<NotesListing>, " \n ", "error: EOF while parsing a value"},
      {&outcome_of<NotesListing>, "null", "error: invalid type: null, expected struct NotesListing"},
      {&outcome_of<NotesListing>, R"([[],true,"notes_app",null])", "error: invalid type: sequence, expected struct NotesListing"},
      {&outcome_of<MailSendResult>, R"("sent")", "error: invalid type: string \"sent\", expected struct SendResult"},
      {&outcome_of<NotesListing>, "osascript: error", "error: expected value"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"backend":"b"} {})", "error: trailing characters"},
      {&outcome_of<NotesListing>, R"({"notes":[],"available":true,"backend":"b",})", "error: trailing comma"},
      {&outcome_of<NotesListing>, R"({"notes":[],1:2})", "error: key must be a string"},
      {&outcome_of<NotesListing>, R"({"notes" [])", "error: expected `:`"},
      {&outcome_of<NotesListing>, R"({"notes":[])", "error: EOF while parsing an object"},
      // The limit counts the members that are set aside.
      {&outcome_of<NotesListing>, ignored_127.c_str(), "error: recursion limit exceeded"},
      {&outcome_of<NotesListing>, ignored_126.c_str(), R"({"available":true,"backend":"b","notes":[],"reason":null})"},
  });
}

TEST(ReadIntegrationResult, ErrorsCarryTheirPosition) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      // Checks made after the closing brace report the place after it.
      {"{\"notes\":[],\n \"available\":1,\"backend\":\"b\"}  ", "invalid type: integer `1`, expected a boolean at line 2 column 29"},
      {"{\"available\":true}\n", "missing field `notes` at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto read = read_integration_result<NotesListing>(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.message);
  }
  const auto rows = read_integration_document<std::vector<ChatDbRow>>(R"([{"id":"a","name":"A","participants":"x, y"}])");
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(chats_from_db_rows(rows.value()).front().participants, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(read_integration_document<std::vector<ChatDbRow>>("[] x").error(), "trailing characters at line 1 column 4");
}

// One written text per result: keys in byte order at every depth, and read back unchanged.
TEST(IntegrationJson, OneTextPerResult) {
  const kiv::json::Timestamp nine = parse_date_time("2024-05-01T09:00:00Z");
  const struct {
    std::function<std::string()> write;
    std::function<bool(const std::string&)> reads_back;
    const char* text;
  } cases[] = {
#define KIV_CASE(Type, ...)                                                                        \
  {[=] { return integration_json(Type __VA_ARGS__); },                                                \
   [=](const std::string& t) {                                                                     \
     const auto r = read_integration_result<Type>(t);                                              \
     return r.ok() && r.value() == Type __VA_ARGS__ &&                                             \
            kiv::json::to_string(integration_value(Type __VA_ARGS__)) == t;                        \
   }
      KIV_CASE(AccountListing, {{true, "mail_app", {}}, {{"a", "a@x", "A", {}}}}),
      R"({"accounts":[{"address":"a@x","display_name":"A","id":"a","provider_hint":null}],"available":true,"backend":"mail_app","reason":null})"},
      KIV_CASE(InboxListing, {{true, "mail_app", {}}, {{"a", 1, 2, {}}}}),
      R"({"available":true,"backend":"mail_app","reason":null,"summaries":[{"account_id":"a","most_recent_subject":null,"total":2,"unread":1}]})"},
      KIV_CASE(MailSendResult, {{true, "mail_app", {}}, true, "m-1"}),
      R"({"available":true,"backend":"mail_app","message_id":"m-1","reason":null,"sent":true})"},
      KIV_CASE(NotesAccountListing, {{true, "notes_app", {}}, {{"i", "n"}}}),
      R"({"accounts":[{"id":"i","name":"n"}],"available":true,"backend":"notes_app","reason":null})"},
      KIV_CASE(NotesListing, {{false, "notes_app", "integration backend error: osascript failed: "}, {}}),
      R"({"available":false,"backend":"notes_app","notes":[],"reason":"integration backend error: osascript failed: "})"},
      KIV_CASE(ReminderListListing, {{true, "reminders_app", {}}, {{"i", "n"}}}),
      R"({"available":true,"backend":"reminders_app","lists":[{"id":"i","name":"n"}],"reason":null})"},
      KIV_CASE(ReminderItemListing, {{true, "reminders_app", {}}, {{"i", "n", "L", {}, false}}}),
      R"({"available":true,"backend":"reminders_app","reason":null,"reminders":[{"completed":false,"due":null,"id":"i","list":"L","name":"n"}]})"},
      KIV_CASE(PhotoAlbumListing, {{true, "photos_app", {}}, {{"i", "n", {}}}}),
      R"({"albums":[{"count":null,"id":"i","name":"n"}],"available":true,"backend":"photos_app","reason":null})"},
      KIV_CASE(CalendarListing, {{true, "eventkit", {}}, {{"c", "Home", {}, "#00FF00", true}}}),
      R"({"available":true,"backend":"eventkit","calendars":[{"color":"#00FF00","id":"c","source":null,"title":"Home","writable":true}],"reason":null})"},
      KIV_CASE(EventListing, {{true, "eventkit", {}}, {{"e", "c", "t", nine, nine, false, {}, {}, {{{}, {}, {}, {}, true}}, {}}}}),
      R"({"available":true,"backend":"eventkit","events":[{"all_day":false,"attendees":[{"is_current_user":true}],"calendar_id":"c","end":"2024-05-01T09:00:00Z","id":"e","location":null,"notes":null,"start":"2024-05-01T09:00:00Z","title":"t"}],"reason":null})"},
      KIV_CASE(ContainerListing, {{true, "contacts_framework", {}}, {{"c", "iCloud", {}}}}),
      R"({"available":true,"backend":"contacts_framework","containers":[{"id":"c","name":"iCloud","source":null}],"reason":null})"},
      KIV_CASE(ContactListing, {{true, "contacts_framework", {}}, {{"p", "c", "P", {"a@b"}, {}, {}}}, 3}),
      R"({"available":true,"backend":"contacts_framework","contacts":[{"container_id":"c","display_name":"P","emails":["a@b"],"id":"p","organization":null,"phone_numbers":[]}],"reason":null,"total":3})"},
      KIV_CASE(ServiceListing, {{true, "messages_app", {}}, {{"s", "S", {}, true}}}),
      R"({"available":true,"backend":"messages_app","reason":null,"services":[{"enabled":true,"id":"s","name":"S","service_type":null}]})"},
      KIV_CASE(ChatListing, {{true, "messages_chat_db", {}}, {{"c", {}, {"+1", "+2"}}}}),
      R"({"available":true,"backend":"messages_chat_db","chats":[{"id":"c","name":null,"participants":["+1","+2"]}],"reason":null})"},
      KIV_CASE(SendResult, {{false, "messages_app", "r"}, false}),
      R"({"available":false,"backend":"messages_app","reason":"r","sent":false})"},
      KIV_CASE(BookmarkListing, {{true, "safari_bookmarks", {}}, {{"T", "https://x/", "safari"}}}),
      R"({"available":true,"backend":"safari_bookmarks","bookmarks":[{"source":"safari","title":"T","url":"https://x/"}],"reason":null})"},
      KIV_CASE(FileLocationListing, {{true, "macos_files", {}}, {{"desktop", "Desktop", "/h/Desktop", true}}}),
      R"({"available":true,"backend":"macos_files","locations":[{"exists":true,"id":"desktop","name":"Desktop","path":"/h/Desktop"}],"reason":null})"},
      KIV_CASE(Availability, {false, "keychain", "macOS Keychain is unavailable."}),
      R"({"available":false,"backend":"keychain","reason":"macOS Keychain is unavailable."})"},
#undef KIV_CASE
  };
  for (const auto& c : cases) {
    const std::string text = c.write();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text, kiv::json::to_string(kiv::json::parse(text)));
    EXPECT_TRUE(c.reads_back(text)) << text;
  }
}

TEST(IntegrationJson, DeclaredOrderForTheCompactWriter) {
  const NotesListing listing{{true, "notes_app", {}}, {{"i", "n", {}, "Mon"}}};
  EXPECT_EQ(kiv::json::write(listing),
            R"({"available":true,"backend":"notes_app","reason":null,"notes":[{"id":"i","name":"n","folder":null,"modified":"Mon"}]})");
  // The generic value of a result is the one Python gets.
  EXPECT_EQ(kiv::json::to_value(listing), integration_value(listing));
}

}  // namespace
}  // namespace kiv::integrations
