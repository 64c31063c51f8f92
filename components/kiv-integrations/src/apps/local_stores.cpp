// Safari's bookmarks through plutil, the standard file locations, and the keychain status over
// kiv-secrets' probe.
#include "kiv/integrations/apps/local_stores.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "kiv/base/process.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/integrations/helpers/native_helper.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/member.hpp"
#include "kiv/secrets/keychain.hpp"

namespace kiv::integrations {

namespace {

namespace fs = std::filesystem;
using kiv::json::string_member;

constexpr std::string_view kBookmarks = "safari_bookmarks";
constexpr std::string_view kFiles = "macos_files";

struct StandardLocation {
  std::string_view id;
  std::string_view name;
  std::string_view under_home;
};
constexpr StandardLocation kLocations[] = {
    {"icloud_drive", "iCloud Drive", "Library/Mobile Documents/com~apple~CloudDocs"},
    {"desktop", "Desktop", "Desktop"},
    {"documents", "Documents", "Documents"},
};

BookmarkListing unavailable_bookmarks(std::string reason) {
  BookmarkListing out;
  out.available = false;
  out.backend = std::string(kBookmarks);
  out.reason = std::move(reason);
  return out;
}

}  // namespace

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

void collect_bookmarks(const kiv::json::Value& node, std::vector<Bookmark>& out, std::uint64_t limit) {
  if (out.size() >= limit || !node.is_object()) return;
  if (const std::string* url = string_member(node, "URLString")) {
    const std::string* title = nullptr;
    if (const kiv::json::Value* uri = node.find("URIDictionary"); uri != nullptr && uri->is_object()) {
      title = string_member(*uri, "title");
    }
    if (title == nullptr) title = string_member(node, "Title");
    out.push_back(Bookmark{title != nullptr ? *title : *url, *url, "safari"});
  }
  if (const kiv::json::Value* children = node.find("Children"); children != nullptr && children->is_array()) {
    for (const kiv::json::Value& child : children->as_array()) {
      if (out.size() >= limit) return;
      collect_bookmarks(child, out, limit);
    }
  }
}

IntegrationResult<BookmarkListing> read_safari_bookmarks(std::uint64_t limit,
                                                         const kiv::base::CancellationToken* cancel) {
  const std::optional<fs::path> plutil = macos_program("plutil");
  if (!plutil) return unavailable_bookmarks(IntegrationError::unavailable("Safari is available only on macOS").text());
  const std::optional<fs::path> home = home_directory();
  if (!home) return unavailable_bookmarks(std::string(kHomeNotSet));
  kiv::base::ProcessSpec spec;
  spec.program = plutil->string();
  spec.args = {"-convert", "json", "-o", "-", (*home / "Library/Safari/Bookmarks.plist").string()};
  spec.stdin_mode = kiv::base::Stdio::null;
  std::optional<kiv::base::ProcessResult> result;
  try {
    result = run_child(spec, cancel);
  } catch (const kiv::base::ProcessError& e) {
    return IntegrationError::backend("bookmarks plutil: " + (e.error_number() != 0 ? os_error_text(e.error_number())
                                                                                     : std::string(e.what())));
  }
  if (!result) return IntegrationError::backend("bookmarks plutil cancelled");
  if (!result->success()) {
    return unavailable_bookmarks(
        std::string(kiv::base::utf8::trim_white_space(kiv::base::utf8::lossy(result->stderr_data))));
  }
  kiv::json::Value tree;
  try {
    tree = kiv::json::parse(result->stdout_data);
  } catch (const kiv::json::Error& e) {
    return IntegrationError::backend(std::string("bookmarks json: ") + e.what());
  }
  BookmarkListing out;
  out.available = true;
  out.backend = std::string(kBookmarks);
  collect_bookmarks(tree, out.bookmarks, limit);
  return out;
}

FileLocationListing list_standard_file_locations() {
  FileLocationListing out;
  out.backend = std::string(kFiles);
  const std::optional<fs::path> home = home_directory();
  if (!home) {
    out.available = false;
    out.reason = std::string(kHomeNotSet);
    return out;
  }
  for (const StandardLocation& location : kLocations) {
    const fs::path path = *home / location.under_home;
    std::error_code ec;
    const bool exists = fs::exists(path, ec) && !ec;
    out.locations.push_back(FileLocation{std::string(location.id), std::string(location.name),
                                         kiv::base::utf8::lossy(path.string()), exists});
    out.available = out.available || exists;
  }
  if (!out.available) out.reason = "No standard macOS file locations found.";
  return out;
}

Availability probe_keychain_availability(const kiv::base::CancellationToken* cancel) {
  const kiv::secrets::KeychainAvailability probe = kiv::secrets::Keychain::from_environment().probe(cancel);
  Availability out;
  out.available = probe.available;
  out.backend = "keychain";
  if (!probe.available) out.reason = probe.reason.value_or("macOS Keychain is unavailable.");
  return out;
}

}  // namespace kiv::integrations
