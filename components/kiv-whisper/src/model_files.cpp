// The model directory, the download of a missing model file, and the lock that makes concurrent
// first uses of one model download it once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/redact.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/status.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/remote/settings.hpp"
#include "kiv/whisper/whisper.hpp"

namespace kiv::whisper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelFilesTarget = "kiv_whisper";
constexpr auto kDownloadLimit = std::chrono::seconds(600);

// Rounds down, so 3000000 bytes give 2, and gives 0 when the size cannot be read. It serves the
// log message only.
std::uint64_t file_size_mib(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size) >> 20;
}

// Appends to the whole name instead of replacing the extension: "ggml-base.en.bin" with ".lock"
// becomes "ggml-base.en.bin.lock".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The response of one request, awaited on a private event loop of the calling thread.
http::Response send_blocking(const http::Client& client, http::Request request) {
  boost::asio::io_context loop;
  auto op = client.send(std::move(request));
  std::future<http::Response> done = boost::asio::co_spawn(loop, std::move(op), boost::asio::use_future);
  // Returns once the coroutine has finished, so get() does not wait. It rethrows what the
  // coroutine threw, which is how http::Error reaches the catch in download_whisper_model.
  loop.run();
  return done.get();
}

// The staging file, opened on the first byte of the body.
struct Staging {
  fs::path path;
  int fd = -1;
  // Kept apart from write_error because a file that cannot be created is reported as an io error,
  // and a failed write as a download error.
  int open_errno = 0;
  std::string write_error;

  ~Staging() {
    if (fd >= 0) ::close(fd);
  }
  // Closes and removes the file: nothing of a failed download is kept.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ignore;
    fs::remove(path, ignore);
  }
  // Receives the body piece by piece. Failures are recorded and answered with false instead of
  // thrown; the catch in download_whisper_model reads them afterwards to choose the error.
  bool write(std::string_view bytes) {
    if (fd < 0) {
      // Truncates, so what an interrupted earlier run left behind is overwritten from the start.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        open_errno = errno;
        return false;
      }
    }
    if (const int error = kiv::base::write_all(fd, bytes); error != 0) {
      write_error = fmt::format("write {}: {}", base::utf8::excerpt(path.native()), std::strerror(error));
      return false;
    }
    return true;
  }
  // Creates the (empty) file when no byte arrived; closes it. Throws the matching error.
  void finish() {
    // Does not try again when creating the file has already failed in write().
    if (fd < 0 && open_errno == 0) {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) open_errno = errno;
    }
    if (open_errno != 0) {
      throw WhisperError::io(fmt::format("create tmp {}",
                                         base::utf8::excerpt(path.native())), std::strerror(open_errno));
    }
    // Cleared before the close so that the destructor cannot close the same descriptor number a
    // second time. A failing close is only recorded in write_error, so the caller has to look
    // there after finish().
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) {
      write_error = fmt::format("close {}: {}", base::utf8::excerpt(path.native()), std::strerror(errno));
    }
  }
};

}  // namespace

// The name becomes part of a file path and of an address. Without slashes and ".." it stays a
// single path component: "base.en" passes, while "", "a/b" and "a..b" throw.
void check_model_name(std::string_view name) {
  const bool allowed = !name.empty() && name.find("..") == std::string_view::npos &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '-';
                       });
  if (!allowed) {
    throw WhisperError::other(fmt::format(
        "invalid model name {:?}{}: use ASCII letters, digits, '.', '_' and '-' only, without \"..\"",
        base::utf8::message_excerpt(name), base::utf8::excerpt_note(name)));
  }
}

// Checks the name itself, so the path and the address are both built from an accepted one.
// "base.en" gives "ggml-base.en.bin".
std::string model_file_name(std::string_view name) {
  check_model_name(name);
  return fmt::format("ggml-{}.bin", name);
}

// Only names the directory and does not create it. An empty HOME is refused like an unset one,
// since it would give a path relative to the working directory.
fs::path whisper_model_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw WhisperError::other("no home dir");
  return fs::path(home) / ".wemtu" / "whisper";
}

fs::path whisper_model_path(std::string_view name) {
  // Done first, so a bad name throws before any directory is created.
  const std::string file = model_file_name(name);
  const fs::path dir = whisper_model_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask
  if (ec) throw WhisperError::io(fmt::format("create cache dir {}", dir.string()), ec.message());
  return dir / file;
}

// Any exception, such as the one for a bad name or a missing HOME, counts as "not there". Unlike
// whisper_model_path this creates no directory, so asking leaves no trace on disk.
bool whisper_model_exists(std::string_view name) noexcept {
  try {
    const fs::path path = whisper_model_dir() / model_file_name(name);
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  } catch (...) {
    return false;
  }
}

// An empty variable counts as unset. Trailing slashes go because the caller puts its own between
// base and file name.
std::string whisper_model_base() {
  std::string base(kDefaultModelBase);
  if (const char* set = std::getenv("KIV_WHISPER_MODEL_BASE"); set != nullptr && *set != '\0') base = set;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Writes the body to a staging file next to the destination and renames it only after a success
// status and a close without error. The model's own name therefore never shows a half-written
// file. The staging name is fixed per destination, so two calls for one model must not overlap;
// ensure_whisper_model holds a lock for that.
void download_whisper_model(std::string_view name, const fs::path& destination) {
  const std::string address = fmt::format("{}/{}", whisper_model_base(), model_file_name(name));
  // The base may be a signed URL or carry user info: events and errors name it without them.
  const std::string shown = base::redact_credentials(address);
  base::diag::info(kModelFilesTarget, "[whisper-cpp] downloading " + base::utf8::excerpt(shown));
  Staging staging;
  staging.path = destination;
  // Only the last extension is replaced: "ggml-base.en.bin" becomes "ggml-base.en.bin.partial".
  // Staying in the same directory lets the rename work without copying between file systems.
  staging.path.replace_extension("bin.partial");

  http::Response response;
  try {
    http::ClientOptions options;
    options.total_timeout = std::chrono::duration_cast<http::Duration>(kDownloadLimit);
    const http::Client client(options);
    http::Request request = http::get(address);
    request.total_timeout = std::chrono::duration_cast<http::Duration>(kDownloadLimit);
    const inference::InferenceSettings settings = inference::InferenceSettings::from_environment();
    request.stall_timeout = settings.hub_stall_timeout;
    request.min_rate = http::MinRate{.bytes = settings.hub_min_rate_bytes, .window = settings.hub_min_rate_window};
    // Capturing by reference is fine here because send_blocking does not return before the request
    // is done, and staging outlives it.
    request.on_chunk = [&staging](std::string_view chunk) { return staging.write(chunk); };
    response = send_blocking(client, std::move(request));
  } catch (const http::Error& e) {
    // Leaves open_errno and write_error untouched, so both can still be read below.
    staging.discard();
    if (staging.open_errno != 0) {
      throw WhisperError::io(fmt::format("create tmp {}", base::utf8::excerpt(staging.path.string())),
                             std::strerror(staging.open_errno));
    }
    // A local write error takes precedence over the client's error, whose text is redacted before
    // it is shown.
    std::string detail = staging.write_error.empty() ? inference::redact_secrets(e) : staging.write_error;
    throw WhisperError::download(shown, detail);
  }
  if (!response.is_success()) {
    // Nothing of an error answer is kept.
    staging.discard();
    // An empty reason in the response is replaced by the standard one for the code, so a bare 404
    // reads "404 Not Found". A code with no known reason falls back to the status line.
    const std::string reason =
        response.reason.empty() ? std::string(http::canonical_reason(response.status)) : response.reason;
    throw WhisperError::status(shown, reason.empty() ? http::status_line(response.status)
                                                       : fmt::format("{} {}", response.status, reason));
  }
  // Must come before the rename, as some write errors show up only when the file is closed.
  staging.finish();
  if (!staging.write_error.empty()) throw WhisperError::download(shown, staging.write_error);
  std::error_code ec;
  fs::rename(staging.path, destination, ec);
  if (ec) {
    throw WhisperError::io(fmt::format("rename {} -> {}", base::utf8::excerpt(staging.path.string()),
                                       base::utf8::excerpt(destination.string())),
                           ec.message());
  }
  base::diag::info(kModelFilesTarget, fmt::format("[whisper-cpp] saved to {} ({} MB)",
                                                  base::utf8::excerpt(destination.native()),
                                                  file_size_mib(destination)));
}

// Looks for the file, takes the lock, then looks again. The first look needs no lock because a
// download gives the file its final name only when it is complete. An existing file is returned
// without a look at its contents.
fs::path ensure_whisper_model(std::string_view name) {
  const fs::path path = whisper_model_path(name);
  std::error_code ec;
  if (fs::exists(path, ec)) return path;
  // One download per model file: across threads and processes, whoever holds the lock downloads;
  // the others find the file when they get the lock.
  std::optional<base::FileLock> lock;
  try {
    // The optional lets the lock be taken inside the try block yet live until the function returns
    // or throws, which covers the whole download.
    lock.emplace(base::FileLock::acquire(with_suffix(path, ".lock")));
  } catch (const base::FileError& e) {
    throw WhisperError::io(fmt::format("lock {}", base::utf8::excerpt(with_suffix(path, ".lock").string())), e.what());
  }
  // Another holder may have finished the download while this caller waited for the lock.
  if (fs::exists(path, ec)) return path;
  base::diag::info(kModelFilesTarget, fmt::format("[whisper-cpp] model file missing at {}, downloading from {}",
                                                  base::utf8::excerpt(path.native()),
                                                  base::utf8::excerpt(base::redact_credentials(whisper_model_base()))));
  download_whisper_model(name, path);
  return path;
}

}  // namespace kiv::whisper
