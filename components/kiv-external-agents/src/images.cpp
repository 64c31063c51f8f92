/*
 * Turns image attachments on disk into something an agent can be given, skipping those that cannot
 * be used. load_image_attachment is the core: it checks the size by path, opens the file and
 * checks again, reads it under IMAGE_SIZE_CAP and derives the media type from the leading bytes.
 * Its LoadedImage feeds claude_image_block, which embeds the bytes as base64, and
 * stage_gemini_images, which copies them into a fresh directory owned by a StagingDir. The staged
 * paths are usable as long as that StagingDir lives.
 */
#include "kiv/external_agents/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/base64.hpp"

namespace kiv::external_agents {

namespace {

constexpr std::string_view kImagesTarget = "kiv_external_agents::runner";
constexpr std::string_view kTooLarge = "image attachment exceeds size cap; skipping";

void warn_too_large(const std::string& path, std::uint64_t bytes) {
  base::diag::warn(kImagesTarget, kTooLarge, {{"path", path}, {"bytes", bytes}});
}

void warn_unreadable(const std::string& path, int error) {
  base::diag::warn(kImagesTarget, "skipping unreadable image attachment",
                   {{"path", path}, {"error", std::string(std::strerror(error))}});
}

// Closes a descriptor when released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Falls back to png, which covers image/png, the one remaining type that sniff_image_type can
// return.
std::string_view extension_for(std::string_view media_type) {
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return "png";
}

}  // namespace

// Answers false without a log entry when stat fails or a file within the cap is not a regular one.
// A size of exactly IMAGE_SIZE_CAP passes. stat follows symbolic links, so the target is what gets
// measured.
bool image_within_size_cap(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) > IMAGE_SIZE_CAP) {
    warn_too_large(path, static_cast<std::uint64_t>(st.st_size));
    return false;
  }
  return S_ISREG(st.st_mode);
}

std::optional<std::string> sniff_image_type(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold a length that varies, so the two fixed tags around them are
  // compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<LoadedImage> load_image_attachment(const std::string& path) {
  if (!image_within_size_cap(path)) return std::nullopt;
  // One open file from here on: its size is checked again and never more than the cap plus one
  // byte is read, whatever the file turned into meanwhile. O_NONBLOCK: a FIFO put in its place
  // must not hold the run.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    warn_unreadable(path, errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    warn_unreadable(path, errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > IMAGE_SIZE_CAP) {
    warn_too_large(path, static_cast<std::uint64_t>(st.st_size));
    return std::nullopt;
  }
  std::string bytes;
  // The extra byte lets a file of unchanged size reach its end without a resize: 1000 bytes get a
  // buffer of 1001, a first read can return 1000 and the next returns 0.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > IMAGE_SIZE_CAP) break;
      // Reached when the file grew after fstat. A full buffer of 1001 bytes becomes 1001 * 2 +
      // 4096 = 6098, or the cap plus one if that is less; filling that last byte proves the file
      // too large.
      bytes.resize(std::min<std::size_t>(IMAGE_SIZE_CAP + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warn_unreadable(path, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > IMAGE_SIZE_CAP) {
    struct stat now {};
    const std::uint64_t size = ::fstat(file.fd, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : got;
    // The file can be longer than the part that was read, or have shrunk since, so the larger
    // figure is logged.
    warn_too_large(path, std::max<std::uint64_t>(size, got));
    return std::nullopt;
  }
  bytes.resize(got);
  std::optional<std::string> media_type = sniff_image_type(bytes);
  if (!media_type) {
    base::diag::warn(kImagesTarget, "attachment is not a recognized image (png/jpeg/gif/webp); skipping",
                     {{"path", path}});
    return std::nullopt;
  }
  return LoadedImage{std::move(bytes), std::move(*media_type)};
}

kiv::json::Value claude_image_block(const LoadedImage& image) {
  using kiv::json::Value;
  return Value::object({{"type", "image"},
                        {"source", Value::object({{"type", "base64"},
                                                  {"media_type", image.media_type},
                                                  {"data", kiv::json::base64_encode(image.bytes)}})}});
}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload returns filesystem errors instead of throwing them, which matters
  // inside a destructor.
  std::filesystem::remove_all(path_, ignored);
}

StagedImages stage_gemini_images(const std::vector<ImageAttachment>& attachments) {
  StagedImages out;
  if (attachments.empty()) return out;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {  // mode 0700
    base::diag::warn(kImagesTarget, "could not create temp dir for gemini images; sending text only",
                     {{"error", std::string(std::strerror(errno))}});
    return out;
  }
  // Ownership starts before the first write, so the directory goes away with the result even if a
  // later step throws.
  out.dir.emplace(std::filesystem::path(templ));
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const std::string& path = attachments[i].path;
    std::optional<LoadedImage> image = load_image_attachment(path);
    if (!image) continue;
    // The number is the attachment's own index, so skipped ones leave gaps: if the second of three
    // fails to load, the names start with img0 and img2.
    const std::filesystem::path staged =
        out.dir->path() / fmt::format("img{}.{}", i, extension_for(image->media_type));
    try {
      base::write_file_atomic(staged, image->bytes);
    } catch (const std::exception& e) {
      base::diag::warn(kImagesTarget, "could not stage image for gemini; skipping", {{"path", path}, {"error", e.what()}});
      continue;
    }
    out.paths.push_back(base::utf8::lossy(staged.native()));
  }
  return out;
}

}  // namespace kiv::external_agents
