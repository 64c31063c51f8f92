/*
 * Keeps enrollments as TOML files named after their labels, in a directory under the user's home.
 * Saving and removing go from label to path through enrollment_path, which is where labels are
 * checked; loading and listing start from paths and leave the content to parse_enrollment. The
 * directory is worked out from the environment again on each use, so nothing is cached. The only
 * state kept between calls is the record of malformed files already warned about.
 */
#include "kiv/voice/enrollment_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnrollmentStoreTarget = "kiv_voice::enrollment_store";

bool label_allowed(std::string_view label) {
  // No slash or backslash passes, so the file stays directly in the enrollment directory. Dots are
  // allowed because ".toml" is always appended: the label ".." becomes the ordinary name
  // "...toml".
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

VoiceError io_error(const std::error_code& ec) { return VoiceError::io(ec.message()); }

// Creates `dir` and its missing parents, owner-only.
VoiceStatus create_dirs(const fs::path& dir) {
  std::error_code ec;
  base::create_private_directories(dir, ec);
  if (ec) return io_error(ec);
  return voice_ok();
}

}  // namespace

VoiceResult<fs::path> enrollment_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return VoiceError::config("no HOME/USERPROFILE set; cannot resolve enrollment dir");
  return fs::path(home) / ".kiv" / "voiceprints";
}

VoiceResult<fs::path> enrollment_path(std::string_view label) {
  if (!label_allowed(label)) {
    return VoiceError::config("invalid enrollment label '" + std::string(base::utf8::message_excerpt(label)) + "'" +
                              base::utf8::excerpt_note(label) + ": only [a-zA-Z0-9._-] allowed");
  }
  auto dir = enrollment_dir();
  if (!dir) return dir.error();
  return std::move(dir).value() / (std::string(label) + ".toml");
}

VoiceResult<fs::path> save_enrollment(const Enrollment& enrollment) {
  auto dir = enrollment_dir();
  if (!dir) return dir.error();
  if (auto made = create_dirs(dir.value()); !made) return made.error();
  auto path = enrollment_path(enrollment.label);
  if (!path) return path.error();
  if (auto written = write_enrollment(enrollment, path.value()); !written) return written.error();
  return std::move(path).value();
}

// Writes to whatever path it is given and does not check the label; save_enrollment gets its path
// from enrollment_path first.
VoiceStatus write_enrollment(const Enrollment& enrollment, const fs::path& path) {
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) {
    if (auto made = create_dirs(path.parent_path()); !made) return made.error();
  }
  const std::string text = enrollment_toml(enrollment);
  try {
    // The file is for its owner only, and the options ask that the mode of a file already there is
    // not carried over.
    base::write_file_atomic(path, text, base::AtomicWriteOptions{.mode = 0600, .keep_existing_mode = false});
  } catch (const base::FileError& e) {
    return VoiceError::io(e.what());
  }
  return voice_ok();
}

// The error kind tells the two failures apart: io when the file cannot be read, config when its
// content is refused.
VoiceResult<Enrollment> load_enrollment(const fs::path& path) {
  std::string bytes;
  try {
    bytes = base::read_file(path);
  } catch (const base::FileError& e) {
    return VoiceError::io(e.what());
  }
  return parse_enrollment(bytes);
}

VoiceResult<std::vector<EnrollmentSummary>> list_enrollment_summaries() {
  auto dir = enrollment_dir();
  if (!dir) return dir.error();
  std::error_code ec;
  const fs::file_status status = fs::status(dir.value(), ec);
  // Before the first save there is no directory, which is an empty list and not an error.
  if (ec || !fs::exists(status)) return std::vector<EnrollmentSummary>{};
  fs::directory_iterator it(dir.value(), ec);
  if (ec) return io_error(ec);
  std::vector<EnrollmentSummary> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec);
    const fs::path& path = it->path();
    if (path.extension() != ".toml") continue;
    auto loaded = load_enrollment(path);
    // One bad file must not hide the others, so a file that cannot be read or parsed is skipped
    // and the listing goes on.
    if (!loaded) {
      // Every listing meets the file again: said once per path.
      static constinit base::diag::OncePerCause said;
      said.emit(base::diag::Level::warn, kEnrollmentStoreTarget, path.native(),
                "[enrollment] skipping malformed file " + path.string());
      continue;
    }
    Enrollment enrollment = std::move(loaded).value();
    // The label comes from the file's content, so it can differ from the file name. The path is
    // copied here because the reference belongs to the iterator's current entry.
    out.push_back({std::move(enrollment.label), path, std::move(enrollment.embedding.model)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here.
  if (ec) return io_error(ec);
  // Labels are compared by character value, so "Zoe" comes before "anna". Equal labels keep the
  // order in which the directory gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const EnrollmentSummary& a, const EnrollmentSummary& b) { return a.label < b.label; });
  return out;
}

VoiceStatus remove_enrollment_file(std::string_view label) {
  auto path = enrollment_path(label);
  if (!path) return path.error();
  std::error_code ec;
  fs::remove(path.value(), ec);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error(ec);
  return voice_ok();
}

}  // namespace kiv::voice
