#include <gtest/gtest.h>

#include "kiv/integrations/records/app_records.hpp"
#include "read_cases.hpp"

namespace kiv::integrations {
namespace app_records_test {

using testing::expect_reads;
using testing::outcome_of;

TEST(AppRecords, ObjectAndArrayForms) {
  expect_reads({
      {&outcome_of<MailAccount>, R"({"id":"a","address":"x@y"})",
       R"({"address":"x@y","display_name":null,"id":"a","provider_hint":null})"},
      {&outcome_of<MailAccount>, R"( ["a","x@y","Work",null] )",
       R"({"address":"x@y","display_name":"Work","id":"a","provider_hint":null})"},
      // Escapes are decoded before the key is compared.
      {&outcome_of<MailAccount>, R"({"\u0069d":"a","address":"b"})",
       R"({"address":"b","display_name":null,"id":"a","provider_hint":null})"},
      {&outcome_of<InboxSummary>, R"({"total":0,"account_id":"a","unread":4294967295,"most_recent_subject":"Hi"})",
       R"({"account_id":"a","most_recent_subject":"Hi","total":0,"unread":4294967295})"},
      // Unknown keys are dropped whatever their value.
      {&outcome_of<NoteAccount>, R"({"x":[1,{"y":null}],"id":"1","z":-2.5e3,"name":"n","w":null,"v":true,"u":"s"})",
       R"({"id":"1","name":"n"})"},
      {&outcome_of<NoteSummary>, R"(["i","n",null,"Tuesday 1 May"])",
       R"({"folder":null,"id":"i","modified":"Tuesday 1 May","name":"n"})"},
      {&outcome_of<ReminderList>, R"({"id":"l","extra":{"nested":{"deep":[1,[2,{}]]}},"name":"L"})",
       R"({"id":"l","name":"L"})"},
      {&outcome_of<ReminderItem>, R"({"id":"r","name":"R","completed":false,"due":"tomorrow"})",
       R"({"completed":false,"due":"tomorrow","id":"r","list":null,"name":"R"})"},
      {&outcome_of<PhotoAlbum>, R"({"id":"p","name":"P","count":null})", R"({"count":null,"id":"p","name":"P"})"},
      {&outcome_of<PhotoAlbum>, R"(["p","P",7])", R"({"count":7,"id":"p","name":"P"})"},
      {&outcome_of<MessageService>, R"({"id":"s","name":"S","enabled":false})",
       R"({"enabled":false,"id":"s","name":"S","service_type":null})"},
      {&outcome_of<Chat>, R"({"id":"c"})", R"({"id":"c","name":null,"participants":[]})"},
      {&outcome_of<Chat>, R"(["c","Team"])", R"({"id":"c","name":"Team","participants":[]})"},
      {&outcome_of<Chat>, R"({"id":"c","participants":["+1","a@b"]})",
       R"({"id":"c","name":null,"participants":["+1","a@b"]})"},
      {&outcome_of<ChatDbRow>, R"({"id":"g","participants":""})", R"({"id":"g","name":null,"participants":""})"},
      {&outcome_of<Bookmark>, R"({"title":"T","url":"https://x/","source":"safari"})",
       R"({"source":"safari","title":"T","url":"https://x/"})"},
      {&outcome_of<FileLocation>, R"(["desktop","Desktop","/h/Desktop",true])",
       R"({"exists":true,"id":"desktop","name":"Desktop","path":"/h/Desktop"})"},
  });
}

TEST(AppRecords, ReadingErrors) {
  expect_reads({
      {&outcome_of<MailAccount>, R"({"id":"a"})", "error: missing field `address`"},
      {&outcome_of<MailAccount>, R"({"ID":"a","address":"b"})", "error: missing field `id`"},
      {&outcome_of<NoteAccount>, R"({"id":"a","id":"b","name":"n"})", "error: duplicate field `id`"},
      // Declaration order decides which missing field is named.
      {&outcome_of<ReminderItem>, R"({"name":"n"})", "error: missing field `id`"},
      {&outcome_of<ReminderItem>, R"({"id":"i","name":"n"})", "error: missing field `completed`"},
      {&outcome_of<InboxSummary>, R"({"account_id":"a","unread":-1,"total":0})",
       "error: invalid value: integer `-1`, expected u32"},
      {&outcome_of<InboxSummary>, R"({"account_id":"a","unread":1.0,"total":0})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {&outcome_of<InboxSummary>, R"({"account_id":"a","unread":4294967296,"total":0})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {&outcome_of<PhotoAlbum>, R"({"id":5,"name":"P"})", "error: invalid type: integer `5`, expected a string"},
      {&outcome_of<PhotoAlbum>, R"({"id":null,"name":"P"})", "error: invalid type: null, expected a string"},
      {&outcome_of<Chat>, R"({"id":"c","participants":null})", "error: invalid type: null, expected a sequence"},
      {&outcome_of<Chat>, R"({"id":"c","participants":[1]})", "error: invalid type: integer `1`, expected a string"},
      {&outcome_of<MessageService>, R"({"id":"s","name":"S","enabled":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {&outcome_of<MessageService>, R"({"id":"s","name":"S","enabled":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {&outcome_of<Chat>, R"(["c"])", "error: invalid length 1, expected struct Chat with 3 elements"},
      {&outcome_of<ReminderItem>, R"(["i","n",null,null])",
       "error: invalid length 4, expected struct ReminderItem with 5 elements"},
      {&outcome_of<MailAccount>, R"(["a","b",null,null,"x"])", "error: trailing characters"},
      {&outcome_of<NoteAccount>, R"(["a","b",])", "error: trailing comma"},
      {&outcome_of<Chat>, R"("c")", "error: invalid type: string \"c\", expected struct Chat"},
      {&outcome_of<NoteSummary>, "null", "error: invalid type: null, expected struct NoteSummary"},
      {&outcome_of<ChatDbRow>, "{}", "error: missing field `id`"},
      {&outcome_of<NoteAccount>, R"({"id":"a","name":"n","x":[1,}]})", "error: expected value"},
      {&outcome_of<NoteAccount>, R"({"id":"a")", "error: EOF while parsing an object"},
      {&outcome_of<NoteAccount>, R"({"id" "a"})", "error: expected `:`"},
  });
}

TEST(AppRecords, ErrorsCarryThePosition) {
  try {
    (void)kiv::json::read<NoteAccount>("{\"id\":\"a\",\n \"id\":\"b\"}", kiv::json::NullName::null);
    FAIL();
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(std::string(e.what()), "duplicate field `id` at line 2 column 5");
  }
}

TEST(ChatsFromDbRows, SplitsAtCommaAndBlank) {
  const struct {
    std::optional<std::string> participants;
    std::vector<std::string> expected;
  } cases[] = {
      {"+15550001, a@b.c", {"+15550001", "a@b.c"}},
      {"", {}},
      {std::nullopt, {}},
      {"a, , b", {"a", "b"}},
      {", a, ", {"a"}},
      {"a,b", {"a,b"}},
      {"a,  b", {"a", " b"}},
  };
  std::vector<ChatDbRow> rows;
  for (const auto& c : cases) rows.push_back({"id" + std::to_string(rows.size()), "n", c.participants});
  rows.push_back({"last", std::nullopt, "x"});
  const std::vector<Chat> chats = chats_from_db_rows(rows);
  ASSERT_EQ(chats.size(), rows.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(chats[i].id, rows[i].id);
    EXPECT_EQ(chats[i].name, "n");
    EXPECT_EQ(chats[i].participants, cases[i].expected) << i;
  }
  EXPECT_EQ(chats.back(), (Chat{"last", std::nullopt, {"x"}}));
}

}  // namespace
}  // namespace kiv::integrations
