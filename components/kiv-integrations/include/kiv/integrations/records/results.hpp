// The results of the platform services: the `Availability` envelope {available, backend,
// reason} with the payload members beside it in one flat object, and the strict reader of
// the programs' output.
//
// `read_integration_result<R>(output)` reads the whole standard output of one program run as
// the result R:
//   1. Blanks, then an object: end of text is "EOF while parsing a value", another JSON
//      value "invalid type: {found}, expected struct R" (a null is found as "null").
//   2. At most 127 levels of arrays and objects, the result's own object and every member's
//      value counted, set-aside members included: "recursion limit exceeded".
//   3. Members in any order, keys compared exactly after unescaping.
//   4. A payload member is read at once by its kind; given twice: "duplicate field `k`".
//   5. Every other member (the three envelope keys included) is read as any JSON value and
//      set aside in order; nothing is checked yet.
//   6. After the closing brace: the first required payload member missing fails with
//      "missing field `k`" (for `ContactListing` "contacts" before "total").
//   7. Then the set-aside members are scanned in order for "available" (a boolean),
//      "backend" (a string) and "reason" (null or a string); a wrong kind is "invalid type",
//      a second one "duplicate field `k`", every other member is dropped. A missing
//      "available", then a missing "backend", is "missing field `k`".
//   8. Only blanks may follow: "trailing characters".
// Every failure is one message ending " at line L column C"; those of steps 6 and 7 give
// the position after the closing brace. No partial result is returned.
// `read_integration_document<T>` reads `EventMutationResult`, `AuthStatus` and a list of
// `ChatDbRow` by the same whole-text rules, without the envelope.
//
// Written for Python by integration_value / integration_json: one object with "available",
// "backend", "reason" (null when none) and the payload members, keys in byte order at every
// depth (records as in app_records.hpp and calendar_records.hpp). kiv::json::write gives the
// compact text in declared order (envelope first).
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/outcome.hpp"
#include "kiv/integrations/health/records.hpp"
#include "kiv/integrations/records/app_records.hpp"
#include "kiv/integrations/records/calendar_records.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::integrations {

// Whether the source could be used, which source answered, and why not. Available false is
// an ordinary answer. Alone it is the answer of the keychain status (backend "keychain").
struct Availability {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
  bool operator==(const Availability&) const = default;
};

// Result records: the envelope and the payload, by value. Read by read_integration_result.
struct AccountListing : Availability {
  std::vector<MailAccount> accounts;
  bool operator==(const AccountListing&) const = default;
};
struct InboxListing : Availability {
  std::vector<InboxSummary> summaries;
  bool operator==(const InboxListing&) const = default;
};
// Mail's answer to a send: sent (or saved as a draft when only a draft was asked for).
struct MailSendResult : Availability {
  bool sent = false;
  std::optional<std::string> message_id;
  bool operator==(const MailSendResult&) const = default;
};
struct NotesAccountListing : Availability {
  std::vector<NoteAccount> accounts;
  bool operator==(const NotesAccountListing&) const = default;
};
struct NotesListing : Availability {
  std::vector<NoteSummary> notes;
  bool operator==(const NotesListing&) const = default;
};
struct ReminderListListing : Availability {
  std::vector<ReminderList> lists;
  bool operator==(const ReminderListListing&) const = default;
};
struct ReminderItemListing : Availability {
  std::vector<ReminderItem> reminders;
  bool operator==(const ReminderItemListing&) const = default;
};
struct PhotoAlbumListing : Availability {
  std::vector<PhotoAlbum> albums;
  bool operator==(const PhotoAlbumListing&) const = default;
};
struct CalendarListing : Availability {
  std::vector<Calendar> calendars;
  bool operator==(const CalendarListing&) const = default;
};
struct EventListing : Availability {
  std::vector<CalendarEvent> events;
  bool operator==(const EventListing&) const = default;
};
struct ContainerListing : Availability {
  std::vector<Container> containers;
  bool operator==(const ContainerListing&) const = default;
};
// `total`: every contact that matched, also those past the list's limit.
struct ContactListing : Availability {
  std::vector<Contact> contacts;
  std::uint64_t total = 0;
  bool operator==(const ContactListing&) const = default;
};
struct ServiceListing : Availability {
  std::vector<MessageService> services;
  bool operator==(const ServiceListing&) const = default;
};
struct ChatListing : Availability {
  std::vector<Chat> chats;
  bool operator==(const ChatListing&) const = default;
};
// Messages' answer to a send (named "SendResult" in reading errors, as Mail's is).
struct SendResult : Availability {
  bool sent = false;
  bool operator==(const SendResult&) const = default;
};

// Results built in-process (same envelope, same reader and writer).
struct BookmarkListing : Availability {
  std::vector<Bookmark> bookmarks;
  bool operator==(const BookmarkListing&) const = default;
};
struct FileLocationListing : Availability {
  std::vector<FileLocation> locations;
  bool operator==(const FileLocationListing&) const = default;
};
struct SleepListing : Availability {
  std::vector<SleepWindow> windows;
  bool operator==(const SleepListing&) const = default;
};
struct ActivityListing : Availability {
  std::vector<DailyActivity> days;
  bool operator==(const ActivityListing&) const = default;
};
struct WorkoutListing : Availability {
  std::vector<Workout> workouts;
  bool operator==(const WorkoutListing&) const = default;
};

#define KIV_INTEGRATIONS_RESULT(Type)                                                       \
  void kiv_json_read(::kiv::json::Reader& kiv_json_reader, Type& kiv_json_value);            \
  void kiv_json_write(::kiv::json::Writer& kiv_json_writer, const Type& kiv_json_value);     \
  ::kiv::json::Value integration_value(const Type& kiv_json_value)
KIV_INTEGRATIONS_RESULT(Availability);
KIV_INTEGRATIONS_RESULT(AccountListing);
KIV_INTEGRATIONS_RESULT(InboxListing);
KIV_INTEGRATIONS_RESULT(MailSendResult);
KIV_INTEGRATIONS_RESULT(NotesAccountListing);
KIV_INTEGRATIONS_RESULT(NotesListing);
KIV_INTEGRATIONS_RESULT(ReminderListListing);
KIV_INTEGRATIONS_RESULT(ReminderItemListing);
KIV_INTEGRATIONS_RESULT(PhotoAlbumListing);
KIV_INTEGRATIONS_RESULT(CalendarListing);
KIV_INTEGRATIONS_RESULT(EventListing);
KIV_INTEGRATIONS_RESULT(ContainerListing);
KIV_INTEGRATIONS_RESULT(ContactListing);
KIV_INTEGRATIONS_RESULT(ServiceListing);
KIV_INTEGRATIONS_RESULT(ChatListing);
KIV_INTEGRATIONS_RESULT(SendResult);
KIV_INTEGRATIONS_RESULT(BookmarkListing);
KIV_INTEGRATIONS_RESULT(FileLocationListing);
KIV_INTEGRATIONS_RESULT(SleepListing);
KIV_INTEGRATIONS_RESULT(ActivityListing);
KIV_INTEGRATIONS_RESULT(WorkoutListing);
#undef KIV_INTEGRATIONS_RESULT

// A record (of app_records.hpp, calendar_records.hpp or health/records.hpp) as Python gets
// it: its JSON value, keys in byte order.
template <class T>
kiv::json::Value integration_value(const T& record) {
  return kiv::json::to_value(record);
}

// The compact text of integration_value, written directly: what a bridge answers Python.
template <class T>
std::string integration_json(const T& value) {
  return kiv::json::write_sorted(value);
}

// Reads one program's whole output as R (see above).
template <class R>
kiv::base::Outcome<R> read_integration_result(std::string_view output) {
  try {
    return kiv::base::Outcome<R>::success(kiv::json::read<R>(output, kiv::json::NullName::null));
  } catch (const kiv::json::Error& e) {
    return kiv::base::Outcome<R>::failure(e.what(), kiv::base::ErrorCode::none);
  }
}

// Reads a whole output that carries no envelope (`EventMutationResult`, `AuthStatus`,
// std::vector<ChatDbRow>) by the same text rules.
template <class T>
kiv::base::Outcome<T> read_integration_document(std::string_view output) {
  return read_integration_result<T>(output);
}

}  // namespace kiv::integrations
