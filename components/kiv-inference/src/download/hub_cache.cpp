/*
 * Finds a repository's snapshot in the on-disk cache and judges whether a directory holds usable
 * weights. Resolving goes from the cache root to the repository folder, tries the commit in
 * refs/main, and falls back to ranking the snapshots by modification time; both routes accept only
 * what snapshot_is_complete accepts. That test is loose, while mlx_directory_usable is stricter
 * and checks the shards named by the weight index. File system errors are turned into false or
 * nullopt where they occur, and the only state is the set of visited directories, which lives for
 * one search.
 */
#include "download/hub_cache.hpp"
#include "kiv/base/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "kiv/base/file.hpp"
#include "kiv/inference/remote/helpers.hpp"
#include "kiv/json/value.hpp"
#include "remote/text_collection.hpp"

namespace kiv::inference {

namespace fs = std::filesystem;

namespace {

// Follows links, so a snapshot link whose blob is gone counts as absent. An empty file counts as
// present.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The directory entries of `dir` that can be read; empty when it cannot be listed.
std::optional<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure part-way keeps the entries read so far; only a directory that cannot be opened
    // gives nullopt.
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool search_safetensors(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& visited) {
  // stat follows links, so a link and the directory it points to give the same device and inode
  // pair. That is what ends a link cycle.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (!visited.emplace(st.st_dev, st.st_ino).second) return false;  // reached again through a link
  auto entries = list_dir(dir);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (fs::is_directory(entry, ec)) {
      if (search_safetensors(entry, visited)) return true;
      continue;
    }
    auto ext = entry.extension().string();
    // extension() includes the dot, which substr(1) drops. The test for empty must come first,
    // since substr(1) on an empty view throws.
    if (!ext.empty() && base::utf8::equals_ignore_ascii_case(std::string_view(ext).substr(1), "safetensors")) {
      if (is_nonempty_file(entry)) return true;
    }
  }
  return false;
}

}  // namespace

fs::path hub_cache_root() {
  if (const char* hf = std::getenv("HF_HOME"); hf != nullptr && base::utf8::is_valid(hf)) return fs::path(hf) / "hub";
  fs::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr) {
    home = h;
  } else if (const char* u = std::getenv("USERPROFILE"); u != nullptr) {
    home = u;
  } else {
    home = ".";
  }
  return home / ".cache" / "huggingface" / "hub";
}

fs::path repo_cache_dir(const fs::path& root, std::string_view repo_id) {
  // "org/name" becomes "models--org--name".
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  return root / folder;
}

fs::path repo_cache_dir(std::string_view repo_id) { return repo_cache_dir(hub_cache_root(), repo_id); }

std::optional<fs::path> resolve_snapshot_dir(const fs::path& root, std::string_view repo_id) {
  fs::path repo = repo_cache_dir(root, repo_id);
  try {
    std::string ref(trim_ws(base::read_file(repo / "refs" / "main")));
    // An empty ref would make the candidate the snapshots directory itself, where the recursive
    // search could accept weights of any commit.
    if (!ref.empty()) {
      fs::path candidate = repo / "snapshots" / ref;
      if (snapshot_is_complete(candidate)) return candidate;
    }
  } catch (const std::exception&) {
  }
  auto entries = list_dir(repo / "snapshots");
  if (!entries) return std::nullopt;
  using Key = std::tuple<std::int64_t, std::int64_t, fs::path>;
  std::vector<Key> kept;
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!fs::is_directory(entry, ec) || !snapshot_is_complete(entry)) continue;
    struct stat st{};
    std::int64_t sec = 0, nsec = 0;
    // If stat fails the times stay 0, so the entry ranks as old but can still be chosen.
    if (::stat(entry.c_str(), &st) == 0) {
      sec = st.st_mtim.tv_sec;
      nsec = st.st_mtim.tv_nsec;
    }
    kept.emplace_back(sec, nsec, entry);
  }
  if (kept.empty()) return std::nullopt;
  // Tuples compare seconds, then nanoseconds, then path: of (100, 5, a) and (100, 7, b) the second
  // sorts last and is returned.
  std::sort(kept.begin(), kept.end());
  return std::get<2>(kept.back());
}

std::optional<fs::path> resolve_snapshot_dir(std::string_view repo_id) {
  return resolve_snapshot_dir(hub_cache_root(), repo_id);
}

bool snapshot_is_complete(const fs::path& dir) {
  // The two single-file checks come first, so the recursive search runs only when both fail.
  return metadata_readable(dir / "config.json") || metadata_readable(dir / "model_index.json") ||
         dir_has_safetensors(dir);
}

bool dir_has_safetensors(const fs::path& dir) {
  std::set<std::pair<dev_t, ino_t>> visited;
  return search_safetensors(dir, visited);
}

bool safetensors_weights_complete(const fs::path& dir) {
  fs::path index_path = dir / "model.safetensors.index.json";
  std::error_code ec;
  if (fs::is_regular_file(index_path, ec)) {
    std::optional<std::vector<std::string>> names;
    // An index that cannot be read or parsed, or has no weight_map object, leaves names unset, and
    // the plain search at the end decides.
    try {
      const json::Value index = json::parse(base::read_file(index_path));
      if (const auto* map = index["weight_map"].get_object()) names = weight_map_file_names(*map);
    } catch (const std::exception&) {
    }
    if (names) {
      // Many tensors share a shard, so names repeat; sorting brings equal names together, as
      // std::unique needs.
      std::sort(names->begin(), names->end());
      names->erase(std::unique(names->begin(), names->end()), names->end());
      // all_of is true for an empty list, so an index that names no shard must be refused here.
      if (names->empty()) return false;
      return std::all_of(names->begin(), names->end(),
                         [&](const std::string& n) { return metadata_readable(dir / n); });
    }
  }
  return has_safetensors_weights(dir, 0);
}

bool has_safetensors_weights(const fs::path& dir, std::size_t depth) {
  // The start directory is depth 0, so files are looked at in depths 0 to 4.
  if (depth >= 5) return false;
  auto entries = list_dir(dir);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    std::error_code ec;
    auto own = fs::symlink_status(entry, ec);
    // An entry whose own status cannot be read is treated as a link and so is never descended
    // into.
    bool is_link = ec || fs::is_symlink(own);
    if (!is_link && fs::is_directory(own)) {
      if (has_safetensors_weights(entry, depth + 1)) return true;
      continue;
    }
    // Links to files go on to the check below, because snapshot files are usually links into
    // blobs/.
    if (is_link && fs::is_directory(entry, ec)) continue;
    if (entry.extension() == ".safetensors" && is_nonempty_file(entry)) return true;
  }
  return false;
}

bool flux_extra_files_present(std::string_view model_name, const fs::path& dir) {
  if (model_name == "Flux-1.lite-8B-MLX-Q4") return is_nonempty_file(dir / "tokenizer_2" / "tokenizer.json");
  return true;
}

bool mlx_directory_usable(std::string_view model_name, const fs::path& dir) {
  return is_nonempty_file(dir / "config.json") && is_nonempty_file(dir / "tokenizer.json") &&
         safetensors_weights_complete(dir) && flux_extra_files_present(model_name, dir);
}

}  // namespace kiv::inference
