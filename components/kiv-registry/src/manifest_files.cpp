// The manifest files of the agents directory and the legacy list file: loading with warnings,
// and the atomic owner-only writers.
#include "manifest_files.hpp"

#include <algorithm>

#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"
#include "kiv/registry/launch_guards.hpp"
#include "kiv/registry/supervisor.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;
namespace diag = kiv::base::diag;

namespace {

constexpr std::string_view kManifestTarget = "kiv_registry::manifest";
// The writers and the loader share this name, so a manifest written for the id `a1` lands in
// `<agents_dir>/a1/manifest.toml`, where the next load looks for it.
constexpr std::string_view kManifestFile = "manifest.toml";

// Both files hold agent tokens: always owner-only, whatever an earlier file's mode was.
constexpr kiv::base::AtomicWriteOptions kOwnerOnly{.mode = 0600, .keep_existing_mode = false};

// Handed out only when every step succeeded: `dir` exists by then and `text` is the complete file
// content.
struct Rendered {
  fs::path dir;
  std::string text;
};

// Steps shared by both manifest writers: the id rule, the agent's directory, the text.
base::Expected<Rendered, SupervisorError> prepare_manifest(const fs::path& agents_dir, const AgentManifest& manifest) {
  // The id becomes a path component below, so it is checked before anything touches the disk: a
  // rejected id creates no directory.
  auto id = validate_agent_id(manifest.agent.id);
  if (!id.ok()) return id.error();
  Rendered out{agents_dir / id.value(), {}};
  std::error_code ec;
  kiv::base::create_private_directories(out.dir, ec);
  if (ec) return detail::io_error("failed to create directory", out.dir, ec);
  // The directory exists already at this point. A manifest that cannot be serialized leaves it
  // behind without a new file, and the loader passes over a directory that has no manifest.
  auto text = manifest_to_toml(manifest);
  if (!text.ok()) return SupervisorError{SupervisorErrorKind::other, "serialize manifest: " + text.error().display()};
  out.text = std::move(text).value();
  return out;
}

// Turns the exception of the file layer into a returned error; an empty result means the file was
// written.
std::optional<SupervisorError> write_owner_only(const fs::path& path, std::string_view bytes) {
  try {
    kiv::base::write_file_atomic(path, bytes, kOwnerOnly);
  } catch (const kiv::base::FileError& error) {
    return detail::io_error(error);
  }
  return std::nullopt;
}

// The stored file holds exactly `text` and nobody but its owner may read it.
bool stored_unchanged(const fs::path& path, std::string_view text) {
  // The status is taken without following links, so a symbolic link in the file's place counts as
  // changed, even when its target holds the same text.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  // One group or other bit is enough to force a rewrite: mode 0640 leaves 0040 under this mask, so
  // the file is written again as 0600 although its text may match.
  if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) return false;
  // Comparing sizes first spares reading a file that must differ. `ec` is tested after the call
  // that sets it.
  if (fs::file_size(path, ec) != text.size() || ec) return false;
  try {
    return kiv::base::read_file(path) == text;
  } catch (const kiv::base::FileError&) {
    // A file that cannot be read counts as changed; the write that follows then replaces it or
    // reports the error.
    return false;
  }
}

}  // namespace

namespace detail {

SupervisorError io_error(std::string_view what, const fs::path& path, std::error_code ec) {
  return SupervisorError{SupervisorErrorKind::io,
                         std::string(what) + " " + base::utf8::quoted_excerpt(path.native()) + ": " + ec.message()};
}

SupervisorError io_error(const std::exception& error) { return SupervisorError{SupervisorErrorKind::io, error.what()}; }

// An empty result covers both cases, written and already up to date. The agent's directory is
// created either way, since `prepare_manifest` runs before the comparison.
std::optional<SupervisorError> write_manifest_toml_if_changed(const fs::path& agents_dir,
                                                              const AgentManifest& manifest) {
  auto rendered = prepare_manifest(agents_dir, manifest);
  if (!rendered.ok()) return rendered.error();
  const fs::path target = rendered.value().dir / kManifestFile;
  if (stored_unchanged(target, rendered.value().text)) return std::nullopt;
  return write_owner_only(target, rendered.value().text);
}

// A missing, unreadable, non-UTF-8 or malformed file all give an empty result, with no warning
// logged. Unlike `load_agent_manifests`, it does not look at the signature.
std::optional<AgentManifest> try_read_manifest(const fs::path& path) {
  std::string text;
  try {
    text = kiv::base::read_file(path);
  } catch (const kiv::base::FileError&) {
    return std::nullopt;
  }
  if (!kiv::base::utf8::is_valid(text)) return std::nullopt;
  auto manifest = parse_manifest_toml(text);
  if (!manifest.ok()) return std::nullopt;
  return std::move(manifest).value();
}

}  // namespace detail

// One bad manifest never costs the others: it is skipped with a warning, and only a failure to
// list the directory itself fails the whole load.
base::Expected<std::vector<AgentManifest>, SupervisorError> load_agent_manifests(const fs::path& agents_dir) {
  std::vector<AgentManifest> loaded;
  std::error_code ec;
  (void)fs::status(agents_dir, ec);
  if (ec) return loaded;  // typically: no agents directory yet
  fs::directory_iterator it(agents_dir, ec);
  if (ec) return detail::io_error("failed to list directory", agents_dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so that trouble with one entry is not taken for a failure of the
    // listing.
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec)) continue;  // links followed
    const fs::path candidate = it->path() / kManifestFile;
    if (!fs::is_regular_file(candidate, entry_ec)) continue;
    const std::string where = candidate.string();

    std::string text;
    try {
      text = kiv::base::read_file(candidate);
    } catch (const kiv::base::FileError& error) {
      diag::warn(kManifestTarget, "skipping unreadable manifest.toml", {{"manifest", where}, {"error", error.what()}});
      continue;
    }
    if (!kiv::base::utf8::is_valid(text)) {
      diag::warn(kManifestTarget, "skipping unreadable manifest.toml",
                 {{"manifest", where}, {"error", "stream did not contain valid UTF-8"}});
      continue;
    }
    auto manifest = parse_manifest_toml(text);
    if (!manifest.ok()) {
      diag::warn(kManifestTarget, "skipping malformed manifest.toml",
                 {{"manifest", where}, {"error", manifest.error().display()}});
      continue;
    }
    // A signature that does not verify is only warned about, and the manifest is still loaded. One
    // without a publisher is not checked at all.
    if (manifest.value().publisher) {
      if (auto failure = verify_manifest_signature(manifest.value())) {
        diag::warn(kManifestTarget, "manifest signature did not verify (phase 2 warn-only; phase 3 will reject)",
                   {{"manifest", where}, {"agent_id", manifest.value().agent.id}, {"error", failure->display()}});
      }
    }
    loaded.push_back(std::move(manifest).value());
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish as if the
  // listing were complete. Without this test a partial list would be returned as a full one.
  if (ec) return detail::io_error("failed to list directory", agents_dir, ec);
  // Directory order is unspecified, so sorting makes the result repeatable. The ids come from
  // inside the files and may repeat; equal ones keep the order they were listed in.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const AgentManifest& a, const AgentManifest& b) { return a.agent.id < b.agent.id; });
  return loaded;
}

// Writes every time, even when the stored text is the same; `write_manifest_toml_if_changed` is
// the variant that compares first.
std::optional<SupervisorError> write_manifest_toml(const fs::path& agents_dir, const AgentManifest& manifest) {
  auto rendered = prepare_manifest(agents_dir, manifest);
  if (!rendered.ok()) return rendered.error();
  return write_owner_only(rendered.value().dir / kManifestFile, rendered.value().text);
}

std::optional<SupervisorError> write_agents_json(const fs::path& path, const std::vector<AgentProcessSpec>& specs) {
  // The root directory is its own parent, so the test for an empty parent below would not catch
  // it.
  if (path.empty() || path == path.root_path()) {
    return SupervisorError{SupervisorErrorKind::io, "manifest path has no parent"};
  }
  const fs::path parent = path.parent_path();
  // A bare file name such as `agents.json` has an empty parent: there is no directory to create,
  // and the file goes into the current one.
  if (!parent.empty()) {
    std::error_code ec;
    kiv::base::create_private_directories(parent, ec);
    if (ec) return detail::io_error("failed to create directory", parent, ec);
  }
  // The text is built in full before the file is touched, so a list that cannot be serialized
  // leaves the earlier file as it was.
  std::string text;
  try {
    text = write_agent_list(Manifest{.agents = specs});
  } catch (const kiv::json::Error& error) {
    return SupervisorError{SupervisorErrorKind::json, error.what()};
  }
  return write_owner_only(path, text);
}

}  // namespace kiv::registry
