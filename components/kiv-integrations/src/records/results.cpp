// The results' strict reader and their written forms.
#include "kiv/integrations/records/results.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

namespace kiv::integrations {

namespace {

using kiv::json::Error;
using kiv::json::NullName;
using kiv::json::Reader;
using kiv::json::Value;
using kiv::json::Writer;

// One payload member of a result R: its key and where it lives. A std::optional member may
// be absent; every other one is required.
template <class R, class T>
struct Payload {
  // Reads and writes the integration results, which share an envelope of available, backend and
  // reason followed by their own payload. Small key-and-member descriptors drive three templates:
  // one fills a result from a JSON reader, one writes it and one builds a JSON value. The reader
  // stores payload members as they arrive but sets the others aside, then checks the payload for
  // gaps before it interprets the envelope. A macro stamps out the three functions for each result
  // from a single list, so the forms stay in agreement.
  std::string_view key;
  // A pointer to member names the place without an object, so one descriptor serves both a result
  // being filled and a const one being written.
  T R::*member;
};

// Decides at compile time whether an absent payload member is cleared or is an error.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The members set aside while reading: every member that is not payload, in order.
using Aside = std::vector<std::pair<std::string, Value>>;

// Step 7: the envelope from the members set aside. Throws Error without a position.
void read_envelope(const Aside& aside, Availability& out) {
  // Separate flags are needed because the values cannot show whether a key was met: false, an
  // empty text and a null reason are all legal.
  bool have_available = false;
  bool have_backend = false;
  bool have_reason = false;
  for (const auto& [key, value] : aside) {
    if (key == "available") {
      if (have_available) throw Error(kiv::json::duplicate_field_error("available"));
      const bool* b = value.get_bool();
      if (!b) throw Error(kiv::json::invalid_type_error(value, "a boolean", NullName::null));
      out.available = *b;
      have_available = true;
    } else if (key == "backend") {
      if (have_backend) throw Error(kiv::json::duplicate_field_error("backend"));
      const std::string* s = value.get_string();
      if (!s) throw Error(kiv::json::invalid_type_error(value, "a string", NullName::null));
      out.backend = *s;
      have_backend = true;
    } else if (key == "reason") {
      if (have_reason) throw Error(kiv::json::duplicate_field_error("reason"));
      // Null is a legal reason and counts as seen, so a second "reason" after a null one is still
      // a duplicate.
      if (value.is_null()) {
        out.reason.reset();
      } else if (const std::string* s = value.get_string()) {
        out.reason = *s;
      } else {
        throw Error(kiv::json::invalid_type_error(value, "a string", NullName::null));
      }
      have_reason = true;
    }
  }
  // Checked after the whole list, so a duplicate or a wrong type among the members set aside is
  // reported before a missing one. Keys other than the three pass without an error.
  if (!have_available) throw Error(kiv::json::missing_field_error("available"));
  if (!have_backend) throw Error(kiv::json::missing_field_error("backend"));
  // Clears what an earlier use of the same object may have left behind.
  if (!have_reason) out.reason.reset();
}

// Fills out in place and member by member, so a failure midway leaves it partly changed. R must
// convert to Availability, because the envelope is read through that type.
template <class R, class... T>
void read_result(Reader& r, R& out, std::string_view expecting, const Payload<R, T>&... payload) {
  constexpr std::size_t n = sizeof...(T);
  r.begin_object(expecting);
  // One spare element keeps the array legal when the payload is empty, as it is for Availability.
  bool seen[n + 1] = {};
  Aside aside;
  std::string key;
  while (r.next_key(key)) {
    bool matched = false;
    std::size_t i = 0;
    [[maybe_unused]] auto try_member = [&](const auto& p) {
      // The index advances even when the key does not match, which keeps it in step with the
      // descriptor being tried.
      const std::size_t index = i++;
      if (matched || key != p.key) return;
      matched = true;
      // Raised through the reader while it still stands at the repeated key, before the second
      // value could overwrite the first.
      if (seen[index]) r.fail(kiv::json::duplicate_field_error(key));
      seen[index] = true;
      kiv::json::read_into(r, out.*(p.member));
    };
    (try_member(payload), ...);
    if (!matched) {
      // The value must be consumed even for an unknown key, or the reader would not reach the next
      // one. The envelope keys land here too, so their type errors surface only after the payload
      // is complete.
      aside.emplace_back(std::move(key), Value());
      r.read_value(aside.back().second);
      // A moved-from string has an unspecified value; clearing it gives next_key a known start.
      key.clear();
    }
  }
  // Step 6: the payload first, in declaration order.
  std::size_t i = 0;
  [[maybe_unused]] auto check_present = [&](const auto& p) {
    const std::size_t index = i++;
    if (seen[index]) return;
    using Member = std::remove_cvref_t<decltype(out.*(p.member))>;
    // The branch must be if constexpr, since reset does not exist on the members that are not
    // optional.
    if constexpr (IsOptional<Member>::value) {
      (out.*(p.member)).reset();
    } else {
      // An object lacking both its payload list and "available" is therefore reported for the
      // list.
      throw Error(kiv::json::missing_field_error(p.key));
    }
  };
  (check_present(payload), ...);
  // Runs last, once the payload is known to be complete.
  read_envelope(aside, out);
}

// Declared order: the envelope, then the payload; with sorted keys, byte order of the keys.
template <class R, class... T>
void write_result(Writer& w, const R& v, const Payload<R, T>&... payload) {
  constexpr std::size_t n = 3 + sizeof...(T);
  // Positions 0 to 2 are the envelope and the payload starts at 3; the switch below depends on
  // this numbering.
  const std::array<std::string_view, n> keys = {"available", "backend", "reason", payload.key...};
  std::array<std::size_t, n> order;
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Sorts the positions rather than the keys, so each one still leads to its member. For
  // AccountListing the order {0, 1, 2, 3} becomes {3, 0, 1, 2}, as "accounts" sorts before
  // "available".
  if (w.sorted_keys()) std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  w.begin_object();
  for (const std::size_t index : order) {
    w.key(keys[index]);
    switch (index) {
      case 0:
        w.boolean(v.available);
        break;
      case 1:
        w.string(v.backend);
        break;
      case 2:
        kiv::json::write_to(w, v.reason);
        break;
      default: {
        // The fold counts through the payload from 3 and writes only the member whose number
        // matches. In ContactListing, index 3 writes contacts and index 4 writes total.
        std::size_t i = 3;
        ((i++ == index ? kiv::json::write_to(w, v.*(payload.member)) : void()), ...);
      }
    }
  }
  w.end_object();
}

// Builds the same members as write_result but as a value in memory. An empty reason is kept as an
// explicit null, not left out.
template <class R, class... T>
Value result_value(const R& v, const Payload<R, T>&... payload) {
  kiv::json::Object members;
  members.emplace("available", Value(v.available));
  members.emplace("backend", Value(v.backend));
  members.emplace("reason", v.reason ? Value(*v.reason) : Value());
  (members.emplace(std::string(payload.key), kiv::json::to_value(v.*(payload.member))), ...);
  return Value(std::move(members));
}

// Deduces R from the member pointer. The member must be declared in the result type itself, since
// a pointer to an inherited one has the base as its class and would not match the descriptors of
// that result.
template <class R, class T>
Payload<R, T> payload(std::string_view key, T R::*member) {
  return {key, member};
}

}  // namespace

// The three functions of each result from its name in messages and its payload members.
#define KIV_INTEGRATIONS_DEFINE_RESULT(Type, Name, ...)                                    \
  void kiv_json_read(Reader& r, Type& v) { read_result<Type>(r, v, "struct " Name __VA_OPT__(, ) __VA_ARGS__); } \
  void kiv_json_write(Writer& w, const Type& v) { write_result<Type>(w, v __VA_OPT__(, ) __VA_ARGS__); }        \
  Value integration_value(const Type& v) { return result_value<Type>(v __VA_OPT__(, ) __VA_ARGS__); }

// Each entry gives the C++ type, the name used in error texts and the payload in order; that order
// sets both the unsorted output and which missing member is reported first. Availability has no
// payload, so __VA_OPT__ drops the comma. The names can differ from the types: MailSendResult and
// SendResult both appear as "SendResult" in messages.
KIV_INTEGRATIONS_DEFINE_RESULT(Availability, "Availability")
KIV_INTEGRATIONS_DEFINE_RESULT(AccountListing, "AccountListing", payload("accounts", &AccountListing::accounts))
KIV_INTEGRATIONS_DEFINE_RESULT(InboxListing, "InboxListing", payload("summaries", &InboxListing::summaries))
KIV_INTEGRATIONS_DEFINE_RESULT(MailSendResult, "SendResult", payload("sent", &MailSendResult::sent),
                               payload("message_id", &MailSendResult::message_id))
KIV_INTEGRATIONS_DEFINE_RESULT(NotesAccountListing, "NotesAccountListing",
                               payload("accounts", &NotesAccountListing::accounts))
KIV_INTEGRATIONS_DEFINE_RESULT(NotesListing, "NotesListing", payload("notes", &NotesListing::notes))
KIV_INTEGRATIONS_DEFINE_RESULT(ReminderListListing, "ReminderListListing",
                               payload("lists", &ReminderListListing::lists))
KIV_INTEGRATIONS_DEFINE_RESULT(ReminderItemListing, "ReminderItemListing",
                               payload("reminders", &ReminderItemListing::reminders))
KIV_INTEGRATIONS_DEFINE_RESULT(PhotoAlbumListing, "PhotoAlbumListing", payload("albums", &PhotoAlbumListing::albums))
KIV_INTEGRATIONS_DEFINE_RESULT(CalendarListing, "CalendarListing", payload("calendars", &CalendarListing::calendars))
KIV_INTEGRATIONS_DEFINE_RESULT(EventListing, "EventListing", payload("events", &EventListing::events))
KIV_INTEGRATIONS_DEFINE_RESULT(ContainerListing, "ContainerListing",
                               payload("containers", &ContainerListing::containers))
KIV_INTEGRATIONS_DEFINE_RESULT(ContactListing, "ContactListing", payload("contacts", &ContactListing::contacts),
                               payload("total", &ContactListing::total))
KIV_INTEGRATIONS_DEFINE_RESULT(ServiceListing, "ServiceListing", payload("services", &ServiceListing::services))
KIV_INTEGRATIONS_DEFINE_RESULT(ChatListing, "ChatListing", payload("chats", &ChatListing::chats))
KIV_INTEGRATIONS_DEFINE_RESULT(SendResult, "SendResult", payload("sent", &SendResult::sent))
KIV_INTEGRATIONS_DEFINE_RESULT(BookmarkListing, "BookmarkListing", payload("bookmarks", &BookmarkListing::bookmarks))
KIV_INTEGRATIONS_DEFINE_RESULT(FileLocationListing, "FileLocationListing",
                               payload("locations", &FileLocationListing::locations))
KIV_INTEGRATIONS_DEFINE_RESULT(SleepListing, "SleepListing", payload("windows", &SleepListing::windows))
KIV_INTEGRATIONS_DEFINE_RESULT(ActivityListing, "ActivityListing", payload("days", &ActivityListing::days))
KIV_INTEGRATIONS_DEFINE_RESULT(WorkoutListing, "WorkoutListing", payload("workouts", &WorkoutListing::workouts))

}  // namespace kiv::integrations
