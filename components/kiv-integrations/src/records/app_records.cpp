// Descriptions of the app records, and the chats of the Messages database rows.
#include "kiv/integrations/records/app_records.hpp"

#include "kiv/json/record.hpp"

namespace kiv::integrations {

// Describes the plain records of mail accounts, notes, reminders, photos, Messages, bookmarks and
// file locations as lists of JSON keys bound to members. It also turns database rows of chats,
// whose participants arrive as one joined text, into Chat records with a list of participants.
// ChatDbRow is thus the input form and Chat the form handed on.
KIV_JSON_DEFINE(MailAccount, "MailAccount",
                field("id", &MailAccount::id),
                field("address", &MailAccount::address),
                field("display_name", &MailAccount::display_name),
                field("provider_hint", &MailAccount::provider_hint));

KIV_JSON_DEFINE(InboxSummary, "InboxSummary",
                field("account_id", &InboxSummary::account_id),
                field("unread", &InboxSummary::unread),
                field("total", &InboxSummary::total),
                field("most_recent_subject", &InboxSummary::most_recent_subject));

KIV_JSON_DEFINE(NoteAccount, "NoteAccount",
                field("id", &NoteAccount::id),
                field("name", &NoteAccount::name));

KIV_JSON_DEFINE(NoteSummary, "NoteSummary",
                field("id", &NoteSummary::id),
                field("name", &NoteSummary::name),
                field("folder", &NoteSummary::folder),
                field("modified", &NoteSummary::modified));

KIV_JSON_DEFINE(ReminderList, "ReminderList",
                field("id", &ReminderList::id),
                field("name", &ReminderList::name));

KIV_JSON_DEFINE(ReminderItem, "ReminderItem",
                field("id", &ReminderItem::id),
                field("name", &ReminderItem::name),
                field("list", &ReminderItem::list),
                field("due", &ReminderItem::due),
                field("completed", &ReminderItem::completed));

KIV_JSON_DEFINE(PhotoAlbum, "PhotoAlbum",
                field("id", &PhotoAlbum::id),
                field("name", &PhotoAlbum::name),
                field("count", &PhotoAlbum::count));

KIV_JSON_DEFINE(MessageService, "MessageService",
                field("id", &MessageService::id),
                field("name", &MessageService::name),
                field("service_type", &MessageService::service_type),
                field("enabled", &MessageService::enabled));

// Here participants is a list and carries or_default, unlike the joined text of the row form
// below.
KIV_JSON_DEFINE(Chat, "Chat",
                field("id", &Chat::id),
                field("name", &Chat::name),
                field("participants", &Chat::participants).or_default());

// participants is one nullable text with the names joined by a comma and a space;
// chats_from_db_rows splits it.
KIV_JSON_DEFINE(ChatDbRow, "ChatDbRow",
                field("id", &ChatDbRow::id),
                field("name", &ChatDbRow::name),
                field("participants", &ChatDbRow::participants));

KIV_JSON_DEFINE(Bookmark, "Bookmark",
                field("title", &Bookmark::title),
                field("url", &Bookmark::url),
                field("source", &Bookmark::source));

KIV_JSON_DEFINE(FileLocation, "FileLocation",
                field("id", &FileLocation::id),
                field("name", &FileLocation::name),
                field("path", &FileLocation::path),
                field("exists", &FileLocation::exists));

// Yields one Chat per row, in row order, with id and name taken over as they are. Rows with the
// same id are not merged.
std::vector<Chat> chats_from_db_rows(const std::vector<ChatDbRow>& rows) {
  constexpr std::string_view kSeparator = ", ";
  std::vector<Chat> chats;
  chats.reserve(rows.size());
  for (const ChatDbRow& row : rows) {
    Chat chat{row.id, row.name, {}};
    // A null column becomes an empty view, so the loop below treats it like an empty text and the
    // chat gets no participants. The view points into the row, which outlives it.
    const std::string_view joined = row.participants ? std::string_view(*row.participants) : std::string_view();
    std::size_t from = 0;
    // For "a, b" the first pass cuts at 1 and moves from to 3; the second finds no separator, cuts
    // at 4 and moves from to 6, which ends the loop.
    while (from <= joined.size()) {
      std::size_t cut = joined.find(kSeparator, from);
      if (cut == std::string_view::npos) cut = joined.size();
      // Empty pieces are dropped, so a leading, trailing or doubled separator adds no blank
      // participant. A comma without a space does not split.
      if (cut > from) chat.participants.emplace_back(joined.substr(from, cut - from));
      // Also steps past the end after the last piece, where cut equals the size; without the added
      // length the loop would not end.
      from = cut + kSeparator.size();
    }
    chats.push_back(std::move(chat));
  }
  return chats;
}

}  // namespace kiv::integrations
