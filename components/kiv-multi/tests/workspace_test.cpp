/*
 * Exercises the life of an agent's workspace against the real file system and a real git:
 * provisioning, refusal, attachment to a spec and removal. A provisioned Workspace owns its
 * directory, so the tests end its life with reset() and then look at what is left on disk and in
 * git's worktree list. The helpers made() and refused() unpack the two outcomes of provisioning,
 * while git(), make_repo() and listed() prepare and inspect a repository apart from the code under
 * test. Each test works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kiv/base/process.hpp"
#include "kiv/multi/concurrency.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::multi {
namespace workspace_test {

namespace fs = std::filesystem;
using kiv::testing::TempDir;

// Yields null after recording the failure, so callers that go on to use the workspace must ASSERT
// on it first.
std::unique_ptr<Workspace> made(ProvisionResult result) {
  if (!result) ADD_FAILURE() << result.error();
  return result ? std::move(result).value() : nullptr;
}

// An unexpected success gives the empty string, so the caller's comparison with a message fails as
// well.
std::string refused(ProvisionResult result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : std::move(result).error();
}

// git in `dir`, failing the test when it fails.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  kiv::base::ProcessSpec spec;
  spec.program = "git";
  // The identity is passed with each command because a commit needs one and the machine may have
  // none configured.
  spec.args = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // With no input to read, a git command that prompts on standard input cannot hang the test.
  spec.stdin_mode = kiv::base::Stdio::null;
  const auto result = kiv::base::run_process(spec);
  EXPECT_TRUE(result.success()) << result.stderr_data;
  return result.stdout_data;
}

// A repository with one commit.
fs::path make_repo(const TempDir& tmp) {
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  tmp.write("repo/README", "hello\n");
  git(repo, {"add", "README"});
  // The commit is needed: a detached worktree is checked out from HEAD, which names nothing in a
  // repository without commits.
  git(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

// Git lists resolved paths, so the path is resolved before the search, for instance where the
// temporary directory lies behind a symlink. The weak form also accepts a path that no longer
// exists, which the checks after a release rely on.
bool listed(const fs::path& repo, const fs::path& path) {
  return git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + fs::weakly_canonical(path).string()) !=
         std::string::npos;
}

TEST(WorkspaceNames, NoNameLeadsOutOfTheBase) {
  // Replacement is one dash for one character: "../x" loses two dots and a slash and becomes
  // "---x", while the two bytes of "é" give a single dash. The empty name falls back to "agent",
  // since it would otherwise denote the base itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "agent"}, {"planner 2", "planner-2"}, {"../x", "---x"}, {"a b/c", "a-b-c"}, {"é", "-"}, {"ok_-Z9", "ok_-Z9"},
  };
  for (const auto& [name, dir] : cases) EXPECT_EQ(workspace_dir_name(name), dir) << name;
}

TEST(RunGit, ReportsStartAndExitFailuresWithTheArgumentList) {
  const TempDir tmp;
  const std::string failed = run_git(tmp.path(), {"rev-parse", "--show-toplevel"}).value_or("");
  // rfind with position 0 tests for a prefix, leaving the rest of git's wording, which varies, out
  // of the comparison.
  EXPECT_EQ(failed.rfind(R"(git ["rev-parse", "--show-toplevel"] failed: fatal: not a git repository)", 0), 0u) << failed;
  EXPECT_NE(failed.back(), '\n');
  // Arguments are shown quoted and escaped, so the newline in the second one appears as the two
  // characters \n and the message's argument list stays on one line.
  const std::string quoting = run_git(tmp.path(), {"no\"such\\", "x\ny"}).value_or("");
  EXPECT_EQ(quoting.rfind(R"(git ["no\"such\\", "x\ny"] failed: )", 0), 0u) << quoting;

  // A program that cannot be started is reported without the word "failed", unlike one that ran
  // and exited with an error.
  const kiv::testing::ScopedEnv env("KIV_GIT_BIN", (tmp / "missing-git").string());
  EXPECT_EQ(run_git(tmp.path(), {"status"}), R"(git ["status"]: No such file or directory)");
}

TEST(DirectoryWorkspaces, MadeAbsentReleasedOnlyWhenMadeAndNeverShared) {
  const TempDir tmp;
  const WorkspaceConfig config{tmp / "work", std::nullopt, WorkspaceMode::directory};
  auto workspace = made(provision_workspace(config, "a b"));
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->path(), tmp / "work" / "a-b");
  EXPECT_TRUE(fs::is_directory(workspace->path()));
  AgentSpec spec = agent_spec("a b", "p");
  spec.metadata["keep"] = kiv::json::Value(1);
  // Attaching works on a copy: the returned spec gains "workspace" beside the existing metadata
  // and the one passed in stays as it was.
  const AgentSpec attached = attach_workspace(*workspace, spec);
  EXPECT_EQ(attached.metadata.at("workspace"), kiv::json::Value((tmp / "work" / "a-b").string()));
  EXPECT_EQ(attached.metadata.at("keep"), kiv::json::Value(1));
  EXPECT_FALSE(spec.metadata.contains("workspace"));

  // A second name for the same directory is refused while the first holds it.
  EXPECT_EQ(refused(provision_workspace(config, "a-b")),
            "workspace " + (tmp / "work" / "a-b").string() + " is already taken by another agent");
  // The refused attempt must leave the holder's directory in place.
  EXPECT_TRUE(fs::is_directory(workspace->path()));
  workspace.reset();
  EXPECT_FALSE(fs::exists(tmp / "work" / "a-b"));
  // The name is free again after the release. This workspace is a temporary, so it is released at
  // the end of the statement.
  EXPECT_TRUE(made(provision_workspace(config, "a-b")));

  // A directory that is already there (the user's) is neither reused nor removed.
  tmp.write("work/mine/notes.txt", "keep me");
  EXPECT_EQ(refused(provision_workspace(config, "mine")),
            "create workspace dir " + (tmp / "work" / "mine").string() + ": File exists");
  EXPECT_EQ(tmp.read("work/mine/notes.txt"), "keep me");
}

TEST(GitWorkspaces, DetachedWorktreesComeAndGoAndOnlyTheirLeftoversAreCleared) {
  const TempDir tmp;
  const fs::path repo = make_repo(tmp);
  // The base is where git is asked for the repository, so it must exist.
  fs::create_directories(repo / "agents");
  const WorkspaceConfig config{repo / "agents", std::nullopt, WorkspaceMode::git_worktree};
  // Goes through the pool variant once; the later provisioning calls in this test use the blocking
  // one.
  auto workspace = made(kiv::testing::run(provision_workspace_on_pool(config, "coder")));
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->repo_root(), fs::weakly_canonical(repo));
  EXPECT_TRUE(fs::exists(workspace->path() / "README"));
  EXPECT_TRUE(listed(repo, workspace->path()));
  // Copied before the reset, which leaves the pointer null.
  const fs::path path = workspace->path();
  workspace.reset();
  EXPECT_FALSE(fs::exists(path));
  // Deleting the directory is not enough: git must also have dropped its record of the worktree.
  EXPECT_FALSE(listed(repo, path));

  // A worktree left by an earlier run at the path is cleared and made afresh.
  git(repo, {"worktree", "add", "--detach", path.string(), "HEAD"});
  // This file marks the leftover, so its absence later proves that the worktree was recreated and
  // not reused.
  tmp.write("repo/agents/coder/stale.txt", "old");
  workspace = made(provision_workspace(config, "coder"));
  ASSERT_TRUE(workspace);
  EXPECT_FALSE(fs::exists(path / "stale.txt"));
  // Releases the path, so that the file written next lands in a plain directory git knows nothing
  // about.
  workspace.reset();

  // Anything else at the path is not git's to clear: it survives and the agent is refused.
  tmp.write("repo/agents/coder/mine.txt", "keep me");
  EXPECT_EQ(refused(provision_workspace(config, "coder")),
            "workspace " + path.string() + " already exists and is not a git worktree of " +
                fs::weakly_canonical(repo).string());
  EXPECT_EQ(tmp.read("repo/agents/coder/mine.txt"), "keep me");
}

TEST(GitWorkspaces, TheRepositoryIsFoundFromItsPathOrTheBase) {
  const TempDir tmp;
  const fs::path repo = make_repo(tmp);
  // The base outside the repository, the repository named: the worktree belongs to it.
  auto workspace = made(provision_workspace({tmp / "outside", repo, WorkspaceMode::git_worktree}, "x"));
  ASSERT_TRUE(workspace);
  EXPECT_TRUE(listed(repo, tmp / "outside" / "x"));
  workspace.reset();

  // Without a named repository the search starts at the base, which lies outside any repository
  // here.
  EXPECT_EQ(refused(provision_workspace({tmp / "outside", std::nullopt, WorkspaceMode::git_worktree}, "x")),
            "git_worktree workspace requires " + (tmp / "outside").string() + " to be inside a git repo");
  const kiv::testing::ScopedEnv env("KIV_GIT_BIN", (tmp / "missing-git").string());
  // A git that cannot be started gives the same message as a path outside a repository, this time
  // naming the configured repository.
  EXPECT_EQ(refused(provision_workspace({tmp / "outside", repo, WorkspaceMode::git_worktree}, "x")),
            "git_worktree workspace requires " + repo.string() + " to be inside a git repo");
}

}  // namespace
}  // namespace kiv::multi
