#pragma once
// The enrollment store: one TOML file "{label}.toml" per enrollment in `voiceprints` under
// ~/.kiv (HOME, else USERPROFILE; read each time an operation runs).
//
// A label is 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-'; any other is Config
// "invalid enrollment label '{}': only [a-zA-Z0-9._-] allowed", checked before the directory
// is resolved. Without HOME and USERPROFILE: Config "no HOME/USERPROFILE set; cannot resolve
// enrollment dir". File-system failures are Io with the system's text.
//
// A file is replaced atomically (kiv-base's write_file_atomic, owner-only: 0600, also when it replaces a file of other permissions): a crash, a
// full disk or a listing that runs meanwhile sees the old file or the new one, never a part. A
// listing skips unreadable files with the warning "[enrollment] skipping malformed file {}"
// (target kiv_voice::enrollment_store). Nothing is cached or locked; two saves of one label
// race and the last one stays. Safe to call from any thread.
#include <filesystem>
#include <string_view>
#include <vector>

#include "kiv/voice/enrollment.hpp"
#include "kiv/voice/error.hpp"

namespace kiv::voice {

VoiceResult<std::filesystem::path> enrollment_dir();
// Checks the label, then joins the directory with "{label}.toml".
VoiceResult<std::filesystem::path> enrollment_path(std::string_view label);

// Creates the directory (0700, kiv-base's private directories), checks the label, writes the
// file; its path.
VoiceResult<std::filesystem::path> save_enrollment(const Enrollment& enrollment);
// Writes `enrollment` to `path`, creating missing parent directories (0700).
VoiceStatus write_enrollment(const Enrollment& enrollment, const std::filesystem::path& path);
// Io when the file cannot be read; Config when it is not UTF-8 or not an enrollment.
VoiceResult<Enrollment> load_enrollment(const std::filesystem::path& path);

// Every readable "*.toml" file (extension exactly "toml"), sorted by the label inside (bytes,
// stable). No directory (or no readable status of it) lists nothing.
VoiceResult<std::vector<EnrollmentSummary>> list_enrollment_summaries();

// Deletes the label's file; a missing file is success.
VoiceStatus remove_enrollment_file(std::string_view label);

}  // namespace kiv::voice
