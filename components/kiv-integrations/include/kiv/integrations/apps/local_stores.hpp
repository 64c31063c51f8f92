// Safari's bookmarks, the user's standard file locations and whether the keychain can be used:
// three read-only answers that script no app.
//
// read_safari_bookmarks: plutil (program rule: KIV_PLUTIL_BIN, else PATH on macOS) converts
// ~/Library/Safari/Bookmarks.plist to JSON ("-convert", "json", "-o", "-", path), run to the end;
// the tree is walked with collect_bookmarks. Backend "safari_bookmarks":
//   plutil cannot start          error "bookmarks plutil: {}"
//   plutil fails                 unavailable, reason its trimmed standard error
//   output not JSON              error "bookmarks json: {}"
//   no plutil here               unavailable, "backend not available: Safari is available only on macOS"
// list_standard_file_locations: iCloud Drive, Desktop and Documents under HOME, each with whether
// it exists (symbolic links followed); unavailable "No standard macOS file locations found." when
// none does. Backend "macos_files".
// probe_keychain_availability: kiv-secrets' availability probe as an envelope (backend
// "keychain"; the probe's reason, or "macOS Keychain is unavailable." when it gives none).
//
// Without HOME (unset or empty) the bookmarks and the file locations answer unavailable with
// "HOME is not set" rather than reading paths relative to the working directory.
//
// Blocking (the plutil run, a few file-system calls, the keychain tool); no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/value.hpp"

namespace kiv::integrations {

inline constexpr std::string_view kHomeNotSet = "HOME is not set";

// HOME, or none when it is unset or empty.
std::optional<std::filesystem::path> home_directory();

IntegrationResult<BookmarkListing> read_safari_bookmarks(std::uint64_t limit,
                                                         const kiv::base::CancellationToken* cancel = nullptr);

// Depth first, in document order, until `out` holds `limit` bookmarks: an object with a string
// "URLString" is a bookmark (title: URIDictionary's string "title", else its string "Title", else
// the url), and the elements of its array "Children" are visited in turn.
void collect_bookmarks(const kiv::json::Value& node, std::vector<Bookmark>& out, std::uint64_t limit);

FileLocationListing list_standard_file_locations();

Availability probe_keychain_availability(const kiv::base::CancellationToken* cancel = nullptr);

}  // namespace kiv::integrations
