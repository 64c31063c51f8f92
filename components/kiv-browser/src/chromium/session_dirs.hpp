// The temporary directories a browser session makes for itself: its profile and the browser's own
// temporary directory (where the browser puts its sockets).
//
// Each is "<prefix>XXXXXX" (6 random characters), owner-only, and holds two files of the
// session's: a lock file ("kiv-session.lock", an advisory lock held for as long as the session has
// the directory) and, written once the lock is held, a mark ("kiv-session"). A directory with the
// mark whose lock nobody holds belongs to a session whose process ended without removing it (it
// was killed, or it exited while its browser was starting): `remove_abandoned` removes those at the
// next launch, and those a process left in the moment between making and marking them (over a
// minute old, nothing in them but the lock file). A directory is removed with its mark and its
// lock file last, so that one whose removal was cut short is still a session's to the next
// launch (marked, or as one left before it was marked). The lock is held by this process's
// descriptor alone (close-on-exec), so the browser does not keep it, and two sessions of one
// process exclude each other as two processes do. A lock file that is not a regular file of its
// own (a link planted under its name) is neither followed nor changed, and its directory is left.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/file.hpp"
#include "kiv/browser/chromium.hpp"

namespace kiv::browser {

inline constexpr std::string_view kProfilePrefix = "kiv-browser-profile-";
inline constexpr std::string_view kBrowserTempPrefix = "kiv-browser-tmp-";

// A directory a session made, removed with everything in it unless already gone.
class SessionDir {
 public:
  SessionDir() = default;
  SessionDir(SessionDir&& other) noexcept
      : path_(std::exchange(other.path_, std::nullopt)), lock_(std::exchange(other.lock_, std::nullopt)) {}
  SessionDir& operator=(SessionDir&& other) noexcept;
  ~SessionDir() { remove(); }

  // A new directory `prefix`XXXXXX in `base`, locked and marked. Fails with `BrowserNotAvailable`
  // "`what`: {the system's error}".
  static BrowserResult<SessionDir> make(const std::filesystem::path& base, std::string_view prefix,
                                        std::string_view what);

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Removes the directory (its lock file and mark last), then gives up its lock; idempotent.
  void remove() noexcept;

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<base::FileLock> lock_;
};

// Where the browser's temporary directory is made: the system's temporary directory `temp` when
// a socket path under a new directory there fits the system's limit, else "/tmp".
std::filesystem::path browser_temp_base(const std::filesystem::path& temp);

// Removes every directory `prefix`XXXXXX in `base` that a session made (marked, or left unmarked as
// above; owned by this user, not a link) and that no session holds; returns the ones removed. Never fails: what cannot
// be read or locked is left.
std::vector<std::filesystem::path> remove_abandoned(const std::filesystem::path& base, std::string_view prefix);

}  // namespace kiv::browser
