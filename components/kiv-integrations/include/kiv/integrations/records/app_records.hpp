// The records that the app programs print (Mail, Notes, Reminders, Photos, Messages, and the
// Messages database rows), and the records of Safari bookmarks and standard file locations.
//
// Reading (kiv::json::read with NullName::null, or inside a result, see results.hpp):
//   - an object: keys compared exactly after unescaping, in any order; a known key given twice
//     fails with "duplicate field `k`"; an unknown key's value is read as any well-formed JSON
//     value and dropped; at the end the first required field missing (declaration order)
//     fails with "missing field `k`", an optional field missing is none, a list missing is
//     empty;
//   - an array holding the field values in declaration order: when it runs short, the first
//     required or optional field it cannot fill fails with "invalid length N, expected struct
//     X with M elements"; a value past the last field is "trailing characters";
//   - anything else: "invalid type: {found}, expected struct X".
// Texts are JSON strings, counts integers 0..4294967295 ("u32"), flags only true or false,
// lists JSON arrays ("a sequence"). Identifiers are texts: a numeric `id` is refused.
//
// Written for Python (integration_value in results.hpp) as objects holding every field, an
// empty optional as null, keys in byte order. `ChatDbRow` is only read.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::integrations {

// One account of the Mail app.
struct MailAccount {
  std::string id;       // the account's identifier (the Mail program falls back to its name)
  std::string address;  // the first e-mail address of the account, else its name
  std::optional<std::string> display_name;
  // Null from the Mail program; the provider when taken from the internet accounts.
  std::optional<std::string> provider_hint;
  bool operator==(const MailAccount&) const = default;
};
KIV_JSON_DECLARE(MailAccount);

// The state of one account's "INBOX" mailbox.
struct InboxSummary {
  std::string account_id;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  // The first message in Mail's listing; none when the mailbox is empty or unreadable.
  std::optional<std::string> most_recent_subject;
  bool operator==(const InboxSummary&) const = default;
};
KIV_JSON_DECLARE(InboxSummary);

// One account of the Notes app.
struct NoteAccount {
  std::string id;
  std::string name;
  bool operator==(const NoteAccount&) const = default;
};
KIV_JSON_DECLARE(NoteAccount);

// One note.
struct NoteSummary {
  std::string id;
  std::string name;
  std::optional<std::string> folder;
  // The modification date as the automation bridge renders it; opaque, never parsed.
  std::optional<std::string> modified;
  bool operator==(const NoteSummary&) const = default;
};
KIV_JSON_DECLARE(NoteSummary);

// One list of the Reminders app.
struct ReminderList {
  std::string id;
  std::string name;
  bool operator==(const ReminderList&) const = default;
};
KIV_JSON_DECLARE(ReminderList);

// One reminder.
struct ReminderItem {
  std::string id;
  std::string name;
  std::optional<std::string> list;
  std::optional<std::string> due;  // as the automation bridge renders it; opaque
  bool completed = false;
  bool operator==(const ReminderItem&) const = default;
};
KIV_JSON_DECLARE(ReminderItem);

// One album of the Photos app.
struct PhotoAlbum {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> count;  // media items; none when Photos cannot tell
  bool operator==(const PhotoAlbum&) const = default;
};
KIV_JSON_DECLARE(PhotoAlbum);

// One account (service) of the Messages app.
struct MessageService {
  std::string id;
  std::string name;
  std::optional<std::string> service_type;
  bool enabled = true;
  bool operator==(const MessageService&) const = default;
};
KIV_JSON_DECLARE(MessageService);

// One conversation of the Messages app.
struct Chat {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> participants;  // defaulted: empty
  bool operator==(const Chat&) const = default;
};
KIV_JSON_DECLARE(Chat);

// One row of the Messages database query (read only).
struct ChatDbRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> participants;  // handles joined with ", "
  bool operator==(const ChatDbRow&) const = default;
};
KIV_JSON_DECLARE(ChatDbRow);

// One chat per row, in row order: `id` and `name` copied; `participants` cut at every ", "
// (comma and one blank), empty pieces dropped, nothing trimmed.
std::vector<Chat> chats_from_db_rows(const std::vector<ChatDbRow>& rows);

// One Safari bookmark.
struct Bookmark {
  std::string title;
  std::string url;
  std::string source = "safari";
  bool operator==(const Bookmark&) const = default;
};
KIV_JSON_DECLARE(Bookmark);

// One standard file location of the user.
struct FileLocation {
  std::string id;    // "icloud_drive", "desktop", "documents"
  std::string name;  // "iCloud Drive", "Desktop", "Documents"
  std::string path;  // absolute path
  bool exists = false;
  bool operator==(const FileLocation&) const = default;
};
KIV_JSON_DECLARE(FileLocation);

}  // namespace kiv::integrations
