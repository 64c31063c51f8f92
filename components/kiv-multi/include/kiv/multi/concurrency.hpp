// Per-agent workspaces of a parallel swarm: a directory of its own for every agent, either a
// plain directory under a base directory or a detached git worktree of the repository holding it.
//
// - `workspace_dir_name`: the agent name with every character other than an ASCII letter, digit,
//   "-" or "_" replaced by "-" ("agent" for an empty name), so no name leads out of the base.
// - `provision_workspace` makes the workspace and owns nothing it did not make:
//   - a path held by a live workspace (two agent names mapping to one directory) is refused;
//   - directory mode creates the agent's directory only when nothing is there (a directory that
//     exists, maybe the user's, is refused with "create workspace dir {}: File exists");
//   - git mode asks git for the repository root (`git -C <probe> rev-parse --show-toplevel`),
//     creates the base, clears a leftover at the path only when git lists it as a worktree of that
//     repository (anything else there is refused), prunes stale registrations and adds a worktree
//     detached at HEAD.
// - A `Workspace` releases what it made when destroyed: the worktree's registration and the
//   directory. Release never fails (errors are ignored).
// - `run_git` runs `git -C <root> args...` (git by the program rule: KIV_GIT_BIN, else PATH) with
//   stdin closed, and reports "git {args}: {os error}" or "git {args} failed: {stderr}".
//
//
// The commit barrier of a swarm whose agents wrote apart (`run_commit_barrier`): the agents' ops
// go through kiv-verify's anomaly detection and gate under the run's policy; the view says which
// commits are held (the first subject of each remediation that needs approval) and whether the
// whole batch is aborted; one "admission_gate_decision" event records the decision ("allow",
// "needs_approval" or "reject") on the run's event log.
//
// Provisioning and release block while git runs: run them on the blocking pool
// (`provision_workspace_on_pool`). Thread-safe: the set of held paths is locked.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/json/value.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/verify/concurrency.hpp"

namespace kiv::multi {

enum class WorkspaceMode { directory, git_worktree };

struct WorkspaceConfig {
  std::filesystem::path base_dir;
  std::optional<std::filesystem::path> repo_path;
  WorkspaceMode mode = WorkspaceMode::directory;
};

class Workspace {
 public:
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace();  // release_workspace

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::optional<std::filesystem::path>& repo_root() const noexcept { return repo_root_; }
  WorkspaceMode mode() const noexcept { return mode_; }

 private:
  friend struct WorkspaceMaker;  // only provisioning makes one (it holds the path)
  Workspace(std::filesystem::path path, std::optional<std::filesystem::path> repo_root, WorkspaceMode mode);

  std::filesystem::path path_;
  std::optional<std::filesystem::path> repo_root_;
  WorkspaceMode mode_;
};

std::string workspace_dir_name(std::string_view agent);

// A workspace, or the error text.
using ProvisionResult = kiv::base::Expected<std::unique_ptr<Workspace>, std::string>;
ProvisionResult provision_workspace(const WorkspaceConfig& config, std::string_view agent);
boost::asio::awaitable<ProvisionResult> provision_workspace_on_pool(WorkspaceConfig config, std::string agent);

// Nothing on success, else the error text.
std::optional<std::string> run_git(const std::filesystem::path& root, const std::vector<std::string>& args);

// The spec with metadata "workspace" set to the workspace path.
AgentSpec attach_workspace(const Workspace& workspace, AgentSpec spec);

// ---- commit barrier ----------------------------------------------------------------------------

struct CommitGateView {
  kiv::verify::ConcurrencyReport report;
  kiv::verify::ConcurrencyGate gate;
  std::set<std::string> held;  // byte order
  bool abort = false;
};

CommitGateView build_commit_gate_view(kiv::verify::ConcurrencyReport report, kiv::verify::ConcurrencyGate gate);
// The explanations joined with "; ", or "no anomalies".
std::string summarize_anomalies(const CommitGateView& view);
// Why the op's commit may not proceed, or nothing.
std::optional<std::string> check_commit(const CommitGateView& view, std::string_view op);
// "reject", "needs_approval" or "allow".
std::string_view barrier_decision(const CommitGateView& view);

kiv::json::Value anomalies_to_json(const std::vector<kiv::verify::AnomalyFinding>& anomalies);
kiv::json::Value remediations_to_json(const std::vector<kiv::verify::GatedRemediation>& remediations);
kiv::json::Value level_to_json(kiv::verify::ConsistencyLevel level);
// The data of the barrier's "admission_gate_decision" event.
kiv::json::Value commit_barrier_record(const CommitGateView& view);

// Detects, gates under `policy`, appends the record to the run's event log; gives the view.
boost::asio::awaitable<CommitGateView> run_commit_barrier(const SharedInfra& infra,
                                                          const std::vector<kiv::verify::AgentOp>& ops,
                                                          kiv::verify::ConcurrencyGatePolicy policy);

}  // namespace kiv::multi
