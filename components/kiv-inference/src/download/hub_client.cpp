/*
 * Downloads repository files from the model hub into the shared cache and installs them in a
 * model's own directory. download_model_files picks the registry entry, takes that model's lock
 * and calls download_hub_file for each missing file; that asks HubClient for a cached path,
 * fetches again if the file there is unusable, and hands it to install_cache_file. Fetching
 * streams the body to a temporary file while hashing it, checks commit, ETag and checksum, and
 * only then renames it into blobs/, links it into the snapshot and updates refs/main. That order
 * matters, because readers follow refs/main to the snapshot entry and from there to the blob.
 */
#include "download/hub_client.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "download/hub_cache.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/inference/remote/send.hpp"

namespace kiv::inference {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The start of what() for each kind; detail() stays without it.
std::string_view kind_prefix(DownloadError::Kind kind) {
  switch (kind) {
    case DownloadError::Kind::model_not_found: return "model not found: ";
    case DownloadError::Kind::download_failed: return "model download failed: ";
    case DownloadError::Kind::io: return "io error: ";
  }
  return "";
}

// For the commit and the ETag, which come from response headers and become single path components:
// no slash can pass, and an empty value, as from a missing header, is refused.
bool safe_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.';
  });
}

// A repository file path: relative, no empty, "." or ".." segment.
bool safe_file_path(std::string_view file) {
  if (file.empty() || file.front() == '/') return false;
  std::size_t start = 0;
  // Runs up to and including size(), so a trailing slash is caught: for "a/" the second round
  // starts at 2, finds an empty segment and refuses the path.
  while (start <= file.size()) {
    auto end = file.find('/', start);
    auto seg = file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string percent_encode_path(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned, since isalnum is undefined for negative values. "/" is kept as
  // the separator; a space becomes %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string normalise_etag(std::string_view etag) {
  // W/"abc" and "abc" in quotes both become abc. A lone quote character is left as it is, and
  // safe_name later refuses it.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// Decides whether an ETag is compared with the SHA-256 computed from the stream; other tags only
// name the blob.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_sha1_hex(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An answer whose body ends only where the connection closes: no length and not chunked.
bool close_delimited(const http::Headers& headers) {
  if (headers.contains("content-length")) return false;
  std::string encoding = headers.get("transfer-encoding").value_or("");
  // Transfer coding names are case-insensitive, so "Chunked" must count too.
  for (char& c : encoding) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return encoding.find("chunked") == std::string::npos;
}

std::string unique_suffix() {
  // The counter separates calls within a process and the pid separates processes. The generator is
  // per thread, so it needs no lock.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{}-{:x}", ::getpid(), ++counter, rng());
}

// Makes `link` a symbolic link to `target` (replacing what is there), or a copy of `target`
// where links cannot be made. Both end with a rename, so readers never see a half-made entry.
void place_snapshot_entry(const fs::path& target_blob, const fs::path& entry) {
  // The temporary sits beside the entry, so the rename stays within one directory.
  fs::path tmp = entry;
  tmp += ".tmp-" + unique_suffix();
  std::error_code ec;
  // The link is relative: from snapshots/{commit}/config.json it reads ../../blobs/{etag}, so it
  // still resolves when the whole cache is moved.
  fs::create_symlink(target_blob.lexically_relative(entry.parent_path()), tmp, ec);
  if (ec) {
    fs::copy_file(target_blob, tmp, fs::copy_options::overwrite_existing);
  }
  fs::rename(tmp, entry, ec);
  if (ec) {
    // The removal has its own error code, so that ec still holds the rename's error for the throw.
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw fs::filesystem_error("install snapshot entry", entry, ec);
  }
}

// The time and rate limits of one transfer, copied unchanged into the request.
struct HubLimits {
  std::chrono::milliseconds head;
  std::chrono::milliseconds stall;
  http::MinRate min_rate;
};

// Parameters are taken by value because the coroutine suspends, and references to the caller's
// temporaries could dangle by the time it resumes.
asio::awaitable<fs::path> fetch_into_cache(http::Client client, std::string endpoint,
                                          std::optional<std::string> token, fs::path root, std::string repo_id,
                                          std::string file, HubLimits limits) {
  // Both names become parts of local paths, so they are checked before any directory is created.
  // The test on the repository id refuses ".." anywhere, even inside a longer name.
  if (!safe_file_path(file)) throw HubError(fmt::format("invalid file name in repository: {}", file));
  if (repo_id.empty() || repo_id.find("..") != std::string::npos || repo_id.front() == '/') {
    throw HubError(fmt::format("invalid repository id: {}", repo_id));
  }
  fs::path repo = repo_cache_dir(root, repo_id);
  fs::path blobs = repo / "blobs";
  fs::create_directories(blobs);
  // Streamed into a temporary of the atomic writer's naming, so that what a killed download
  // leaves behind is removed by the next one into this directory.
  fs::path incomplete = base::fresh_temporary_path(blobs / "download");

  // Stream and hasher are shared with the on_chunk callback, which is moved away with the request
  // and keeps its own references to them.
  auto sink = std::make_shared<std::ofstream>(incomplete, std::ios::binary | std::ios::trunc);
  if (!*sink) throw HubError(fmt::format("cannot write {}", incomplete.string()));
  auto hasher = std::make_shared<base::Sha256>();
  // Every refusal from here until the rename into blobs/ must call this first, or the partial file
  // stays behind. It closes the stream before removing the file.
  auto cleanup = [&] {
    sink->close();
    std::error_code ignore;
    fs::remove(incomplete, ignore);
  };

  while (endpoint.ends_with('/')) endpoint.pop_back();
  http::Request req = http::get(fmt::format("{}/{}/resolve/main/{}", endpoint, percent_encode_path(repo_id),
                                            percent_encode_path(file)));
  if (token) {
    // Checked only when there is a token; without one, a plain http endpoint is used as it is.
    if (!credential_may_travel(req.url)) {
      cleanup();
      throw HubError(fmt::format("refusing to send a credential over plain http to {} (use https)",
                                 url_host(req.url)));
    }
    req.headers.add("Authorization", "Bearer " + *token);
  }
  req.head_timeout = limits.head;
  req.stall_timeout = limits.stall;
  req.min_rate = limits.min_rate;
  // Hashing while writing spares a second read of the file for the SHA-256. The result turns false
  // once a write has failed.
  req.on_chunk = [sink, hasher](std::string_view chunk) {
    sink->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    hasher->update(chunk);
    return static_cast<bool>(*sink);
  };
  http::Response resp;
  try {
    auto op = client.send(std::move(req));
    resp = co_await std::move(op);
    // Kept inside the try so that an error status also removes the partial file and is reported as
    // a HubError with redacted text.
    resp.error_for_status();
  } catch (const http::Error& e) {
    cleanup();
    throw HubError(redact_secrets(e));
  } catch (...) {
    cleanup();
    throw;
  }
  // Closing flushes the buffer, so a full disk may show only now; the state is tested after it.
  // The file must also be closed before it is read back or renamed.
  sink->close();
  if (!*sink) {
    cleanup();
    throw HubError(fmt::format("writing {} failed", incomplete.string()));
  }
  std::string digest = hasher->finish_hex();
  // The hub's own answer carries the metadata; a storage host it redirects to does not.
  std::vector<const http::Headers*> answers;
  // Redirect answers go in first, in order, and the final one last, so first_of prefers the
  // earliest answer that has the header.
  for (const auto& hop : resp.redirects) answers.push_back(&hop.headers);
  answers.push_back(&resp.headers);
  auto first_of = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto* h : answers) {
      if (auto v = h->get(name)) return v;
    }
    return std::nullopt;
  };
  std::string commit = first_of("x-repo-commit").value_or("");
  // x-linked-etag from any answer wins over a plain etag, even one from an earlier hop.
  std::string etag = normalise_etag(first_of("x-linked-etag").value_or(first_of("etag").value_or("")));
  if (!safe_name(commit)) {
    cleanup();
    throw HubError(fmt::format("the hub gave no usable commit for {}", file));
  }
  // A body that simply ends when the connection closes may have been cut anywhere. Kept only when
  // its content hash checks out: an announced SHA-256 (checked below), or a 40-digit ETag, which
  // names the file's git blob id.
  if (close_delimited(resp.headers) && !is_sha256_hex(etag)) {
    if (!is_sha1_hex(etag)) {
      cleanup();
      throw HubError(fmt::format("the hub's answer for {} has no length or checksum to check it by", file));
    }
    const std::string content = base::read_file(incomplete);
    // Git hashes "blob", a space, the size, a NUL byte and then the content, so a 5-byte file is
    // hashed as "blob 5", NUL and its 5 bytes. The NUL is added as a char because a string literal
    // would end at it.
    const std::string blob_id = base::sha1_hex(fmt::format("blob {}", content.size()) + '\0' + content);
    if (blob_id != etag) {
      cleanup();
      throw HubError(fmt::format("checksum mismatch for {}: expected {}, got {}", file, etag, blob_id));
    }
  }
  // Without an ETag the blob is named by its own SHA-256, and the comparison below then holds
  // trivially.
  if (etag.empty()) etag = digest;
  if (!safe_name(etag)) {
    cleanup();
    throw HubError(fmt::format("the hub gave an unusable ETag for {}", file));
  }
  if (is_sha256_hex(etag) && etag != digest) {
    cleanup();
    throw HubError(fmt::format("checksum mismatch for {}: expected {}, got {}", file, etag, digest));
  }
  // Blobs are named by ETag, so snapshots of two commits with an unchanged file share one blob.
  fs::path blob = blobs / etag;
  fs::rename(incomplete, blob);
  fs::path entry = repo / "snapshots" / commit / fs::path(file);
  fs::create_directories(entry.parent_path());
  place_snapshot_entry(blob, entry);
  fs::create_directories(repo / "refs");
  // Written last: once refs/main names this commit, the entry for this file is already there for
  // HubClient::get to find.
  base::write_file_atomic(repo / "refs" / "main", commit, base::AtomicWriteOptions{.mode = 0644});
  co_return entry;
}

}  // namespace

// Only the message of model_not_found is shortened; detail_ keeps the full text. The base class is
// initialised before detail is moved from.
DownloadError::DownloadError(Kind kind, std::string detail)
    : std::runtime_error(std::string(kind_prefix(kind)) +
                         (kind == Kind::model_not_found ? base::utf8::excerpt(detail) : detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

InferenceError as_inference_error(const DownloadError& error) {
  switch (error.kind()) {
    case DownloadError::Kind::model_not_found: return InferenceError::model_not_found(error.detail());
    case DownloadError::Kind::download_failed: return InferenceError::download_failed(error.detail());
    // The original error code is not kept in DownloadError, so a generic io_error stands in and
    // the detail carries the text.
    case DownloadError::Kind::io: break;
  }
  return InferenceError::io(std::make_error_code(std::errc::io_error), error.detail());
}

HubClient::HubClient(const InferenceSettings& settings)
    : HubClient(http::Client(http::ClientOptions{.ca_file = settings.ca_file}), settings) {}

// The cache root is settled here, so later changes to the environment do not affect this client.
HubClient::HubClient(http::Client client, const InferenceSettings& settings)
    : client_(std::move(client)),
      endpoint_(settings.hub_endpoint),
      token_(settings.hub_token),
      root_(settings.hub_cache_root.value_or(hub_cache_root())),
      head_timeout_(settings.hub_head_timeout),
      stall_timeout_(settings.hub_stall_timeout),
      min_rate_{.bytes = settings.hub_min_rate_bytes, .window = settings.hub_min_rate_window} {}

// Answers from the cache without network access when refs/main names a snapshot that has the file.
// An unreadable ref, an unusable commit or a missing entry leads to a fetch.
asio::awaitable<fs::path> HubClient::get(std::string repo_id, std::string file) const {
  HubClient self = *this;  // the call keeps its own copy
  fs::path repo = repo_cache_dir(self.root_, repo_id);
  if (safe_file_path(file)) {
    try {
      std::string commit(base::read_file(repo / "refs" / "main"));
      while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
      if (safe_name(commit)) {
        fs::path entry = repo / "snapshots" / commit / fs::path(file);
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose blob is gone still counts as a
        // hit. download_hub_file therefore checks the returned path and calls download when it is
        // unusable.
        if (fs::exists(fs::symlink_status(entry, ec))) co_return entry;
      }
    } catch (const std::exception&) {
    }
  }
  auto fetch = fetch_into_cache(self.client_, self.endpoint_, self.token_, self.root_, std::move(repo_id),
                                std::move(file), HubLimits{self.head_timeout_, self.stall_timeout_, self.min_rate_});
  co_return co_await std::move(fetch);
}

// Skips the cache lookup and always fetches, which replaces a bad entry that get would keep
// returning.
asio::awaitable<fs::path> HubClient::download(std::string repo_id, std::string file) const {
  HubClient self = *this;
  auto fetch = fetch_into_cache(self.client_, self.endpoint_, self.token_, self.root_, std::move(repo_id),
                                std::move(file), HubLimits{self.head_timeout_, self.stall_timeout_, self.min_rate_});
  co_return co_await std::move(fetch);
}

void install_cache_file(const fs::path& cache_file, const fs::path& dest, bool try_link) {
  if (is_nonempty_file(dest)) return;
  std::error_code ec;
  // What is left here is an unusable file or a dangling link; it has to go, since create_symlink
  // fails on an existing name.
  if (fs::exists(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
  if (try_link) {
    std::error_code link_ec;
    // The target is made absolute because a relative one would be resolved against the directory
    // of dest, not the working directory.
    fs::create_symlink(fs::absolute(cache_file), dest, link_ec);
    if (!link_ec) return;
  }
  fs::path partial = dest;
  // "model.gguf" is copied through "model.download.partial" in the same directory, so dest appears
  // complete or not at all.
  partial.replace_extension("download.partial");
  std::error_code copy_ec;
  fs::copy_file(cache_file, partial, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) {
    std::error_code ignore;
    fs::remove(partial, ignore);
    throw DownloadError(DownloadError::Kind::download_failed,
                        fmt::format("copy to {}: {}", partial.string(), copy_ec.message()));
  }
  std::error_code rename_ec;
  fs::rename(partial, dest, rename_ec);
  if (rename_ec) {
    std::error_code ignore;
    fs::remove(partial, ignore);
    throw DownloadError(DownloadError::Kind::download_failed,
                        fmt::format("install to {}: {}", dest.string(), rename_ec.message()));
  }
}

asio::awaitable<void> download_hub_file(InferenceSettings settings, std::string repo_id, std::string file,
                                        fs::path dest) {
  std::optional<HubClient> hub;
  try {
    // Failure to build the client is reported as download_failed too, like the failures of the
    // transfer.
    hub.emplace(settings);
  } catch (const std::exception& e) {
    throw DownloadError(DownloadError::Kind::download_failed, e.what());
  }
  fs::path cached;
  std::optional<std::string> failure;
  try {
    auto op = hub->get(repo_id, file);
    cached = co_await std::move(op);
  } catch (const std::exception& e) {
    failure = fmt::format("{}: {}", file, e.what());
  }
  if (failure) throw DownloadError(DownloadError::Kind::download_failed, *failure);
  // The second attempt happens at most once; a file that is still unusable after it is an error.
  if (!is_nonempty_file(cached)) {
    try {
      auto op = hub->download(repo_id, file);
      cached = co_await std::move(op);
    } catch (const std::exception& e) {
      failure = fmt::format("{}: {}", file, e.what());
    }
    if (failure) throw DownloadError(DownloadError::Kind::download_failed, *failure);
    if (!is_nonempty_file(cached)) {
      throw DownloadError(DownloadError::Kind::download_failed,
                          fmt::format("{}: re-download produced an unusable file at {}", file, cached.string()));
    }
  }
  install_cache_file(cached, dest);
}

// desc points into registry, which the coroutine owns by value, so it stays valid across the
// suspensions.
asio::awaitable<fs::path> download_model_files(LocalModelRegistry registry, std::string name,
                                               InferenceSettings settings) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  const LocalModelDescriptor* desc = nullptr;
  for (const auto& m : registry.models) {
    // Case is ignored for ASCII letters and the first match wins. Directory and lock then use the
    // registry's spelling, so "Foo" and "foo" share both.
    if (lower(m.name) == lower(name)) {
      desc = &m;
      break;
    }
  }
  if (desc == nullptr) throw DownloadError(DownloadError::Kind::model_not_found, name);
  fs::path dir = registry.models_dir / desc->name;
  fs::path weights = dir / "model.gguf";
  fs::path tokenizer = dir / "tokenizer.json";
  // A complete model returns without waiting for the lock.
  if (is_nonempty_file(weights) && is_nonempty_file(tokenizer)) co_return dir;

  auto mutex = download_locks().lock_for(desc->name);
  // The guard lives until the coroutine ends, so one caller at a time fills this directory. Both
  // files are tested again below, because another caller may have fetched them during the wait.
  auto guard = co_await mutex->lock();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw DownloadError(DownloadError::Kind::io, fs::filesystem_error("create directory", dir, ec).what());
  if (!is_nonempty_file(weights)) {
    base::diag::info("kiv_inference", "downloading model weights", {{"model", desc->name}, {"repo", desc->weights_repo}});
    auto fetch = download_hub_file(settings, desc->weights_repo, desc->weights_file, weights);
    co_await std::move(fetch);
  }
  if (!is_nonempty_file(tokenizer)) {
    base::diag::info("kiv_inference", "downloading tokenizer", {{"model", desc->name}, {"repo", desc->tokenizer_repo}});
    auto fetch = download_hub_file(settings, desc->tokenizer_repo, "tokenizer.json", tokenizer);
    co_await std::move(fetch);
  }
  co_return dir;
}

}  // namespace kiv::inference
