// The five listings of Notes, Reminders and Photos over run_jxa_json.
#include "kiv/integrations/apps/notes_reminders_photos.hpp"

#include <string>
#include <vector>

#include "kiv/integrations/apps/programs.hpp"
#include "kiv/integrations/frame/jxa.hpp"

namespace kiv::integrations {

namespace {

// Runs `program` as the listing R; without osascript, or on a failure of the run, the
// unavailable listing of `backend` with the reason's text.
template <class R>
R listing(std::string_view app, std::string_view backend, std::string_view program, std::vector<std::string> args,
          const kiv::base::CancellationToken* cancel) {
  const auto unavailable = [&](const IntegrationError& error) {
    R out;
    out.available = false;
    out.backend = std::string(backend);
    out.reason = error.text();
    return out;
  };
  std::optional<std::filesystem::path> osascript = osascript_path();
  if (!osascript) return unavailable(IntegrationError::unavailable(std::string(app) + " is available only on macOS"));
  IntegrationResult<R> run = run_jxa_json<R>(program, args, {.program = std::move(osascript), .cancel = cancel});
  if (!run) return unavailable(run.error());
  return std::move(run).value();
}

}  // namespace

NotesAccountListing list_notes_accounts(const kiv::base::CancellationToken* cancel) {
  return listing<NotesAccountListing>("Notes", "notes_app", NOTES_JXA, {"accounts"}, cancel);
}

NotesListing find_notes(std::string_view query, std::uint64_t limit, const kiv::base::CancellationToken* cancel) {
  return listing<NotesListing>("Notes", "notes_app", NOTES_JXA, {"find", std::string(query), std::to_string(limit)},
                               cancel);
}

ReminderListListing list_reminder_lists(const kiv::base::CancellationToken* cancel) {
  return listing<ReminderListListing>("Reminders", "reminders_app", REMINDERS_JXA, {"lists"}, cancel);
}

ReminderItemListing list_reminder_items(std::uint64_t limit, const kiv::base::CancellationToken* cancel) {
  return listing<ReminderItemListing>("Reminders", "reminders_app", REMINDERS_JXA, {"items", std::to_string(limit)},
                                      cancel);
}

PhotoAlbumListing list_photo_albums(const kiv::base::CancellationToken* cancel) {
  return listing<PhotoAlbumListing>("Photos", "photos_app", PHOTOS_JXA, {}, cancel);
}

}  // namespace kiv::integrations
