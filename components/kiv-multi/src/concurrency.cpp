// Per-agent workspaces: directories and detached git worktrees.
#include "kiv/multi/concurrency.hpp"

// g++ 12 at -O3 reports a false free-nonheap-object error on destroying a `ProvisionResult`
// (a unique_ptr or a string, kept in a variant) once it is inlined into a coroutine frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/fork.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/execution/emitter.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::multi {

// The one place where a Workspace is built. A Workspace owns its path: destroying it deletes the
// directory and releases the hold. So call make only once the path is held and this run has
// created what lies there.
struct WorkspaceMaker {
  static std::unique_ptr<Workspace> make(std::filesystem::path path, std::optional<std::filesystem::path> root,
                                         WorkspaceMode mode) {
    return std::unique_ptr<Workspace>(new Workspace(std::move(path), std::move(root), mode));
  }
};

namespace {

namespace fs = std::filesystem;

// Paths held by live workspaces (absolute, lexically normal).
struct HeldPaths {
  // Guards `paths`; hold and let_go take it because agents may be provisioned and dropped on
  // several threads.
  std::mutex mutex;
  std::set<std::string> paths;
};
// One per process: the workspaces a parent's runs hold are not a child of fork()'s.
HeldPaths& held() {
  static constinit base::PerProcess<HeldPaths> instance;
  return instance.get([] { return HeldPaths{}; });
}

// Claims the path, or returns false when a live workspace has it. The lookup and the insert are
// one step under the lock, so of two agents asking for the same path at once exactly one wins.
bool hold(const fs::path& path) {
  std::lock_guard lock(held().mutex);
  return held().paths.insert(path.string()).second;
}
// Erasing a path that is not held does nothing.
void let_go(const fs::path& path) {
  std::lock_guard lock(held().mutex);
  held().paths.erase(path.string());
}

// For texts only: bytes that are not UTF-8 are replaced, so the result may no longer name the same
// file. Calls that touch the disk use the path itself.
std::string text_of(const fs::path& path) { return kiv::base::utf8::lossy(path.native()); }

// A path as an error text shows it: a bounded excerpt.
std::string shown(const fs::path& path) { return kiv::base::utf8::excerpt(text_of(path)); }

std::string os_error(int error_number) { return std::system_category().message(error_number); }

std::string quoted_arg(std::string_view arg) { return kiv::base::utf8::debug_quoted(arg, {.c1_controls = false}); }

std::string arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_arg(args[i]);
  }
  return out + "]";
}

// Runs git -C root args...; the result, or the start failure's errno.
kiv::base::Expected<kiv::base::ProcessResult, int> git(const fs::path& root, const std::vector<std::string>& args) {
  const auto program = kiv::base::find_program("git");
  // A missing git is reported like a failed start, so callers have a single error path to handle.
  if (!program) return ENOENT;
  kiv::base::ProcessSpec spec;
  spec.program = program->string();
  // -C points git at the repository without changing the working directory, which all threads of
  // the process share.
  spec.args = {"-C", root.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // git gets no input, so it cannot wait on or consume the parent's stdin.
  spec.stdin_mode = kiv::base::Stdio::null;
  try {
    return kiv::base::run_process(spec);
  } catch (const kiv::base::ProcessError& e) {
    // An errno of 0 would read as success in the error text, so EIO takes its place.
    return e.error_number() != 0 ? e.error_number() : EIO;
  }
}

// Gives a path one spelling, so that equal workspaces compare equal as held strings: "/w/x/../a"
// becomes "/w/a". This is text work only: symlinks are not followed and the path need not exist.
fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return (ec ? path : out).lexically_normal();
}

// symlink_status looks at the link itself, so a dangling symlink counts as existing. A path that
// cannot be examined counts as absent.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether git lists `path` as a worktree of the repository at `root`.
bool listed_worktree(const fs::path& root, const fs::path& path) {
  auto result = git(root, {"worktree", "list", "--porcelain"});
  // When git fails the answer is no, which makes provision_worktree leave an existing path alone
  // instead of clearing it.
  if (!result || !result->success()) return false;
  std::error_code ec;
  // Both sides are resolved before comparing, since git may print a path with its symlinks
  // resolved. The weak form also accepts a worktree whose directory is already gone.
  const fs::path wanted = fs::weakly_canonical(path, ec);
  std::string_view rest = result->stdout_data;
  // Takes one line per turn. For "worktree /r/a\nHEAD 12ab\n" the first line yields "/r/a" and the
  // second is skipped. Without a final newline, the last line is all that remains and `rest`
  // becomes empty.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kPrefix = "worktree ";
    if (!line.starts_with(kPrefix)) continue;
    const fs::path listed(std::string(line.substr(kPrefix.size())));
    std::error_code listed_ec;
    if (fs::weakly_canonical(listed, listed_ec) == wanted) return true;
  }
  return false;
}

ProvisionResult provision_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // create_directory returns false without an error when the directory is already there. That case
  // is turned into file_exists, because adopting the directory would let ~Workspace delete
  // contents this run did not create.
  if (!ec && !fs::create_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return fmt::format("create workspace dir {}: {}", shown(path), os_error(ec.value()));
  return WorkspaceMaker::make(path, std::nullopt, WorkspaceMode::directory);
}

// The repository is probed before anything is created, so a refusal there leaves the disk
// unchanged. Without repo_path the probe runs in base_dir, which must then already exist for git
// -C to enter it.
ProvisionResult provision_worktree(const WorkspaceConfig& config, const fs::path& base, const fs::path& path) {
  const fs::path probe = config.repo_path ? *config.repo_path : config.base_dir;
  const std::string not_a_repo =
      fmt::format("git_worktree workspace requires {} to be inside a git repo", shown(probe));
  auto probed = git(probe, {"rev-parse", "--show-toplevel"});
  if (!probed || !probed->success() || !kiv::base::utf8::is_valid(probed->stdout_data)) return not_a_repo;
  const std::string_view top = kiv::base::utf8::trim_white_space(probed->stdout_data);
  if (top.empty()) return not_a_repo;
  const fs::path root{std::string(top)};

  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fmt::format("create workspace base {}: {}", shown(config.base_dir), os_error(ec.value()));

  // A leftover of an earlier run is cleared only when it is this repository's worktree.
  if (listed_worktree(root, path)) {
    (void)run_git(root, {"worktree", "remove", "--force", path.string()});
  } else if (exists_here(path)) {
    return fmt::format("workspace {} already exists and is not a git worktree of {}", shown(path), shown(root));
  }
  (void)run_git(root, {"worktree", "prune"});
  // Only a former worktree that git did not fully remove can still be here, as any other existing
  // path returned above. Errors are ignored: if the path stays in the way, the add below reports
  // it.
  if (exists_here(path)) fs::remove_all(path, ec);
  // With --detach no branch is checked out. Git normally allows a branch in only one worktree, so
  // this lets many agents start from the same HEAD.
  if (auto error = run_git(root, {"worktree", "add", "--detach", path.string(), "HEAD"})) return *error;
  return WorkspaceMaker::make(path, root, WorkspaceMode::git_worktree);
}

}  // namespace

Workspace::Workspace(fs::path path, std::optional<fs::path> repo_root, WorkspaceMode mode)
    : path_(std::move(path)), repo_root_(std::move(repo_root)), mode_(mode) {}

// The disk is cleaned before the hold is released. In the other order a new workspace could take
// the same path and have its fresh directory deleted here. Failures are dropped, as a destructor
// has no one to report them to.
Workspace::~Workspace() {
  std::error_code ec;
  if (mode_ == WorkspaceMode::directory) {
    fs::remove_all(path_, ec);
  } else if (repo_root_) {
    (void)run_git(*repo_root_, {"worktree", "remove", "--force", path_.string()});
    // Clears what is left when git could not remove the worktree; otherwise it finds nothing to
    // do.
    fs::remove_all(path_, ec);
  }
  let_go(path_);
}

// Different names can end up as the same directory name, for instance those that come out empty
// and become "agent". The hold in provision_workspace then refuses the second one while the first
// lives.
std::string workspace_dir_name(std::string_view agent) {
  std::string out = kiv::base::utf8::path_safe_name(agent, '-');
  return out.empty() ? std::string("agent") : out;
}

// No value means success. The text tells a git that never started (the system's message) from one
// that ran and failed (an excerpt of its stderr).
std::optional<std::string> run_git(const fs::path& root, const std::vector<std::string>& args) {
  auto result = git(root, args);
  if (!result) return fmt::format("git {}: {}", arg_list(args), os_error(result.error()));
  const kiv::base::ProcessResult& done = *result;
  if (done.success()) return std::nullopt;
  const std::string err = kiv::base::utf8::lossy(done.stderr_data);
  return fmt::format("git {} failed: {}",
                     arg_list(args), kiv::base::utf8::excerpt(kiv::base::utf8::trim_white_space(err)));
}

ProvisionResult provision_workspace(const WorkspaceConfig& config, std::string_view agent) {
  const fs::path base = absolute_normal(config.base_dir);
  const fs::path path = base / workspace_dir_name(agent);
  // The hold comes before any disk work, because provision_worktree force-removes a leftover
  // worktree at this path, which could otherwise be one a live agent is using.
  if (!hold(path)) {
    return fmt::format("workspace {} is already taken by another agent", shown(path));
  }
  ProvisionResult result = config.mode == WorkspaceMode::directory ? provision_directory(path)
                                                                   : provision_worktree(config, base, path);
  // On failure there is no Workspace whose destructor would release the path, so it is released
  // here and a retry can take it.
  if (!result) let_go(path);
  return result;
}

// Provisioning waits on git and the disk, so it runs as a blocking job rather than on the awaiting
// thread. The parameters are taken by value and moved into the job, so the caller's originals need
// not outlive the call.
boost::asio::awaitable<ProvisionResult> provision_workspace_on_pool(WorkspaceConfig config, std::string agent) {
  auto* runtime = kiv::base::AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("provisioning on the pool needs an async runtime");
  auto job = [config = std::move(config), agent = std::move(agent)] { return provision_workspace(config, agent); };
  co_return co_await runtime->run_blocking(std::move(job));
}

// Only the path's text is stored, replacing any earlier "workspace" entry. The caller must keep
// the Workspace alive while the agent runs, since its destructor deletes the directory.
AgentSpec attach_workspace(const Workspace& workspace, AgentSpec spec) {
  spec.metadata["workspace"] = kiv::json::Value(text_of(workspace.path()));
  return spec;
}

}  // namespace kiv::multi

namespace kiv::multi {

namespace verify = kiv::verify;

// Reduces the gate's remediations to one abort flag and the set of held ops. The loop reads
// view.gate because the parameter has been moved from. An abort does not end the loop, so ops
// needing approval are still collected for the record.
CommitGateView build_commit_gate_view(verify::ConcurrencyReport report, verify::ConcurrencyGate gate) {
  CommitGateView view{std::move(report), std::move(gate), {}, false};
  for (const verify::GatedRemediation& item : view.gate.remediations) {
    if (item.disposition == verify::RemediationDisposition::abort) {
      view.abort = true;
    } else if (item.disposition == verify::RemediationDisposition::require_approval) {
      std::visit(
          [&](const auto& remedy) {
            using T = std::decay_t<decltype(remedy)>;
            if constexpr (std::is_same_v<T, verify::remediation::EnforceCausalOrder>) {
              view.held.insert(remedy.dependent);
            } else if constexpr (std::is_same_v<T, verify::remediation::SerializeWriters>) {
              // Only the first writer is held: for ops {"w1", "w2"} it is "w1", and "w2" may
              // commit.
              if (!remedy.ops.empty()) view.held.insert(remedy.ops.front());
            } else {
              // Every other remedy must have an `op` member; a new kind without one fails to
              // compile here.
              view.held.insert(remedy.op);
            }
          },
          item.remediation);
    }
  }
  return view;
}

std::string summarize_anomalies(const CommitGateView& view) {
  if (view.report.anomalies.empty()) return "no anomalies";
  std::string out;
  for (const verify::AnomalyFinding& finding : view.report.anomalies) {
    if (!out.empty()) out += "; ";
    out += finding.explanation;
  }
  return out;
}

// No value lets the op commit. An abort refuses every op of the batch, while a hold refuses just
// the named one, so abort is tested first.
std::optional<std::string> check_commit(const CommitGateView& view, std::string_view op) {
  if (view.abort) {
    return fmt::format("concurrency gate aborted the batch at consistency level L{}: {}",
                       static_cast<int>(view.report.level), summarize_anomalies(view));
  }
  if (view.held.contains(std::string(op))) {
    return fmt::format("concurrency gate rejected this commit (lost-update/stale generation) \u2014 {}",
                       summarize_anomalies(view));
  }
  return std::nullopt;
}

// Abort outranks held ops: a view with both gives "reject". The results are string literals, so
// the view stays valid.
std::string_view barrier_decision(const CommitGateView& view) {
  if (view.abort) return "reject";
  if (!view.held.empty()) return "needs_approval";
  return "allow";
}

kiv::json::Value anomalies_to_json(const std::vector<verify::AnomalyFinding>& anomalies) {
  return kiv::json::to_value(anomalies);
}

kiv::json::Value remediations_to_json(const std::vector<verify::GatedRemediation>& remediations) {
  return kiv::json::to_value(remediations);
}

kiv::json::Value level_to_json(verify::ConsistencyLevel level) { return kiv::json::to_value(level); }

// Five members are present in every record; the others appear only when they have content. A batch
// without findings thus gives gate, phase, decision, level and abort, with decision "allow".
kiv::json::Value commit_barrier_record(const CommitGateView& view) {
  kiv::json::Value data = kiv::json::Value::object();
  data["gate"] = kiv::json::Value("concurrency");
  data["phase"] = kiv::json::Value("commit_barrier");
  data["decision"] = kiv::json::Value(std::string(barrier_decision(view)));
  data["level"] = level_to_json(view.report.level);
  data["abort"] = kiv::json::Value(view.abort);
  if (!view.report.anomalies.empty()) {
    data["reason"] = kiv::json::Value(summarize_anomalies(view));
    data["anomalies"] = anomalies_to_json(view.report.anomalies);
  }
  if (!view.held.empty()) {
    kiv::json::Value blocked = kiv::json::Value::array();
    for (const std::string& op : view.held) blocked.as_array().emplace_back(op);
    data["blocked"] = std::move(blocked);
  }
  if (!view.gate.remediations.empty()) data["remediations"] = remediations_to_json(view.gate.remediations);
  return data;
}

// Judges the batch and logs the verdict, but stops no commit itself: the caller passes each op to
// check_commit with the returned view. `infra` and `ops` are references held by a coroutine, so
// they must live until it has been awaited.
boost::asio::awaitable<CommitGateView> run_commit_barrier(const SharedInfra& infra,
                                                          const std::vector<verify::AgentOp>& ops,
                                                          verify::ConcurrencyGatePolicy policy) {
  verify::ConcurrencyReport report = verify::detect_concurrency_anomalies(ops);
  // The gate is computed from the report before the next line moves the report away.
  verify::ConcurrencyGate gate = verify::concurrency_gate(report, policy);
  CommitGateView view = build_commit_gate_view(std::move(report), std::move(gate));
  kiv::json::Value record = commit_barrier_record(view);
  const kiv::engine::EventEmitter events(infra.event_log);
  const kiv::json::Value& payload = record;
  // Emitted for an "allow" as well, and before the view is returned, so the decision is logged
  // before the caller can act on it.
  co_await events.emit(kiv::eventlog::EventKind::admission_gate_decision, payload);
  co_return view;
}

}  // namespace kiv::multi
