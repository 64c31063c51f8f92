// The model-hub cache on disk, read only: where it is, which snapshot of a repository to use, and
// whether a directory holds a usable model.
//
// Layout: {root}/models--{org}--{name}/ with refs/main (the commit of the main branch),
// snapshots/{commit}/ (the repository's files, usually links into blobs/) and blobs/.
//
// Nothing here fails: unreadable files and directories count as absent. Pure functions over the
// file system and the environment; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv::inference {

// $HF_HOME/hub (when it is valid UTF-8), else {HOME, else USERPROFILE, else "."}/.cache/huggingface/hub.
std::filesystem::path hub_cache_root();
// {root}/models--{repo with "/" written as "--"}.
std::filesystem::path repo_cache_dir(std::string_view repo_id);
std::filesystem::path repo_cache_dir(const std::filesystem::path& root, std::string_view repo_id);

// The snapshot named by refs/main when it is complete, else the complete snapshot with the latest
// modification time (ties: the greatest path); nullopt when there is none.
std::optional<std::filesystem::path> resolve_snapshot_dir(std::string_view repo_id);
std::optional<std::filesystem::path> resolve_snapshot_dir(const std::filesystem::path& root,
                                                          std::string_view repo_id);

// "config.json" or "model_index.json" present, or a safetensors file found by dir_has_safetensors.
bool snapshot_is_complete(const std::filesystem::path& dir);
// A non-empty "*.safetensors" file (extension compared ignoring ASCII case) anywhere below dir,
// directory links followed; a directory reached a second time (same device and inode, as through
// a link cycle) is not searched again.
bool dir_has_safetensors(const std::filesystem::path& dir);
// The index's shards all present, or (without a usable index) has_safetensors_weights(dir, 0).
bool safetensors_weights_complete(const std::filesystem::path& dir);
// A non-empty "*.safetensors" file (case-sensitive) below dir, at most 5 levels deep, directory
// links not followed.
bool has_safetensors_weights(const std::filesystem::path& dir, std::size_t depth);
// For "Flux-1.lite-8B-MLX-Q4": tokenizer_2/tokenizer.json present; true for every other name.
bool flux_extra_files_present(std::string_view model_name, const std::filesystem::path& dir);
// A directory an mlx model can run from: config.json and tokenizer.json non-empty, complete
// safetensors weights, and the extra files of its name.
bool mlx_directory_usable(std::string_view model_name, const std::filesystem::path& dir);

}  // namespace kiv::inference
