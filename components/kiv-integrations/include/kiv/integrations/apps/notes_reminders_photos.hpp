// Notes, Reminders and Photos: five read-only listings, each one run of its app program under
// kJxaTimeout. They never fail: a failure of the runner becomes an unavailable listing whose
// reason is the error's text ("integration backend error: ..."), and a program that could not
// use its app answers unavailable itself.
//
// Where osascript is not available (another platform without KIV_OSASCRIPT_BIN), each answers
// unavailable with its backend and the reason "backend not available: Notes is available only
// on macOS" (Reminders, Photos likewise), and nothing runs.
//
// Blocking; `cancel`, when given and cancelled, ends a run early (the listing is then
// unavailable). No shared state: calls may run on any threads at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/records/results.hpp"

namespace kiv::integrations {

// Notes program, mode "accounts".
NotesAccountListing list_notes_accounts(const kiv::base::CancellationToken* cancel = nullptr);
// Notes program, mode "find": notes whose title or plain text contains `query` (letter case
// ignored; every note matches an empty query), the first `limit` of the whole store.
NotesListing find_notes(std::string_view query, std::uint64_t limit,
                        const kiv::base::CancellationToken* cancel = nullptr);
// Reminders program, mode "lists".
ReminderListListing list_reminder_lists(const kiv::base::CancellationToken* cancel = nullptr);
// Reminders program, mode "items": the first `limit` open reminders of all lists.
ReminderItemListing list_reminder_items(std::uint64_t limit, const kiv::base::CancellationToken* cancel = nullptr);
// Photos program: every album with its item count (none when it cannot be counted).
PhotoAlbumListing list_photo_albums(const kiv::base::CancellationToken* cancel = nullptr);

}  // namespace kiv::integrations
