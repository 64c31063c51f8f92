// The supervisor: construction under the lock file, the mirror of its table onto agents.json and
// the manifests, and the offline views of the legacy list.
#include "kiv/registry/supervisor.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/error.hpp"
#include "kiv/registry/launch_guards.hpp"
#include "kiv/registry/projection.hpp"
#include "kiv/registry/supervisor_agents.hpp"
#include "manifest_files.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;
namespace diag = kiv::base::diag;

namespace {

constexpr std::string_view kSupervisorTarget = "kiv_registry::supervisor";

std::optional<SupervisorError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  kiv::base::create_private_directories(dir, ec);
  if (ec) return detail::io_error("failed to create directory", dir, ec);
  return std::nullopt;
}

void sort_by_id(std::vector<AgentProcessSpec>& specs) {
  std::stable_sort(specs.begin(), specs.end(),
                   [](const AgentProcessSpec& a, const AgentProcessSpec& b) { return a.id < b.id; });
}

// Whether a stale entry of the agents directory is a manifest directory the reap may remove: a
// real directory (a link is neither followed nor entered) holding a regular `manifest.toml` that
// is not an installed manifest the supervisor cannot run.
bool reapable(const fs::path& entry) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(entry, ec)) || ec) return false;
  const fs::path manifest = entry / "manifest.toml";
  if (!fs::is_regular_file(fs::symlink_status(manifest, ec)) || ec) return false;
  const auto installed = detail::try_read_manifest(manifest);
  return !(installed && !manifest_can_spawn(*installed));
}

void reap_stale_manifest_dirs(const fs::path& agents_dir, const std::set<std::string, std::less<>>& ids) {
  std::error_code ec;
  fs::directory_iterator it(agents_dir, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!kiv::base::utf8::is_valid(name) || ids.contains(name)) continue;
    if (reapable(it->path())) stale.push_back(it->path());
  }
  for (const fs::path& dir : stale) {
    std::error_code remove_ec;
    fs::remove_all(dir, remove_ec);
    if (remove_ec) {
      // Tried again at every change of the table: said once per directory.
      static constinit diag::OncePerCause said;
      const std::string shown = dir.string();
      said.emit(diag::Level::warn, kSupervisorTarget, shown, "reaping stale manifest dir failed",
                {{"dir", shown}, {"error", remove_ec.message()}});
    }
  }
}

}  // namespace

struct Supervisor::Shared {
  Shared(fs::path legacy, fs::path logs, kiv::base::FileLock lock, SupervisorTimings waits)
      : legacy_path(std::move(legacy)), logs_dir(std::move(logs)), lock_file(std::move(lock)), timings(waits) {}

  const fs::path legacy_path;
  const fs::path logs_dir;
  SupervisorTable table;
  kiv::base::AsyncMutex mirror_lock;
  kiv::base::FileLock lock_file;  // locked for the supervisor's lifetime
  const SupervisorTimings timings;
};

const fs::path& Supervisor::legacy_path() const noexcept { return shared_->legacy_path; }
const fs::path& Supervisor::logs_dir() const noexcept { return shared_->logs_dir; }
fs::path Supervisor::agents_dir() const { return agents_dir_for(shared_->legacy_path); }
fs::path Supervisor::lock_path() const { return shared_->lock_file.path(); }
std::uint64_t Supervisor::grace_period_secs() const noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(shared_->timings.grace_period).count());
}
const SupervisorTimings& Supervisor::timings() const noexcept { return shared_->timings; }
SupervisorTable& Supervisor::table() const noexcept { return shared_->table; }
kiv::base::AsyncMutex& Supervisor::mirror_lock() const noexcept { return shared_->mirror_lock; }

fs::path agents_dir_for(const fs::path& legacy_path) { return legacy_path.parent_path() / "agents"; }

base::Expected<std::vector<AgentProcessSpec>, SupervisorError> read_legacy_agents(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::vector<AgentProcessSpec>{};
  std::string text;
  try {
    text = kiv::base::read_file(path);
  } catch (const kiv::base::FileError& error) {
    return detail::io_error(error);
  }
  try {
    return read_agent_list(text).agents;
  } catch (const kiv::json::Error& error) {
    return SupervisorError{SupervisorErrorKind::json, error.what()};
  }
}

base::Expected<Supervisor, SupervisorError> open_supervisor(const fs::path& legacy_path, const fs::path& logs_dir,
                                                      SupervisorTimings timings) {
  if (const fs::path parent = legacy_path.parent_path(); !parent.empty()) {
    if (auto failure = create_dirs(parent)) return *failure;
  }
  if (auto failure = create_dirs(logs_dir)) return *failure;

  fs::path lock_path = legacy_path;
  lock_path += ".lock";
  std::optional<kiv::base::FileLock> lock;
  try {
    lock = kiv::base::FileLock::try_acquire(lock_path);
  } catch (const kiv::base::FileError& error) {
    return detail::io_error(error);
  }
  if (!lock) return SupervisorError{SupervisorErrorKind::already_owned, lock_path.string()};

  const fs::path agents_dir = agents_dir_for(legacy_path);
  if (auto failure = create_dirs(agents_dir)) return *failure;

  auto legacy = read_legacy_agents(legacy_path);
  if (!legacy.ok()) return legacy.error();
  if (!legacy.value().empty()) {
    // The supervisor writes that list itself at every change (write_manifest_mirror): reading it
    // back is nothing a user needs to hear of.
    diag::debug(kSupervisorTarget,
                "loading agents from legacy agents.json. This file is deprecated; entries are mirrored to "
                "agents/<id>/manifest.toml and the legacy file will stop being read in a future release.",
                {{"count", legacy.value().size()}, {"path", legacy_path.string()}});
  }
  std::map<std::string, AgentProcessSpec> specs;
  for (AgentProcessSpec& spec : std::move(legacy).value()) {
    std::string id = spec.id;
    specs.insert_or_assign(std::move(id), std::move(spec));
  }

  auto manifests = load_agent_manifests(agents_dir);
  if (!manifests.ok()) return manifests.error();
  std::set<std::string, std::less<>> manifest_ids;
  for (const AgentManifest& manifest : manifests.value()) {
    manifest_ids.insert(manifest.agent.id);
    if (!manifest_can_spawn(manifest)) continue;
    auto spec = agent_spec_from_manifest(manifest);
    if (!spec.ok()) {
      diag::warn(kSupervisorTarget, "manifest.toml could not project to an AgentSpec; agent will not be supervised this boot",
                 {{"manifest_id", manifest.agent.id}, {"error", spec.error().display()}});
      continue;
    }
    specs.insert_or_assign(manifest.agent.id, std::move(spec).value());
  }

  for (const auto& [id, spec] : specs) {
    if (manifest_ids.contains(id)) continue;
    if (auto failure = write_manifest_toml(agents_dir, manifest_from_agent_spec(spec))) {
      diag::warn(kSupervisorTarget, "failed to mirror legacy AgentSpec to manifest.toml; entry remains in agents.json only",
                 {{"id", id}, {"error", failure->display()}});
    }
  }

  auto shared = std::make_shared<Supervisor::Shared>(legacy_path, logs_dir, std::move(*lock), timings);
  for (auto& [id, spec] : specs) shared->table.slots.emplace(id, AgentSlot{.spec = std::move(spec)});
  return Supervisor(std::move(shared));
}

std::optional<fs::path> legacy_agents_json_path() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".kiv" / "agents.json";
}

base::Expected<Supervisor, SupervisorError> open_default_supervisor() {
  auto legacy = legacy_agents_json_path();
  if (!legacy) return SupervisorError{SupervisorErrorKind::no_home_dir, {}};
  return open_supervisor(*legacy, legacy->parent_path() / "logs");
}

std::optional<SupervisorError> write_manifest_mirror(const fs::path& legacy_path, std::vector<AgentProcessSpec> specs) {
  sort_by_id(specs);
  if (auto failure = write_agents_json(legacy_path, specs)) return failure;

  const fs::path agents_dir = agents_dir_for(legacy_path);
  std::error_code ec;
  kiv::base::create_private_directories(agents_dir, ec);
  if (ec) {
    // Every change of the table mirrors again: said once per directory, and once per agent below.
    static constinit diag::OncePerCause said;
    const std::string shown = agents_dir.string();
    said.emit(diag::Level::warn, kSupervisorTarget, shown, "could not create agents/ dir for manifest mirror",
              {{"dir", shown}, {"error", ec.message()}});
    return std::nullopt;
  }
  std::set<std::string, std::less<>> ids;
  for (const AgentProcessSpec& spec : specs) {
    ids.insert(spec.id);
    if (auto failure = detail::write_manifest_toml_if_changed(agents_dir, manifest_from_agent_spec(spec))) {
      static constinit diag::OncePerCause said;
      said.emit(diag::Level::warn, kSupervisorTarget, spec.id,
                "mirroring AgentSpec to manifest.toml failed; legacy agents.json was still updated",
                {{"id", spec.id}, {"error", failure->display()}});
    }
  }
  reap_stale_manifest_dirs(agents_dir, ids);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<SupervisorError>> Supervisor::sync_manifest_mirror() const {
  const std::shared_ptr<Shared> shared = shared_;
  auto mirror = co_await shared->mirror_lock.lock();
  std::vector<AgentProcessSpec> specs;
  {
    auto read = co_await shared->table.lock.read();
    specs.reserve(shared->table.slots.size());
    for (const auto& [id, slot] : shared->table.slots) specs.push_back(slot.spec);
  }
  auto job = [legacy = shared->legacy_path, specs = std::move(specs)]() mutable {
    return write_manifest_mirror(legacy, std::move(specs));
  };
  auto work = kiv::base::run_blocking(std::move(job));
  co_return co_await std::move(work);
}

base::Expected<std::vector<ManagedAgent>, SupervisorError> supervisor_list(const fs::path& legacy_path) {
  auto read = read_legacy_agents(legacy_path);
  if (!read.ok()) return read.error();
  std::vector<AgentProcessSpec> specs = std::move(read).value();
  sort_by_id(specs);
  std::vector<ManagedAgent> views;
  for (const AgentProcessSpec& spec : specs) views.push_back(build_managed_agent(spec));
  return views;
}

base::Expected<std::vector<CommandCheck>, SupervisorError> supervisor_health(const fs::path& legacy_path) {
  auto read = read_legacy_agents(legacy_path);
  if (!read.ok()) return read.error();
  std::vector<AgentProcessSpec> specs = std::move(read).value();
  sort_by_id(specs);
  return collect_agent_health_rows(specs);
}

}  // namespace kiv::registry
