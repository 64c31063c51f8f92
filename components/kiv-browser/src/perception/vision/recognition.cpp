// Text recognition of a screenshot through a temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/browser/perception.hpp"
#include "kiv/base/file.hpp"

namespace kiv::browser {

namespace {

namespace utf8 = kiv::base::utf8;

std::string errno_text(int error) { return std::generic_category().message(error); }

// A new file of the temporary directory, created exclusively and owner-only; closed and removed
// when the guard goes, on every path.
class TempPng {
 public:
  TempPng() = default;
  TempPng(const TempPng&) = delete;
  TempPng& operator=(const TempPng&) = delete;
  ~TempPng() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Empty on success, else the description of the failure.
  std::string create() {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fmt::format("no temporary directory: {}", ec.message());
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kChars[random() % kChars.size()];
      name += ".png";
      const std::string path = (dir / name).string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = path;
        return {};
      }
      error = errno;
      if (error != EEXIST && error != EINTR) break;
    }
    return fmt::format("cannot create a file in {}: {}", dir.string(), errno_text(error));
  }

  // Empty on success, else the description of the failure. Closes the file.
  std::string write_all(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = kiv::base::write_all(fd_, text); error != 0) return errno_text(error);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errno_text(errno);
    return {};
  }

  const std::string& path() const noexcept { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

base::Outcome<std::vector<Observation>> ocr_screenshot(const TextRecognizer& recognizer,
                                                       std::span<const std::uint8_t> png, double page_width,
                                                       double page_height) {
  using Result = base::Outcome<std::vector<Observation>>;
  TempPng file;
  if (std::string error = file.create(); !error.empty()) return Result::failure("temp file: " + error);
  if (std::string error = file.write_all(png); !error.empty()) return Result::failure("write screenshot: " + error);

  OcrOptions options;
  options.fast_path = true;
  options.language_correction = true;
  options.minimum_text_height = 0.0f;
  base::Outcome<std::vector<Observation>> recognized = recognizer.recognize_text(file.path(), options);
  if (!recognized) return Result::failure("ocr: " + recognized.error());

  std::vector<Observation> kept;
  for (Observation& o : recognized.value()) {
    const std::string_view text = utf8::trim_white_space(o.text);
    if (text.empty() || !(o.w > 0) || !(o.h > 0)) continue;
    // Fractions with the origin at the lower left become CSS pixels with the origin at the top left.
    kept.push_back(Observation{std::string(text), o.confidence, o.x * page_width, (1.0 - o.y - o.h) * page_height,
                               o.w * page_width, o.h * page_height});
  }
  return Result::success(std::move(kept));
}

}  // namespace kiv::browser
