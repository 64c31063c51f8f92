// Model downloads: a model-hub client that keeps the standard hub cache, and the installation of
// local GGUF models into the models directory.
//
// Hub cache writes: a file is streamed into a uniquely named "*.incomplete" file under blobs/,
// checked against the SHA-256 the hub announces for large files, renamed to blobs/{etag} (the
// SHA-256 for large files), linked from snapshots/{commit}/{file} (relative link; a copy where
// links cannot be made) and refs/main is rewritten atomically. An interrupted transfer leaves no
// blob and no snapshot entry; its ".incomplete" file is removed on failure.
//
// `download_model_files` serialises downloads of one model through `download_locks()` (keyed by
// the descriptor's name); different models download concurrently. All operations are coroutines
// that run on the async runtime; blocking file work is short (renames, links, small writes).
//
// Errors: `DownloadError`, whose kinds and texts are those of the inference error it maps to
// ("model not found: {}", "model download failed: {}", "io error: {}").
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/http/client.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/remote/settings.hpp"

namespace kiv::inference {

class DownloadError : public std::runtime_error {
 public:
  enum class Kind { model_not_found, download_failed, io };
  DownloadError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  // The text inside the display text ("model download failed: {detail}").
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// The inference error of the same kind and text ("model not found: {}", "model download failed:
// {}", "io error: {}").
InferenceError as_inference_error(const DownloadError& error);

// A hub request or cache write failed; the text has secrets redacted.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HubClient {
 public:
  // Throws http::Error when the HTTP client cannot be built.
  explicit HubClient(const InferenceSettings& settings);
  HubClient(http::Client client, const InferenceSettings& settings);

  // The cached file of the main branch when the cache has it, else downloaded into the cache.
  boost::asio::awaitable<std::filesystem::path> get(std::string repo_id, std::string file) const;
  // Always downloads the file anew into the cache.
  boost::asio::awaitable<std::filesystem::path> download(std::string repo_id, std::string file) const;

  const std::filesystem::path& cache_root() const noexcept { return root_; }

 private:
  http::Client client_;
  std::string endpoint_;
  std::optional<std::string> token_;
  std::filesystem::path root_;
  std::chrono::milliseconds head_timeout_;
  std::chrono::milliseconds stall_timeout_;
  http::MinRate min_rate_;
};

// Places `cache_file` at `dest`: done when dest is already a non-empty file; otherwise whatever is
// at dest is removed, and a link to cache_file is made (when `try_link`) or the file is copied to
// dest with the extension "download.partial" and renamed to dest. Throws DownloadError.
void install_cache_file(const std::filesystem::path& cache_file, const std::filesystem::path& dest,
                        bool try_link = true);

// Fetches `file` of `repo_id` through the hub cache (one forced re-download when the cached entry
// is empty or damaged) and installs it at `dest`. Throws DownloadError.
boost::asio::awaitable<void> download_hub_file(InferenceSettings settings, std::string repo_id,
                                               std::string file, std::filesystem::path dest);

// A local GGUF model as the local model registry describes it.
struct LocalModelDescriptor {
  std::string name;  // also the name of its directory under the models directory
  std::string weights_repo;
  std::string weights_file;
  std::string tokenizer_repo;
};

struct LocalModelRegistry {
  std::filesystem::path models_dir;
  std::vector<LocalModelDescriptor> models;
};

// The directory {models_dir}/{name} holding "model.gguf" and "tokenizer.json", fetching what is
// missing. The name is matched ignoring ASCII case. Throws DownloadError.
boost::asio::awaitable<std::filesystem::path> download_model_files(LocalModelRegistry registry,
                                                                   std::string name,
                                                                   InferenceSettings settings);

}  // namespace kiv::inference
