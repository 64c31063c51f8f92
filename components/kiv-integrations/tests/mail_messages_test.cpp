// The Mail and Messages programs under the node host of the osascript stand-in, on small fake
// apps, read through the operations; their fallbacks to the internet accounts (the swift
// stand-in). The Messages database fallback runs Debian's sqlite3 in the Python tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/integrations/apps/mail_messages.hpp"
#include "kiv/integrations/frame/jxa.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/osascript_stand_in.hpp"
#include "kiv/testing/swift_stand_ins.hpp"

namespace kiv::integrations {
namespace mail_messages_test {

using kiv::json::Value;
using kiv::testing::OsascriptStandIn;
using kiv::testing::SwiftStandIns;

constexpr const char* kMail = R"({"/System/Applications/Mail.app": {
  "accounts": [
    {"id": "A1", "name": "Work", "emailAddresses": ["bob@work.example", "b@work.example"], "mailboxes": [
      {"name": "Archive", "messages": [{"readStatus": false, "subject": "old"}]},
      {"name": "INBOX", "messages": [
        {"readStatus": false, "subject": {"$throws": "no subject"}},
        {"readStatus": {"$throws": "unknown"}, "subject": "Second"},
        {"readStatus": true, "subject": "Third"},
        {"readStatus": false, "subject": "Fourth"}]}]},
    {"id": {"$throws": "no id"}, "name": "Home", "emailAddresses": [], "mailboxes": [{"name": "Sent", "messages": []}]},
    {"id": "A3", "name": "", "emailAddresses": {"$throws": "none"}, "mailboxes": {"$throws": "locked"}}],
  "outgoingMessages": [],
  "$classes": {"OutgoingMessage": {"id": "M-7"}}}})";

// Keeps just the account ids, in listing order, which is what the selection cases below compare.
std::vector<std::string> summary_ids(const InboxListing& l) {
  std::vector<std::string> out;
  for (const InboxSummary& s : l.summaries) out.push_back(s.account_id);
  return out;
}

TEST(MailProgram, AccountsAndInboxes) {
  OsascriptStandIn osascript;
  osascript.fixture(kMail);
  IntegrationResult<AccountListing> accounts = list_mail_accounts();
  ASSERT_TRUE(accounts) << accounts.error().text();
  // The first address of an account is the one shown. Home has none, so its name serves as the
  // address, and as the id too because the id cannot be read. The empty name of A3 gives a null
  // display name and leaves the address empty.
  EXPECT_EQ(integration_json(accounts.value()),
            R"({"accounts":[{"address":"bob@work.example","display_name":"Work","id":"A1","provider_hint":null},)"
            R"({"address":"Home","display_name":"Home","id":"Home","provider_hint":null},)"
            R"({"address":"","display_name":null,"id":"A3","provider_hint":null}],)"
            R"("available":true,"backend":"mail_app","reason":null})");

  // An empty request means every account. For A1 the first and fourth messages have a status of
  // false, which makes 2 unread, while all 4 count towards the total, including the one whose
  // status throws. The first subject throws as well, so "Second" is reported.
  IntegrationResult<InboxListing> all = read_mail_inbox({});
  ASSERT_TRUE(all) << all.error().text();
  // Unread counts only a read status that is false; the subject is the first one readable; an
  // account without INBOX, or whose mailboxes cannot be read, counts nothing.
  EXPECT_EQ(all.value().summaries, (std::vector<InboxSummary>{{"A1", 2, 4, "Second"},
                                                              {"Home", 0, 0, std::nullopt},
                                                              {"A3", 0, 0, std::nullopt}}));
  const struct {
    std::vector<std::string> requested;
    std::vector<std::string> ids;
  } cases[] = {
      {{"bob@work.example"}, {"A1"}},       // by address
      {{"Home"}, {"Home"}},                 // by name (the id falls back to it)
      {{"A3", "Work"}, {"A1", "A3"}},       // by id or name, in the app's order
      {{"work"}, {}},                       // letter case matters
      {{"nobody"}, {}},
  };
  for (const auto& c : cases) {
    IntegrationResult<InboxListing> some = read_mail_inbox(c.requested);
    ASSERT_TRUE(some);
    // A request that matches no account is still answered by a working Mail, so the listing is
    // available and merely empty.
    EXPECT_TRUE(some.value().available);
    EXPECT_EQ(summary_ids(some.value()), c.ids) << c.requested[0];
  }
  // The last run in the log belongs to the last case. The requested accounts follow the
  // operation's name as separate arguments.
  EXPECT_EQ(osascript.log().back()["argv"], kiv::json::parse(R"(["-l","JavaScript","-","inbox","nobody"])"));
}

// The operations logged by the fake Mail after the run's own line.
std::vector<Value> operations(const OsascriptStandIn& osascript) {
  // The log mixes the line of the run itself with the actions of the fake app. Only the actions
  // have an op member, so that member is the filter, and their order is kept.
  std::vector<Value> ops;
  for (const Value& line : osascript.log()) {
    if (line.find("op") != nullptr) ops.push_back(line);
  }
  return ops;
}

// Swaps the behaviour of the outgoing message by replacing text in the fixture. The searched piece
// must match the fixture letter for letter, since replace throws when find has not found it. The
// piece ends with the brace that closes $classes, which is why one is added again after the new
// object.
std::string fixture_with_sender(const std::string& outgoing) {
  std::string fixture = kMail;
  const std::string from = R"("$classes": {"OutgoingMessage": {"id": "M-7"}})";
  fixture.replace(fixture.find(from), from.size(), R"("$classes": {"OutgoingMessage": )" + outgoing + "}");
  return fixture;
}

TEST(MailProgram, SendingAndDrafts) {
  OsascriptStandIn osascript;
  osascript.fixture(kMail);
  // The empty account id asks for no particular sender, so no sender may be set on the message, as
  // the end of this part checks.
  mail::SendRequest request{"", {"to1@x.example", "to2@x.example"}, {"cc@x.example"}, {"bcc@x.example"},
                            "Hello", "Body \"quoted\"", false};
  IntegrationResult<MailSendResult> sent = send_mail(request);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(integration_json(sent.value()),
            R"({"available":true,"backend":"mail_app","message_id":"M-7","reason":null,"sent":true})");
  // The request reaches the program as one JSON argument.
  EXPECT_EQ(osascript.log()[0]["argv"][4].as_string(),
            R"({"account_id":"","to":["to1@x.example","to2@x.example"],"cc":["cc@x.example"],)"
            R"("bcc":["bcc@x.example"],"subject":"Hello","body":"Body \"quoted\"","draft_only":false})");
  std::vector<Value> ops = operations(osascript);
  // This check comes before the message is taken from the last entry, because only the entry for
  // the send holds the finished message.
  ASSERT_EQ(ops.back()["op"], Value("send"));
  const Value& message = ops.back()["element"];
  EXPECT_EQ(message["subject"], Value("Hello"));
  EXPECT_EQ(message["content"], Value("Body \"quoted\""));
  // The message is composed without showing a window to the user.
  EXPECT_EQ(message["visible"], Value(false));
  // Each recipient list is filled with objects of its own class, so a hidden recipient cannot end
  // up among the visible ones unnoticed.
  EXPECT_EQ(kiv::json::to_string(message["toRecipients"]),
            R"([{"address":"to1@x.example","class":"Recipient"},{"address":"to2@x.example","class":"Recipient"}])");
  EXPECT_EQ(kiv::json::to_string(message["ccRecipients"]), R"([{"address":"cc@x.example","class":"CcRecipient"}])");
  EXPECT_EQ(kiv::json::to_string(message["bccRecipients"]), R"([{"address":"bcc@x.example","class":"BccRecipient"}])");
  EXPECT_EQ(message.find("sender"), nullptr);

  // A draft is saved, not sent, and may have no recipient.
  OsascriptStandIn drafts;
  drafts.fixture(kMail);
  IntegrationResult<MailSendResult> draft = send_mail({"", {}, {}, {}, "Later", "", true});
  ASSERT_TRUE(draft);
  // For a draft, sent reports that the request was carried out. The operation in the log is what
  // tells a save from a send.
  EXPECT_TRUE(draft.value().sent);
  EXPECT_EQ(draft.value().message_id, "M-7");
  EXPECT_EQ(operations(drafts).back()["op"], Value("save"));

  // A mail to nobody is refused before Mail runs.
  OsascriptStandIn nobody;
  nobody.fixture(kMail);
  // The second request has entries in all three lists, but they are blank or only white space and
  // count as no recipient. Naming an account makes no difference.
  for (const mail::SendRequest& empty : {mail::SendRequest{"", {}, {}, {}, "s", "b", false},
                                         mail::SendRequest{"A1", {" "}, {""}, {"\t"}, "s", "b", false}}) {
    IntegrationResult<MailSendResult> refused = send_mail(empty);
    ASSERT_TRUE(refused);
    EXPECT_EQ(integration_json(refused.value()),
              R"({"available":true,"backend":"mail_app","message_id":null,"reason":"no recipients","sent":false})");
  }
  // The log file does not exist at all, so the refusal came before osascript was started.
  EXPECT_FALSE(std::filesystem::exists(nobody.path("log.jsonl")));
}

TEST(MailProgram, TheRequestedSender) {
  const struct {
    const char* outgoing;  // the fake outgoing message's behaviour
    const char* account;
    const char* reason;    // null: sent from that account
  } cases[] = {
      // The setter takes; the address is compared inside angle brackets, letter case ignored.
      {R"({"id": "M-7"})", "A1", nullptr},
      {R"({"id": "M-7", "sender": "Bob <BOB@Work.Example>", "$setters": {"sender": "ignore"}})", "Work", nullptr},
      {R"({"id": "M-7", "sender": " bob@work.example ", "$setters": {"sender": "ignore"}})", "bob@work.example", nullptr},
      // An address that merely contains the requested one does not count.
      {R"({"id": "M-7", "sender": "Jim <jimbob@work.example>", "$setters": {"sender": "ignore"}})", "A1",
       "sender_override_failed: requested bob@work.example, effective Jim <jimbob@work.example>"},
      {R"({"id": "M-7", "sender": "bob@work.example.org", "$setters": {"sender": "ignore"}})", "A1",
       "sender_override_failed: requested bob@work.example, effective bob@work.example.org"},
      {R"({"id": "M-7", "sender": {"$throws": "no sender"}, "$setters": {"sender": {"$throws": "read only"}}})", "A1",
       "sender_override_failed: requested bob@work.example, effective null (setter error: Error: read only)"},
      {R"({"id": "M-7"})", "nobody", "sender_override_failed: requested account nobody not found"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since all rows run through the same checks.
    SCOPED_TRACE(c.outgoing + std::string(" ") + c.account);
    OsascriptStandIn osascript;
    osascript.fixture(fixture_with_sender(c.outgoing));
    IntegrationResult<MailSendResult> sent = send_mail({c.account, {"to@x.example"}, {}, {}, "s", "b", false});
    ASSERT_TRUE(sent) << sent.error().text();
    // Mail itself did work, so the result is available even where the message was refused.
    EXPECT_TRUE(sent.value().available);
    const std::vector<Value> ops = operations(osascript);
    if (c.reason == nullptr) {
      EXPECT_TRUE(sent.value().sent);
      EXPECT_EQ(sent.value().reason, std::nullopt);
      EXPECT_EQ(ops.back()["op"], Value("send"));
    } else {
      EXPECT_FALSE(sent.value().sent);
      EXPECT_EQ(sent.value().reason, c.reason);
      EXPECT_EQ(sent.value().message_id, std::nullopt);
      // Neither sent nor saved, and the invisible message is removed.
      ASSERT_EQ(ops.back()["op"], Value("delete"));
      EXPECT_EQ(ops.back()["element"]["class"], Value("OutgoingMessage"));
      // The last operation alone would not rule out a send that came before the delete, so the
      // whole list is searched.
      for (const Value& op : ops) EXPECT_NE(op["op"], Value("send"));
    }
  }
}

TEST(MailProgram, FailuresAndTheAccountsFallback) {
  OsascriptStandIn osascript;
  SwiftStandIns tools;
  // Three accounts test the filter: one offers mail and calendar, one only a calendar, and one
  // offers mail but is not signed in and has an empty identifier.
  tools.swift_fixture(kiv::json::parse(R"({"accounts": {"stdout":
      "{\"available\":true,\"accounts\":[{\"id\":\"G1\",\"provider\":\"google\",\"label\":\"Gmail\",\"identifier\":\"me@gmail.example\",\"capabilities\":[\"mail\",\"calendar\"],\"authenticated\":true},{\"id\":\"C1\",\"provider\":\"caldav\",\"label\":\"Cal\",\"identifier\":null,\"capabilities\":[\"calendar\"],\"authenticated\":true},{\"id\":\"Y1\",\"provider\":\"yahoo\",\"label\":\"Yahoo\",\"identifier\":\"\",\"capabilities\":[\"mail\"],\"authenticated\":false}]}"}})"));
  // Mail cannot be addressed: the internet accounts offering mail.
  osascript.fixture("{}");
  IntegrationResult<AccountListing> fallback = list_mail_accounts();
  ASSERT_TRUE(fallback) << fallback.error().text();
  // The calendar account is left out. Yahoo stays although it is not authenticated, and its label
  // stands in for the empty identifier as the address.
  EXPECT_EQ(integration_json(fallback.value()),
            R"({"accounts":[{"address":"me@gmail.example","display_name":"Gmail","id":"G1","provider_hint":"google"},)"
            R"({"address":"Yahoo","display_name":"Yahoo","id":"Y1","provider_hint":"yahoo"}],)"
            R"("available":true,"backend":"internet_accounts","reason":null})");
  // The other two answer Mail's unavailability as it is.
  EXPECT_EQ(read_mail_inbox({}).value().reason, "Error: Application can't be found.");
  EXPECT_EQ(send_mail({"", {"a@x.example"}, {}, {}, "", "", false}).value().reason, "Error: Application can't be found.");

  // An unavailable listing that still lists accounts is kept.
  osascript.env().unset("KIV_OSASCRIPT_FIXTURE");
  osascript.script(Value::object({{"stdout", R"({"available":false,"backend":"mail_app","reason":"partly",)"
                                             R"("accounts":[{"id":"x","address":"x"}]})"}}));
  // The fallback needs an answer that is both unavailable and empty. This one lists an account, so
  // it is returned under Mail's own name.
  EXPECT_EQ(list_mail_accounts().value().backend, "mail_app");
  // One swift run so far, from the first listing. Reading the inbox, sending and the partly
  // available listing have not added another.
  ASSERT_EQ(tools.log("SWIFT").size(), 1u);

  tools.swift_fixture(kiv::json::parse(R"({"accounts": {"exit": 1, "stderr": "denied\n"}})"));
  osascript.script(Value::object({{"stdout", R"({"available":false,"backend":"mail_app","reason":"no","accounts":[]})"}}));
  IntegrationResult<AccountListing> failed = list_mail_accounts();
  ASSERT_FALSE(failed);
  // When the fallback fails as well, its error replaces Mail's unavailable listing, and Mail's own
  // reason "no" does not appear. Each layer puts its prefix in front, and the line end of the
  // tool's message is dropped.
  EXPECT_EQ(failed.error().text(),
            "integration backend error: accounts fallback: accounts backend failed: internet accounts swift failed: denied");

  // A failure of the runner is the error of all three; the fallback does not run.
  osascript.script(Value::object({{"exit", 1}, {"stderr_base64", "Ym9vbQ=="}}));
  const std::string boom = "integration backend error: osascript failed: boom";
  EXPECT_EQ(list_mail_accounts().error().text(), boom);
  EXPECT_EQ(read_mail_inbox({"a"}).error().text(), boom);
  EXPECT_EQ(send_mail({"", {"a@x.example"}, {}, {}, "", "", false}).error().text(), boom);
  // The second run was the failed fallback just above. The three calls after it ended at the
  // runner's error without asking for the internet accounts.
  EXPECT_EQ(tools.log("SWIFT").size(), 2u);
}

// The services differ in what is missing: S1 has an empty description and is switched off, S2
// cannot say whether it is enabled, and the last has nothing usable. Ann is a participant of both
// S1 and S2 with different ids, which lets the sending test see which service was searched. The
// chats have participants that lack a handle, a name or both.
constexpr const char* kMessages = R"({"/System/Applications/Messages.app": {
  "accounts": [
    {"id": "S1", "description": "", "name": "SMS", "serviceType": "SMS", "enabled": false,
     "participants": [{"id": "p-1", "name": "Ann", "handle": "+15550001"}]},
    {"id": "S2", "description": "Work iMessage", "serviceType": "iMessage", "enabled": {"$throws": "?"},
     "participants": [{"id": "p-2", "name": "Ann", "handle": "ann@x.example"}, {"id": "p-3", "name": "Cid"}]},
    {"id": "", "description": {"$throws": "?"}, "name": "", "serviceType": {"$throws": "?"}}],
  "chats": [
    {"id": "c-1", "name": "Family", "participants": [{"handle": "+15550001"}, {"handle": {"$throws": "?"}, "name": "Dad"},
                                                     {"handle": {"$throws": "?"}, "name": {"$throws": "?"}, "id": "p-9"},
                                                     {"handle": ""}]},
    {"id": "c-2", "name": {"$throws": "?"}, "participants": {"$throws": "?"}},
    {"id": "", "name": "Unnamed", "participants": []}]}})";

TEST(MessagesProgram, ServicesAndChats) {
  OsascriptStandIn osascript;
  osascript.fixture(kMessages);
  IntegrationResult<ServiceListing> services = list_message_services();
  ASSERT_TRUE(services) << services.error().text();
  // The name is the description if there is one and the service's name otherwise. A service counts
  // as enabled unless it clearly says false, so an unreadable or absent flag gives true.
  EXPECT_EQ(integration_json(services.value()),
            R"({"available":true,"backend":"messages_app","reason":null,"services":[)"
            R"({"enabled":false,"id":"S1","name":"SMS","service_type":"SMS"},)"
            R"({"enabled":true,"id":"S2","name":"Work iMessage","service_type":"iMessage"},)"
            R"({"enabled":true,"id":"","name":"","service_type":null}]})");
  IntegrationResult<ChatListing> chats = list_message_chats(50);
  ASSERT_TRUE(chats) << chats.error().text();
  // A participant is shown by handle, then by name, then by id, and one with none of these is
  // dropped, so four entries of the first chat become three. A chat that cannot tell its name or
  // participants is still listed, with null and an empty list. A chat with an empty id uses its
  // name instead.
  EXPECT_EQ(integration_json(chats.value()),
            R"({"available":true,"backend":"messages_app","chats":[)"
            R"({"id":"c-1","name":"Family","participants":["+15550001","Dad","p-9"]},)"
            R"({"id":"c-2","name":null,"participants":[]},)"
            R"({"id":"Unnamed","name":"Unnamed","participants":[]}],"reason":null})");
  EXPECT_EQ(list_message_chats(1).value().chats.size(), 1u);
  // A limit of 0 is an available listing: the database is not read.
  EXPECT_TRUE(list_message_chats(0).value().available);
  EXPECT_TRUE(list_message_chats(0).value().chats.empty());
}

TEST(MessagesProgram, SendingResolvesTheDestinationInOrder) {
  // Without a service id the first service is searched: Ann is then p-1 of S1, although S1 is
  // disabled, and p-3, who belongs to S2, is not found. A service can be chosen by its type, its
  // shown name or its id, as the three rows that lead to S2 show. The chat c-2 is found without
  // looking at any service.
  const struct {
    const char* request;
    const char* answer;
    const char* destination;  // the logged send's "to", or null when nothing is sent
  } cases[] = {
      // A chat id comes first, then a participant of the chosen service by name, then by id.
      {R"({"recipient":"c-2","body":"hi","service_id":null})", R"({"sent":true})", R"({"id":"c-2","name":{"$throws":"?"},"participants":{"$throws":"?"}})"},
      {R"({"recipient":"Ann","body":"hi","service_id":null})", R"({"sent":true})", R"({"handle":"+15550001","id":"p-1","name":"Ann"})"},
      {R"({"recipient":"Ann","body":"hi","service_id":"iMessage"})", R"({"sent":true})", R"({"handle":"ann@x.example","id":"p-2","name":"Ann"})"},
      {R"({"recipient":"p-3","body":"hi","service_id":"Work iMessage"})", R"({"sent":true})", R"({"id":"p-3","name":"Cid"})"},
      {R"({"recipient":"p-3","body":"hi","service_id":"S2"})", R"({"sent":true})", R"({"id":"p-3","name":"Cid"})"},
      // Refusals.
      {R"({"recipient":"p-3","body":"hi","service_id":null})", R"({"reason":"recipient not found in Messages service","sent":false})", nullptr},
      {R"({"recipient":"Ann","body":"hi","service_id":"Telegram"})", R"({"reason":"service not found: Telegram","sent":false})", nullptr},
      {R"({"recipient":"","body":"hi","service_id":null})", R"({"reason":"recipient and body are required","sent":false})", nullptr},
      {R"({"recipient":"Ann","body":"","service_id":null})", R"({"reason":"recipient and body are required","sent":false})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    OsascriptStandIn osascript;
    osascript.fixture(kMessages);
    IntegrationResult<SendResult> sent = send_message(kiv::json::read<messages::SendRequest>(c.request));
    ASSERT_TRUE(sent) << sent.error().text();
    // The table lists only what differs between the rows. The backend is the same for all, a
    // refusal is reported as unavailable, and a missing reason is written as null.
    Value expected = kiv::json::parse(c.answer);
    expected.set("backend", "messages_app");
    expected.set("available", c.destination != nullptr);
    if (expected.find("reason") == nullptr) expected.set("reason", Value());
    EXPECT_EQ(integration_json(sent.value()), kiv::json::to_string(expected));
    // The request was read from this text and written out again, so the comparison also fixes the
    // order of its members and that an absent service id is sent as null.
    EXPECT_EQ(osascript.log()[0]["argv"][4].as_string(), c.request);
    std::vector<Value> sends = operations(osascript);
    if (c.destination == nullptr) {
      // A refusal must not leave any action in the log, while a success leaves exactly one send.
      EXPECT_TRUE(sends.empty());
    } else {
      ASSERT_EQ(sends.size(), 1u);
      EXPECT_EQ(sends[0]["element"], Value("hi"));
      EXPECT_EQ(sends[0]["options"]["to"], kiv::json::parse(c.destination));
    }
  }
  OsascriptStandIn empty;
  // With neither chats nor services there is nowhere to look for Ann, and the answer names the
  // missing services rather than the recipient.
  empty.fixture(R"({"/System/Applications/Messages.app": {"accounts": [], "chats": []}})");
  EXPECT_EQ(send_message({"Ann", "hi", std::nullopt}).value().reason, "Messages has no available services");
}

TEST(MessagesProgram, TheServicesFallback) {
  OsascriptStandIn osascript;
  SwiftStandIns tools;
  // Only the first account offers messages. It is not authenticated, so the flag has something to
  // carry over.
  const std::string listing =
      R"({"available":true,"accounts":[{"id":"I1","provider":"icloud","label":"iCloud","identifier":null,)"
      R"("capabilities":["messages"],"authenticated":false},{"id":"G1","provider":"google","label":"G",)"
      R"("identifier":null,"capabilities":["mail"],"authenticated":true}]})";
  tools.swift_fixture(Value::object({{"accounts", Value::object({{"stdout", listing}})}}));
  osascript.fixture("{}");
  // The entries are made from the internet account: the label becomes the name, the provider the
  // service type, and authenticated the enabled flag. The mail account is left out.
  EXPECT_EQ(integration_json(list_message_services().value()),
            R"({"available":true,"backend":"apple_internet_accounts","reason":null,"services":[)"
            R"({"enabled":false,"id":"I1","name":"iCloud","service_type":"icloud"}]})");
  // A runner failure becomes an unavailable listing first, and then falls back the same way.
  osascript.env().unset("KIV_OSASCRIPT_FIXTURE");
  // In the mail test the same failure was returned as an error. Here it leads to the fallback, so
  // the two listings must not be expected to behave alike.
  osascript.script(Value::object({{"exit", 1}, {"stderr_base64", "Ym9vbQ=="}}));
  EXPECT_EQ(list_message_services().value().backend, "apple_internet_accounts");
  // No account offers messages: the unavailable listing as it was.
  tools.swift_fixture(Value::object({{"accounts", Value::object({{"stdout", R"({"available":true,"accounts":[]})"}})}}));
  // The original failure is not lost: it stands as the reason of the listing when the fallback has
  // nothing to offer.
  EXPECT_EQ(integration_json(list_message_services().value()),
            R"({"available":false,"backend":"messages_app","reason":"integration backend error: osascript failed: boom",)"
            R"("services":[]})");
  tools.swift_fixture(Value::object({{"accounts", Value::object({{"exit", 2}})}}));
  // The tool exits with 2 and prints nothing, so the text ends right after the last colon and
  // space.
  EXPECT_EQ(list_message_services().error().text(),
            "integration backend error: messages account fallback failed: accounts backend failed: "
            "internet accounts swift failed: ");
  // The send returns a runner failure as the error.
  EXPECT_EQ(send_message({"a", "b", std::nullopt}).error().text(), "integration backend error: osascript failed: boom");
}

TEST(MailMessages, WithoutOsascriptNothingRuns) {
  kiv::testing::ScopedEnv env({"KIV_OSASCRIPT_BIN", "KIV_SWIFT_BIN", "KIV_SQLITE3_BIN"});
  // Where an osascript is found even without the setting, the calls below would run the real apps
  // and could send a mail, so the test is skipped.
  if (osascript_path()) GTEST_SKIP() << "osascript is found on PATH here";
  SwiftStandIns tools;
  // The listing stays with mail_app as its backend. The missing program does not lead to the
  // internet accounts, although an unavailable answer from Mail does.
  EXPECT_EQ(integration_json(list_mail_accounts().value()),
            R"({"accounts":[],"available":false,"backend":"mail_app",)"
            R"("reason":"backend not available: Mail is available only on macOS"})");
  EXPECT_EQ(integration_json(send_mail({"", {"a@x.example"}, {}, {}, "", "", false}).value()),
            R"({"available":false,"backend":"mail_app","message_id":null,)"
            R"("reason":"backend not available: Mail is available only on macOS","sent":false})");
  EXPECT_EQ(integration_json(list_message_chats(5).value()),
            R"({"available":false,"backend":"messages_app","chats":[],)"
            R"("reason":"backend not available: Messages is available only on macOS"})");
  // Sending reports the missing program as a result with sent false and not as an error; value()
  // could not be used otherwise.
  EXPECT_FALSE(send_message({"a", "b", std::nullopt}).value().sent);
  EXPECT_FALSE(read_mail_inbox({}).value().available);
  EXPECT_FALSE(list_message_services().value().available);
  // Closes the test for all calls above: none of them turned to the swift tool.
  EXPECT_TRUE(tools.log("SWIFT").empty());
}

}  // namespace
}  // namespace kiv::integrations
