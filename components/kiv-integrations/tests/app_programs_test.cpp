// The Notes, Reminders and Photos programs under the node host of the osascript stand-in, on
// small stores of fake applications, read through the operations.
#include <gtest/gtest.h>

#include "kiv/integrations/apps/notes_reminders_photos.hpp"
#include "kiv/testing/osascript_stand_in.hpp"

namespace kiv::integrations {
namespace app_programs_test {

using kiv::testing::OsascriptStandIn;

constexpr const char* kStore = R"({
  "/System/Applications/Notes.app": {"accounts": [
    {"id": "acc-1", "name": "iCloud", "notes": [
      {"id": "n1", "name": "Shopping List", "plaintext": "Milk and BREAD", "container": {"name": "Notes"},
       "modificationDate": {"$date": "2024-05-01T09:00:00Z"}},
      {"id": "n2", "name": {"$throws": "no title"}, "plaintext": "breadcrumbs", "container": {"$throws": "gone"}},
      {"id": "n3", "name": "Recipes", "plaintext": "flour"}
    ]},
    {"id": "", "name": "On My Mac", "notes": [
      {"id": "n4", "name": "Sweetbread", "plaintext": {"$throws": "locked"}}
    ]}
  ]},
  "/System/Applications/Reminders.app": {"lists": [
    {"id": "l1", "name": "Home", "reminders": [
      {"id": "r1", "name": "Call", "completed": false, "dueDate": {"$date": "2024-05-02T10:00:00Z"}, "container": {"name": "Home"}},
      {"id": "r2", "name": "Done", "completed": true},
      {"id": "r3", "name": "Water plants", "completed": false, "dueDate": {"$throws": "no due"}}
    ]},
    {"id": {"$throws": "no id"}, "name": "Work", "reminders": [
      {"id": "r4", "name": "Report", "completed": false}
    ]}
  ]},
  "/System/Applications/Photos.app": {"albums": [
    {"id": "al1", "name": "Holidays", "mediaItems": [{"id": "p1"}, {"id": "p2"}]},
    {"id": "al2", "name": "", "mediaItems": {"$throws": "cannot count"}}
  ]}
})";

std::vector<std::string> names(const NotesListing& l) {
  std::vector<std::string> out;
  for (const NoteSummary& n : l.notes) out.push_back(n.id);
  return out;
}

TEST(NotesProgram, AccountsAndSearch) {
  OsascriptStandIn osascript;
  osascript.fixture(kStore);
  EXPECT_EQ(integration_json(list_notes_accounts()),
            R"({"accounts":[{"id":"acc-1","name":"iCloud"},{"id":"On My Mac","name":"On My Mac"}],)"
            R"("available":true,"backend":"notes_app","reason":null})");

  const NotesListing bread = find_notes("BrEaD", 50);
  ASSERT_TRUE(bread.available) << bread.reason.value_or("");
  // Letter case ignored, inside words, the body searched when the title cannot be read, and a
  // title found when the body cannot be read.
  EXPECT_EQ(names(bread), (std::vector<std::string>{"n1", "n2", "n4"}));
  EXPECT_EQ(bread.notes[0], (NoteSummary{"n1", "Shopping List", "Notes",
                                         "Wed May 01 2024 09:00:00 GMT+0000 (Coordinated Universal Time)"}));
  EXPECT_EQ(bread.notes[1], (NoteSummary{"n2", "n2", std::nullopt, std::nullopt}));

  EXPECT_EQ(names(find_notes("", 50)), (std::vector<std::string>{"n1", "n2", "n3", "n4"}));
  EXPECT_EQ(names(find_notes("", 2)), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(find_notes("bread", 0).notes.empty());
  EXPECT_TRUE(find_notes("bread", 0).available);
  // The query is not trimmed: a leading blank matches only at the start of a word.
  EXPECT_EQ(names(find_notes(" bread", 50)), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(find_notes("nothing like it", 50).notes.empty());
}

TEST(NotesProgram, TheWholeStoreIsScannedBeforeTheLimit) {
  OsascriptStandIn osascript;
  // The first note matches; the second account cannot be read.
  osascript.fixture(R"({"/System/Applications/Notes.app": {"accounts": [
      {"id": "a", "name": "A", "notes": [{"id": "n1", "name": "bread", "plaintext": ""}]},
      {"id": "b", "name": "B", "notes": {"$throws": "Notes got an error: AppleEvent timed out."}}]}})");
  EXPECT_EQ(integration_json(find_notes("bread", 1)),
            R"({"available":false,"backend":"notes_app","notes":[],)"
            R"("reason":"Error: Notes got an error: AppleEvent timed out."})");
}

TEST(RemindersProgram, ListsAndOpenReminders) {
  OsascriptStandIn osascript;
  osascript.fixture(kStore);
  EXPECT_EQ(integration_json(list_reminder_lists()),
            R"({"available":true,"backend":"reminders_app","lists":[{"id":"l1","name":"Home"},)"
            R"({"id":"Work","name":"Work"}],"reason":null})");
  EXPECT_EQ(integration_json(list_reminder_items(50)),
            R"({"available":true,"backend":"reminders_app","reason":null,"reminders":[)"
            R"j({"completed":false,"due":"Thu May 02 2024 10:00:00 GMT+0000 (Coordinated Universal Time)","id":"r1","list":"Home","name":"Call"},)j"
            R"({"completed":false,"due":null,"id":"r3","list":null,"name":"Water plants"},)"
            R"({"completed":false,"due":null,"id":"r4","list":null,"name":"Report"}]})");
  EXPECT_EQ(list_reminder_items(1).reminders.size(), 1u);
  EXPECT_TRUE(list_reminder_items(0).reminders.empty());

  // The completion test is not guarded: one unreadable state ends the whole answer.
  osascript.fixture(R"({"/System/Applications/Reminders.app": {"lists": [{"id": "l", "name": "L", "reminders": [
      {"id": "r", "name": "R", "completed": {"$throws": "state unknown"}}]}]}})");
  const ReminderItemListing broken = list_reminder_items(50);
  EXPECT_FALSE(broken.available);
  EXPECT_EQ(broken.reason, "Error: state unknown");
  EXPECT_TRUE(list_reminder_lists().available);
}

TEST(PhotosProgram, AlbumsWithTheirCounts) {
  OsascriptStandIn osascript;
  osascript.fixture(kStore);
  EXPECT_EQ(integration_json(list_photo_albums()),
            R"({"albums":[{"count":2,"id":"al1","name":"Holidays"},{"count":null,"id":"al2","name":"al2"}],)"
            R"("available":true,"backend":"photos_app","reason":null})");
  // An app that cannot be addressed is the program's own unavailable answer.
  osascript.fixture("{}");
  EXPECT_EQ(integration_json(list_photo_albums()),
            R"({"albums":[],"available":false,"backend":"photos_app","reason":"Error: Application can't be found."})");
  EXPECT_EQ(find_notes("x", 1).reason, "Error: Application can't be found.");
}

TEST(AppListings, RunnerFailuresBecomeUnavailableListings) {
  OsascriptStandIn osascript;
  osascript.script(kiv::json::Value::object({{"exit", 1}, {"stderr_base64", "c3ludGF4IGVycm9y"}}));
  const ReminderListListing lists = list_reminder_lists();
  EXPECT_FALSE(lists.available);
  EXPECT_EQ(lists.backend, "reminders_app");
  EXPECT_EQ(lists.reason, "integration backend error: osascript failed: syntax error");
  // The mode and the arguments reach the program.
  EXPECT_EQ(osascript.log().back()["argv"], kiv::json::parse(R"(["-l","JavaScript","-","lists"])"));
  (void)find_notes("q", 7);
  EXPECT_EQ(osascript.log().back()["argv"], kiv::json::parse(R"(["-l","JavaScript","-","find","q","7"])"));
  (void)list_photo_albums();
  EXPECT_EQ(osascript.log().back()["argv"], kiv::json::parse(R"(["-l","JavaScript","-"])"));
}

}  // namespace
}  // namespace kiv::integrations
