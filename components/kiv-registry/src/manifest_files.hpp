// What the supervisor's mirror shares with the manifest writers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kiv/registry/manifest.hpp"
#include "kiv/registry/supervisor_views.hpp"

namespace kiv::registry::detail {

// io with "{what} '{path}': {system message}".
SupervisorError io_error(std::string_view what, const std::filesystem::path& path, std::error_code ec);
// io with an exception's text.
SupervisorError io_error(const std::exception& error);

// `write_manifest_toml`, except that a stored regular, owner-only `manifest.toml` already holding
// the rendered text is left as it is.
std::optional<SupervisorError> write_manifest_toml_if_changed(const std::filesystem::path& agents_dir,
                                                              const AgentManifest& manifest);

// The manifest in `path` when it reads, is UTF-8 and decodes; the loader's warnings are not
// logged here.
std::optional<AgentManifest> try_read_manifest(const std::filesystem::path& path);

}  // namespace kiv::registry::detail
