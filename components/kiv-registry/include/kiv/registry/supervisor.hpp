// The agent supervisor: one user's table of long-running agents, built under a lock file from the
// legacy agent list (`agents.json`) and the manifests of the agents directory, and kept in step
// with both files; the manifest files themselves (loading every `agents/<id>/manifest.toml`,
// writing one manifest, writing the legacy list); the views of the legacy list for callers
// without a supervisor.
//
// Files, under the state directory (the legacy list's parent; `~/.kiv` for the default one):
//   agents.json                the legacy list, rewritten by every mirror run (owner-only)
//   agents.json.lock           empty; its advisory lock marks the owning supervisor (owner-only)
//   agents/<id>/manifest.toml  one manifest per agent (owner-only)
//   logs/<id>.std{out,err}.log the agents' output (written by the supervising task)
// Both kinds of written file hold agent tokens: they are replaced through kiv-base's atomic
// writer (a uniquely named temporary beside the target, synced, renamed) and are always left
// readable and writable by their owner only. The directories are made by kiv-base's
// `create_private_directories` (new ones 0700; see there for existing ones under `~/.kiv`).
//
// Ownership and threads:
// - A `Supervisor` is a handle: copies share the table, the mirror lock and the lock file, which
//   stays locked until the last copy is gone. All members may be used from any thread.
// - The table is behind an asynchronous readers-writer lock, held only for short in-memory steps.
// - `sync_manifest_mirror` runs under the supervisor's mirror lock (an asynchronous single-holder
//   lock, so mirror runs follow in request order); its file work runs on the blocking pool of the
//   runtime it is awaited on. The lock file keeps every other supervisor, in this or another
//   process, away from the same files.
// - The free functions run to completion on the caller's thread and block on the file system.
//
// Warnings are diagnostics events at warning level: target "kiv_registry::supervisor" for the
// supervisor's, "kiv_registry::manifest" for the loader's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/sync.hpp"
#include "kiv/registry/agent_process.hpp"
#include "kiv/base/expected.hpp"
#include "kiv/registry/manifest.hpp"
#include "kiv/registry/supervisor_views.hpp"

namespace kiv::registry {

// The agents, by id. Guarded by `lock`.
struct SupervisorTable {
  kiv::base::AsyncRwLock lock;
  std::unordered_map<std::string, AgentSlot> slots;
};

// The waits of the supervising tasks and of a graceful stop. Tests lower them.
struct SupervisorTimings {
  // How long a graceful stop waits for the process before it kills it (at least 1 s counts).
  std::chrono::milliseconds grace_period{10'000};
  // How often a graceful stop probes whether the process is gone.
  std::chrono::milliseconds stop_probe_interval{200};
  // What one second of a back-off (`backoff_secs`, the restart delay, the foreign-instance wait)
  // lasts.
  std::chrono::milliseconds backoff_unit{1'000};
  // The size an agent's log file may reach before it is rotated (see `rotate_agent_log`). The logs
  // of a running agent are looked at as they grow (while they grow, one to eight milliseconds
  // apart by their pace; once quiet, at their next write, by an inotify watch on Linux) and every
  // `log_check_interval` besides; that interval is the only look where no watch can be set up. A
  // log outgrows the limit by what the agent writes between the write that passes it and the end
  // of the rotation.
  std::uint64_t log_limit_bytes = std::uint64_t{16} << 20;
  std::chrono::milliseconds log_check_interval{250};
};

class Supervisor {
 public:
  const std::filesystem::path& legacy_path() const noexcept;
  const std::filesystem::path& logs_dir() const noexcept;
  // The legacy list's parent joined with "agents" ("agents" when the path has no parent).
  std::filesystem::path agents_dir() const;
  // The legacy list path with ".lock" appended.
  std::filesystem::path lock_path() const;
  // How long a graceful stop waits before it kills, in seconds.
  std::uint64_t grace_period_secs() const noexcept;
  const SupervisorTimings& timings() const noexcept;

  SupervisorTable& table() const noexcept;
  kiv::base::AsyncMutex& mirror_lock() const noexcept;

  // Mirrors the table onto the files: under the mirror lock, copies the specs (read lock), writes
  // the legacy list sorted by id (its failure is returned), then each agent's manifest (a failure
  // is a warning), and reaps manifest directories of agents no longer in the table (see
  // `write_manifest_mirror`). Must be awaited on a worker of an async runtime.
  boost::asio::awaitable<std::optional<SupervisorError>> sync_manifest_mirror() const;

  struct Shared;

 private:
  explicit Supervisor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend base::Expected<Supervisor, SupervisorError> open_supervisor(const std::filesystem::path&,
                                                                const std::filesystem::path&,
                                                                SupervisorTimings);
  std::shared_ptr<Shared> shared_;
};

// Builds a supervisor: creates the state and logs directories, takes the lock file's lock without
// waiting (another holder: already_owned with the lock file's path), creates the agents
// directory, reads the legacy list, loads the manifests, projects each spawnable manifest onto a
// spec (a manifest's spec replaces a legacy spec of its id; a failed projection is a warning and
// adds nothing), writes a manifest for every spec whose id no loaded manifest has (a failure is
// a warning) and fills the table, every agent `stopped`. Starts no agent and writes no legacy
// list. On failure (io, json, already_owned) nothing stays locked.
base::Expected<Supervisor, SupervisorError> open_supervisor(const std::filesystem::path& legacy_path,
                                                      const std::filesystem::path& logs_dir,
                                                      SupervisorTimings timings = {});

// ~/.kiv/agents.json: HOME (also when empty), else USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> legacy_agents_json_path();

// `open_supervisor` on `legacy_agents_json_path()` and the "logs" directory beside it; no_home_dir
// without a home directory.
base::Expected<Supervisor, SupervisorError> open_default_supervisor();

// The agents directory of a legacy list path.
std::filesystem::path agents_dir_for(const std::filesystem::path& legacy_path);

// The specs of the legacy list in file order. A file whose metadata cannot be read (a missing
// one) is an empty list; a file that cannot be read is io, one that does not decode json.
base::Expected<std::vector<AgentProcessSpec>, SupervisorError> read_legacy_agents(const std::filesystem::path& path);

// Offline views of the legacy list, sorted by id: each spec as a stopped agent, or the command
// check of each spec (`reason`: the display text of the invalid_command error).
base::Expected<std::vector<ManagedAgent>, SupervisorError> supervisor_list(const std::filesystem::path& legacy_path);
base::Expected<std::vector<CommandCheck>, SupervisorError> supervisor_health(const std::filesystem::path& legacy_path);

// The blocking body of a mirror run over `specs` (sorted by id here): the legacy list, then the
// manifests, then the reap of `agents/`. Only a failure to write the legacy list is returned.
// A manifest whose stored file already holds the rendered text (a regular, owner-only file) is
// not rewritten. The reap removes each directory (never through a link: links are left alone)
// whose UTF-8 name is no id and which holds a regular `manifest.toml`, except a manifest that
// decodes and cannot be spawned (an installed data-only or health-only agent). Callers must
// not run two at once for one legacy path (the supervisor holds its mirror lock).
std::optional<SupervisorError> write_manifest_mirror(const std::filesystem::path& legacy_path,
                                                     std::vector<AgentProcessSpec> specs);

// ---- manifest files ---------------------------------------------------------------------------

// Every `<entry>/manifest.toml` of the agents directory (entries and files reached through links
// too), sorted by `agent.id` (stable). A missing directory is an empty list; failing to open or
// list it is io. Unreadable (I/O, not UTF-8) and malformed manifests are left out with a
// warning; a manifest whose publisher signature does not verify is kept after a warning. The
// directory's name is not compared with the id inside.
base::Expected<std::vector<AgentManifest>, SupervisorError> load_agent_manifests(const std::filesystem::path& agents_dir);

// Writes `agents_dir/<agent.id>/manifest.toml` (0600). invalid_id (nothing created) when the id
// breaks the agent id rule; io for the directory and the file; other "serialize manifest: {}"
// when the manifest cannot be rendered.
std::optional<SupervisorError> write_manifest_toml(const std::filesystem::path& agents_dir, const AgentManifest& manifest);

// Writes the legacy list {"agents": [...]} pretty-printed, specs in the given order (0600).
// io for a path without a parent ("manifest path has no parent"), the directory and the file;
// json when a `cwd` is not valid UTF-8 (nothing written).
std::optional<SupervisorError> write_agents_json(const std::filesystem::path& path,
                                                 const std::vector<AgentProcessSpec>& specs);

}  // namespace kiv::registry
