// The folders and lock files every store makes under ~/.kiv, under umask 000 (where nothing but
// the modes the stores ask for protects them): each store, run once in a fresh home, leaves only
// owner-only folders (0700) and owner-only lock files (0600) there, its own among them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kiv/auth/lock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/secrets.hpp"
#include "kiv/inference/key_pool/key_pool.hpp"
#include "kiv/inference/outcome/outcome_tracker.hpp"
#include "kiv/inference/runner/vllm_runtime.hpp"
#include "kiv/registry/agent_registry.hpp"
#include "kiv/registry/supervisor.hpp"
#include "kiv/registry/supervisor_agents.hpp"
#include "kiv/scheduler/store.hpp"
#include "kiv/scheduler/task.hpp"
#include "kiv/testing/keychain_stand_in.hpp"
#include "kiv/testing/private_programs.hpp"
#include "kiv/voice/enrollment_store.hpp"
#include "kiv/workflow/dedup.hpp"
#include "runtime_waiter.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::ffi_common {
namespace store_modes_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat reports a symbolic link itself, not its target. The mask 07777 keeps the set-id and sticky
// bits, so a stray one fails the comparison. If the call fails, st is still all zero and the mode
// 0 fails the caller's check as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Takes one agent through its whole life, so that each folder the supervisor makes for it exists
// before the modes are read. The parameter is unused, but Case::run needs this signature. A failed
// ASSERT leaves only this function.
void run_supervisor(const fs::path&) {
  base::AsyncRuntime runtime(base::AsyncRuntimeOptions{.worker_threads = 2});
  auto opened = registry::open_default_supervisor();
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const registry::Supervisor supervisor = std::move(opened).value();
  registry::AgentProcessSpec spec;
  spec.id = "echo";
  spec.name = "echo";
  spec.command =
      testing::private_program(kiv::testing::stand_ins_dir() + "/agent").string();  // outside the scratch dirs
  spec.args = {"exit", "0"};
  // The program exits at once with code 0. Without restarts the agent stays stopped, which is the
  // state waited for below.
  spec.restart = registry::RestartPolicy::never;
  ASSERT_TRUE(runtime.block_on(registry::supervisor_upsert_agent(supervisor, spec)).ok());
  ASSERT_TRUE(runtime.block_on(registry::supervisor_start_agent(supervisor, "echo")).ok());
  // Without this wait the agent could still be running, and files could still appear, while the
  // test walks the tree.
  auto stopped = runtime.block_on(
      registry::supervisor_wait_for_agent(supervisor, "echo", {registry::AgentRunState::stopped}, 20s, 10ms));
  ASSERT_TRUE(stopped.ok()) << stopped.error().display();
}

void run_dedup(const fs::path&) {
  base::AsyncRuntime runtime(base::AsyncRuntimeOptions{.worker_threads = 1});
  // The name "inbox" gives the file inbox.json, and its lock is inbox.json.lock, as the case table
  // expects.
  const fs::path store = workflow::seen_set_path(workflow::default_dedup_dir(), "inbox");
  auto fresh = runtime.block_on(workflow::filter_unseen(store, {json::Value("a")}, {}, json::Timestamp{}, std::nullopt,
                                                        workflow::FilterOptions{}));
  // Nothing has been seen in a fresh home, so the one item comes through.
  EXPECT_EQ(fresh.size(), 1u);
}

void run_inference_files(const fs::path& home) {
  // The files of the inference service's data directory (~/.kiv unless configured).
  inference::write_key_pool_stats(home / ".kiv/key_pool_stats.json", inference::KeyPool());
  // These writers get their path from the caller and do not look up HOME, which is why this
  // function uses its parameter.
  inference::write_outcome_profiles(home / ".kiv/outcome_profiles.json", "{}");
  inference::InferenceTrace trace;
  trace.trace_id = "t-1-1";
  inference::append_outcome_ledger(home / ".kiv/outcome_ledger.jsonl", {trace});
}

TEST(StoreModes, EveryStoreMakesOwnerOnlyFoldersAndLockFilesUnderAnOpenUmask) {
  // One row for each store. The folders and locks are listed by name so that a store which makes
  // nothing fails, instead of passing because the walk found nothing to check.
  struct Case {
    const char* store;
    std::function<void(const fs::path& home)> run;
    std::vector<std::string> folders;  // under the home: what the store makes
    std::vector<std::string> locks;
  };
  // An empty lock list means only that no lock is expected by name; the walk still checks those it
  // finds. When a store starts to make a new folder or lock, add it to its row.
  const std::vector<Case> cases = {
      {"agent registry",
       [](const fs::path&) {
         auto opened = registry::AgentRegistry::open_default();
         ASSERT_TRUE(opened.ok()) << opened.error().display();
         // A false result is the successful one here.
         EXPECT_FALSE(opened.value().register_entry(registry::AgentEntry{.name = "a", .dashboard_url = "http://x"}));
       },
       {".kiv", ".kiv/registry"},
       {}},
      {"agent supervisor", run_supervisor, {".kiv", ".kiv/agents", ".kiv/agents/echo", ".kiv/logs", ".kiv/run"},
       {".kiv/agents.json.lock"}},
      {"voiceprints",
       [](const fs::path&) {
         EXPECT_TRUE(voice::save_enrollment(voice::Enrollment{"alice", {{0.5f}, "fbank-stats-v1"}}));
       },
       {".kiv", ".kiv/voiceprints"},
       {}},
      {"workflow dedup", run_dedup, {".kiv", ".kiv/workflow-dedup"}, {".kiv/workflow-dedup/inbox.json.lock"}},
      {"scheduled tasks",
       [](const fs::path&) {
         scheduler::save_task(scheduler::new_task_store(scheduler::default_tasks_dir()),
                              scheduler::new_task("t", "p"));
       },
       {".kiv", ".kiv/tasks"},
       {}},
      {"account lock", [](const fs::path&) { EXPECT_TRUE(auth::acquire_auth_state_lock()); }, {".kiv"},
       {".kiv/zembrix-auth-state.lock"}},
      {"secret index",
       [](const fs::path&) {
         test_support::RuntimeWaiter<> waiter;
         EXPECT_TRUE(secret_put_json(waiter, std::nullopt, "A", "v").ok());
       },
       {".kiv"},
       {".kiv/secret_index.lock"}},
      {"inference statistics", run_inference_files, {".kiv"}, {}},
      {"local model server logs",
       [](const fs::path&) { (void)inference::spawn_vllm_mlx_server("/bin/true", "m", 1); },
       {".kiv", ".kiv/logs"},
       {}},
  };

  // The umask belongs to the whole process. With 0 nothing is masked, so a folder made with 0777
  // stays 0777 and fails the check. The ASSERTs sit in functions called from the loop and return
  // only from those, so the old value is still restored after a failed case.
  const mode_t old_umask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    // Made anew in each round: in a shared home, folders left by an earlier store would hide the
    // modes the next one asks for.
    testing::KeychainStandIn stand_in;  // a fresh HOME (with the keychain tool's stand-in)
    const fs::path home = stand_in.home();
    c.run(home);
    // A missing folder fails here too, because lstat fails on it.
    for (const std::string& folder : c.folders) EXPECT_EQ(mode_of(home / folder), 0700u) << folder;
    for (const std::string& lock : c.locks) EXPECT_EQ(mode_of(home / lock), 0600u) << lock;
    std::error_code ec;
    // Finds what the row doesn't list. The error_code forms keep a failed read from throwing past
    // the umask restore; they end the loop instead.
    for (auto it = fs::recursive_directory_iterator(home / ".kiv", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& path = it->path();
      if (it->is_directory()) {
        EXPECT_EQ(mode_of(path), 0700u) << path;
      } else if (path.extension() == ".lock") {
        // The extension is only the last part, so "inbox.json.lock" matches. The modes of other
        // files are not checked.
        EXPECT_EQ(mode_of(path), 0600u) << path;
      }
    }
    // Without this check, a walk that broke off early would pass as a complete one.
    EXPECT_FALSE(ec) << ec.message();
  }
  ::umask(old_umask);
}

}  // namespace store_modes_test
}  // namespace kiv::ffi_common
