// Image attachments of a run: which attached files are usable images and how each tool gets them.
//   claude  each usable image inside the stdin message as a base64 image block
//   codex   every regular file within IMAGE_SIZE_CAP as an "--image" path (never read here)
//   gemini  copies of the usable images in a fresh owner-only staging directory
// An attachment that cannot be used is dropped with a warning (target kiv_external_agents::runner)
// or silently (missing file, not a regular file); nothing here fails a run.
//
// The kind of an image comes from its leading bytes alone; the declared media type is ignored.
// A file is opened once and read at most IMAGE_SIZE_CAP + 1 bytes: a file that grew past the cap
// after its size was checked is dropped with the size warning. Blocking file calls; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

#include "kiv/external_agents/invoke_options.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents {

inline constexpr std::uint64_t IMAGE_SIZE_CAP = 33'554'432;

// Whether `path` names (following links) a regular file of at most IMAGE_SIZE_CAP bytes; a larger
// one is reported with "image attachment exceeds size cap; skipping".
bool image_within_size_cap(const std::string& path);

struct LoadedImage {
  std::string bytes;
  std::string media_type;  // "image/png", "image/jpeg", "image/gif", "image/webp"
};

// The media type of an image by its leading bytes; none when no kind matches.
std::optional<std::string> sniff_image_type(std::string_view bytes);

// The file's bytes and media type, or none (with its warning).
std::optional<LoadedImage> load_image_attachment(const std::string& path);

// The image block of a `claude` message:
// {"source":{"data":base64,"media_type":M,"type":"base64"},"type":"image"}.
kiv::json::Value claude_image_block(const LoadedImage& image);

// The staging directory of a `gemini` run, removed with its contents when released.
class StagingDir {
 public:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

struct StagedImages {
  std::optional<StagingDir> dir;     // none without attachments or when it could not be made
  std::vector<std::string> paths;    // "img{position}.{ext}" inside it, in attachment order
};

// Copies the usable images into a fresh directory ".tmp" + six random characters in the system's
// temporary directory (mode 0700); nothing is created without attachments.
StagedImages stage_gemini_images(const std::vector<ImageAttachment>& attachments);

}  // namespace kiv::external_agents
