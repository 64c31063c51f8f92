/*
 * Exercises the registry supervisor on real temporary directories: opening it, merging the legacy
 * agents.json list with per-agent manifests, and mirroring the in-memory table back to disk. Tests
 * seed files, open a Supervisor, change its slots under the write lock, run the mirror, then
 * compare file contents, inodes, modes and captured events. An open supervisor holds a lock file
 * beside the list, so a test must let every copy go before opening another on the same path. A
 * forked child plays the competing owner in another process.
 */
#include "kiv/registry/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "kiv/base/diag_capture.hpp"
#include "kiv/registry/projection.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::registry {
namespace supervisor_test {

namespace fs = std::filesystem;
namespace diag = kiv::base::diag;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// Captured events are selected by this target, so an empty warnings() says nothing about events
// logged under other targets.
constexpr std::string_view kTarget = "kiv_registry::supervisor";

// Two specs with the same id and command compare equal, since the name is derived from the id: "b"
// always gives "Agent b". Tests vary the command to tell two versions of one agent apart.
AgentProcessSpec spec(std::string id, std::string command = "/bin/true") {
  return AgentProcessSpec{.id = id, .name = "Agent " + id, .command = std::move(command)};
}

// Serves both as seed and as expected bytes. When checking what the mirror wrote, callers pass the
// specs in id order, because that is the order the table yields.
std::string legacy_list(const std::vector<AgentProcessSpec>& specs) { return write_agent_list(Manifest{.agents = specs}); }

// The transport argument is pasted in as raw TOML lines, so a test can combine keys that a writer
// working from a spec might never emit. The leading comment line helps byte comparisons notice a
// manifest that was regenerated instead of left alone.
std::string manifest_text(std::string_view id, std::string_view transport) {
  return "# installed by hand\n[agent]\nid = \"" + std::string(id) + "\"\nname = \"M\"\n[transport]\n" +
         std::string(transport);
}

// The table's specs by id.
std::map<std::string, AgentProcessSpec> table_of(const Supervisor& supervisor) {
  // Does not wait for the lock: the callers have no mirror in flight, so failing to get it is
  // itself a test failure. The guard lives to the end of the function and covers the loop below.
  auto guard = supervisor.table().lock.try_read();
  EXPECT_TRUE(guard.has_value());
  std::map<std::string, AgentProcessSpec> out;
  for (const auto& [id, slot] : supervisor.table().slots) {
    // Loading must not start anything, so each slot is expected to be stopped whichever file its
    // spec came from.
    EXPECT_EQ(slot.status, AgentRunState::stopped);
    out.emplace(id, slot.spec);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified; sorting lets callers compare against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Used to tell whether a file was replaced: an unchanged inode means the same file is still there,
// a different one means a new file took its place. An in-place overwrite would keep the inode.
// lstat looks at the path itself and does not follow a final symlink.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Gives each test its own directory tree and event collector. Only the list and log paths are
// passed to open(); the agents directory is expected to be derived as a sibling of the list.
class SupervisorTest : public ::testing::Test {
 protected:
  fs::path legacy() const { return tmp_ / "state/agents.json"; }
  fs::path logs() const { return tmp_ / "state/logs"; }
  fs::path agents() const { return tmp_ / "state/agents"; }

  base::Expected<Supervisor, SupervisorError> open() { return open_supervisor(legacy(), logs()); }
  // Throws instead of asserting because gtest's fatal assertions need a function that returns
  // void. The exception fails the test with the supervisor's own message.
  Supervisor open_ok() {
    auto result = open();
    if (!result.ok()) throw std::runtime_error(result.error().display());
    return std::move(result).value();
  }
  std::vector<diag::CapturedEvent> warnings() const { return capture_->events_of(kTarget); }

  // Runs the asynchronous mirror to completion. An empty result means success; a warning about a
  // single agent does not appear here.
  std::optional<SupervisorError> mirror(const Supervisor& supervisor) {
    return kiv::testing::run(supervisor.sync_manifest_mirror());
  }
  // Table changes wait for the write lock, as a mirror run may be reading the table.
  void put(const Supervisor& supervisor, const AgentProcessSpec& s) {
    auto guard = kiv::testing::run(supervisor.table().lock.write());
    supervisor.table().slots.insert_or_assign(s.id, AgentSlot{.spec = s});
  }
  // Changes only the table. The agent's directory stays on disk until the next mirror run removes
  // it.
  void erase(const Supervisor& supervisor, const std::string& id) {
    auto guard = kiv::testing::run(supervisor.table().lock.write());
    supervisor.table().slots.erase(id);
  }

  TempDir tmp_;
  std::shared_ptr<diag::CaptureCollector> capture_ = std::make_shared<diag::CaptureCollector>();
  // Declared after capture_ because members are initialised in declaration order and this one
  // takes the collector. It is also destroyed first.
  diag::ScopedCollector scope_{capture_};
};

// A child process that builds a supervisor on `legacy`, reports whether it got it, and keeps it
// until the parent lets go.
class SupervisorInChild {
 public:
  SupervisorInChild(const fs::path& legacy, const fs::path& logs) {
    // report_ carries one state byte from child to parent. Nothing is ever written to release_:
    // closing its write end is the signal to let go.
    if (::pipe(report_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // Each side closes the pipe ends it does not use, and this matters for end-of-file. If the
    // child kept its copy of release_[1], its read would never end and finish() would hang in
    // waitpid. If the parent kept report_[1], holds() would block forever on a child that died
    // before reporting.
    if (pid_ == 0) {
      ::close(report_[0]);
      ::close(release_[1]);
      auto supervisor = open_supervisor(legacy, logs);
      const char state = supervisor.ok() ? 'H' : 'F';
      (void)!::write(report_[1], &state, 1);
      // Blocks here with the supervisor still alive until the parent closes its end. _exit then
      // ends the child without running destructors or the test framework's exit handlers inherited
      // through fork, so the lock goes with the process.
      char byte = 0;
      (void)!::read(release_[0], &byte, 1);
      ::_exit(supervisor.ok() ? 0 : 1);
    }
    ::close(report_[1]);
    ::close(release_[0]);
  }
  ~SupervisorInChild() { finish(); }
  // Waits for the child's report, so the child's attempt is over once this returns. End-of-file
  // without a byte counts as not holding. The byte is consumed, so call it once.
  bool holds() {
    char state = 0;
    return ::read(report_[0], &state, 1) == 1 && state == 'H';
  }
  // Returns only after the child has been reaped, so the caller can open the same path straight
  // away. Resetting pid_ makes a second call harmless, which the destructor relies on after an
  // explicit finish().
  void finish() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    ::close(report_[0]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int report_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(SupervisorTest, OneOwnerAtATime) {
  const std::string held = "another supervisor already owns this manifest (lock file: " +
                           (tmp_ / "state/agents.json.lock").string() + "). Refusing to spawn duplicates.";
  {
    Supervisor first = open_ok();
    EXPECT_EQ(first.lock_path(), tmp_ / "state/agents.json.lock");
    // The refusal must also apply within one process, not just between processes.
    const auto second = open();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, SupervisorErrorKind::already_owned);
    EXPECT_EQ(second.error().display(), held);
    // A copy shares the lock: the lock is held until the last copy is gone.
    Supervisor copy = first;
    // Move-assigning over a supervisor that shares the same lock must not drop it in passing; the
    // failed open on the next line proves it is still held.
    first = std::move(copy);
    EXPECT_FALSE(open().ok());
  }
  // The temporary supervisor dies at the end of this statement, which frees the lock for the child
  // started next.
  EXPECT_TRUE(open().ok());

  SupervisorInChild child(legacy(), logs());
  ASSERT_TRUE(child.holds());
  const auto refused = open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), held);
  child.finish();
  EXPECT_TRUE(open().ok());
}

TEST_F(SupervisorTest, EmptyStartNeitherWarnsNorWrites) {
  Supervisor supervisor = open_ok();
  EXPECT_TRUE(table_of(supervisor).empty());
  EXPECT_TRUE(warnings().empty());
  // Opening creates the directories and the lock file but no agents.json; the list first appears
  // when a mirror runs.
  EXPECT_EQ(names_in(tmp_ / "state"), (std::vector<std::string>{"agents", "agents.json.lock", "logs"}));
  EXPECT_TRUE(names_in(agents()).empty());
  struct stat info {};
  ASSERT_EQ(::stat((tmp_ / "state/agents.json.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // owner-only, as every lock file
  EXPECT_EQ(supervisor.grace_period_secs(), 10u);
  EXPECT_EQ(supervisor.agents_dir(), agents());
}

TEST_F(SupervisorTest, LegacySpecsAreWarnedAboutAndMirrored) {
  tmp_.write("state/agents.json", legacy_list({spec("b"), spec("a"), spec("b", "/bin/false")}));
  Supervisor supervisor = open_ok();
  // A later entry of one id replaces the earlier.
  EXPECT_EQ(table_of(supervisor), (std::map<std::string, AgentProcessSpec>{{"a", spec("a")}, {"b", spec("b", "/bin/false")}}));
  const auto events = warnings();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "loading agents from legacy agents.json. This file is deprecated; entries are mirrored to "
            "agents/<id>/manifest.toml and the legacy file will stop being read in a future release.");
  // The count is of list entries, not distinct ids: b, a and b again give 3, although the table
  // ends up with two agents.
  EXPECT_EQ(events[0].field_text("count"), "3");
  EXPECT_EQ(events[0].field_text("path"), legacy().string());
  // Each legacy-only spec now has its manifest; the legacy list is left as it was.
  for (const auto& [id, s] : table_of(supervisor)) {
    const auto stored = parse_manifest_toml(tmp_.read("state/agents/" + id + "/manifest.toml"));
    ASSERT_TRUE(stored.ok()) << id;
    EXPECT_EQ(stored.value(), manifest_from_agent_spec(s));
  }
  // Byte equality shows that the duplicate entry and the original order survive loading; opening
  // does not normalise the list.
  EXPECT_EQ(tmp_.read("state/agents.json"), legacy_list({spec("b"), spec("a"), spec("b", "/bin/false")}));
}

TEST_F(SupervisorTest, ManifestsWinOverLegacySpecs) {
  tmp_.write("state/agents.json", legacy_list({spec("echo", "/legacy/echo"), spec("both", "/legacy/both"),
                                               spec("data", "/legacy/data")}));
  const std::string echo = manifest_text("echo", "kind = \"external_process\"\ncommand = \"/manifest/echo\"\n");
  // Setting both command and interpreter parses as a manifest but fails projection. "both" also
  // has a legacy spec to fall back on, while "broken" below does not.
  const std::string both = manifest_text("both", "kind = \"external_process\"\ncommand = \"/x\"\ninterpreter = \"sh\"\n");
  const std::string broken = manifest_text("broken", "kind = \"external_process\"\ncommand = \"/x\"\ninterpreter = \"sh\"\n");
  const std::string data = manifest_text("data", "kind = \"pure_data\"\n");
  const std::string health = manifest_text("health", "kind = \"external_process\"\nhealth_url = \"http://127.0.0.1:1/\"\n");
  tmp_.write("state/agents/echo/manifest.toml", echo);
  tmp_.write("state/agents/both/manifest.toml", both);
  tmp_.write("state/agents/broken/manifest.toml", broken);
  tmp_.write("state/agents/data/manifest.toml", data);
  tmp_.write("state/agents/health/manifest.toml", health);

  Supervisor supervisor = open_ok();
  const auto table = table_of(supervisor);
  // The manifest's spec replaces the legacy one; a failed projection leaves the legacy spec; a
  // manifest that fails projection with no legacy spec, and the unspawnable ones, add nothing.
  EXPECT_EQ(table.at("echo").command, "/manifest/echo");
  EXPECT_EQ(table.at("both").command, "/legacy/both");
  EXPECT_EQ(table.at("data").command, "/legacy/data");
  EXPECT_EQ(table.size(), 3u);

  std::vector<std::string> projected;
  for (const auto& event : warnings()) {
    // The legacy-list deprecation warning is captured as well, so other messages are skipped.
    if (event.message != "manifest.toml could not project to an AgentSpec; agent will not be supervised this boot") continue;
    projected.push_back(event.field_text("manifest_id").value_or(""));
    EXPECT_TRUE(event.field_text("error").value_or("").find("sets both `command` and `interpreter`") != std::string::npos);
  }
  // The expected vector also fixes the order of the warnings: by manifest id, not by order of
  // discovery on disk.
  EXPECT_EQ(projected, (std::vector<std::string>{"both", "broken"}));
  // No manifest is mirrored over: every id already has one.
  EXPECT_EQ(tmp_.read("state/agents/echo/manifest.toml"), echo);
  EXPECT_EQ(tmp_.read("state/agents/both/manifest.toml"), both);
  EXPECT_EQ(tmp_.read("state/agents/data/manifest.toml"), data);
}

TEST_F(SupervisorTest, BadLegacyListsFailAndLeaveNothingBehind) {
  const struct {
    const char* name;
    void (*make)(const TempDir&);
    SupervisorErrorKind kind;
  } cases[] = {
      {"not JSON", [](const TempDir& t) { t.write("state/agents.json", "{\"agents\": [}"); }, SupervisorErrorKind::json},
      {"wrong shape", [](const TempDir& t) { t.write("state/agents.json", "{\"agents\": [{\"id\": 1}]}"); },
       SupervisorErrorKind::json},
      {"unreadable", [](const TempDir& t) { t.mkdir("state/agents.json"); }, SupervisorErrorKind::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(tmp);
    tmp.write("state/agents/kept/manifest.toml", manifest_text("kept", "kind = \"external_process\"\ncommand = \"/k\"\n"));
    const fs::path legacy = tmp / "state/agents.json";
    const auto failed = open_supervisor(legacy, tmp / "state/logs");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, c.kind);
    // The manifest seeded above must be the sole entry, so a failed open neither removes installed
    // agents nor adds new ones.
    EXPECT_EQ(names_in(tmp / "state/agents"), std::vector<std::string>{"kept"});
    // Nothing stays locked: a good list is taken at once.
    fs::remove_all(legacy);
    // The list was removed just above, with remove_all because one case made it a directory. An
    // absent list is acceptable, so a lock left over from the failed open would show up here.
    EXPECT_TRUE(open_supervisor(legacy, tmp / "state/logs").ok());
  }
}

TEST_F(SupervisorTest, MirrorKeepsFilesInStepWithTheTable) {
  Supervisor supervisor = open_ok();
  put(supervisor, spec("b"));
  put(supervisor, spec("a"));
  put(supervisor, spec("c"));
  ASSERT_EQ(mirror(supervisor), std::nullopt);
  // The agents were added as b, a, c, but the list comes out in id order.
  EXPECT_EQ(tmp_.read("state/agents.json"), legacy_list({spec("a"), spec("b"), spec("c")}));
  EXPECT_EQ(names_in(agents()), (std::vector<std::string>{"a", "b", "c"}));

  // Around the agents: a stale manifest directory, a directory without manifest, a link to a
  // manifest directory elsewhere, a link to a plain directory, installed manifests the supervisor
  // cannot run, a stale directory with a malformed manifest, a name that is not UTF-8.
  tmp_.write("state/agents/stale/manifest.toml", manifest_text("stale", "kind = \"external_process\"\ncommand = \"/s\"\n"));
  tmp_.write("state/agents/stale/notes.txt", "x");
  tmp_.write("state/agents/no-manifest/other.txt", "x");
  tmp_.write("outside/precious/manifest.toml", manifest_text("precious", "kind = \"external_process\"\ncommand = \"/p\"\n"));
  tmp_.write("outside/precious/data.bin", "keep me");
  fs::create_directory_symlink(tmp_ / "outside/precious", agents() / "linked");
  tmp_.write("outside/plain/file", "keep me too");
  fs::create_directory_symlink(tmp_ / "outside/plain", agents() / "plain-link");
  tmp_.write("state/agents/data/manifest.toml", manifest_text("data", "kind = \"pure_data\"\n"));
  tmp_.write("state/agents/health/manifest.toml",
             manifest_text("health", "kind = \"external_process\"\nhealth_url = \"http://127.0.0.1:1/\"\n"));
  tmp_.write("state/agents/garbled/manifest.toml", "[agent\n");
  tmp_.write("state/agents/\xff\xfe/manifest.toml", manifest_text("x", "kind = \"external_process\"\ncommand = \"/s\"\n"));

  // One agent removed, one changed: only the changed manifest is written again.
  const ino_t a_before = inode_of(agents() / "a/manifest.toml");
  const ino_t c_before = inode_of(agents() / "c/manifest.toml");
  erase(supervisor, "b");
  put(supervisor, spec("c", "/bin/false"));
  ASSERT_EQ(mirror(supervisor), std::nullopt);

  EXPECT_EQ(tmp_.read("state/agents.json"), legacy_list({spec("a"), spec("c", "/bin/false")}));
  // Gone are b, stale (along with its extra notes.txt) and garbled, whose manifest does not even
  // parse. What stays is the table's agents, manifests the supervisor cannot run, the directory
  // without a manifest, both links and the non-UTF-8 name, which sorts last because bytes compare
  // as unsigned.
  EXPECT_EQ(names_in(agents()), (std::vector<std::string>{"a", "c", "data", "health", "linked", "no-manifest",
                                                          "plain-link", "\xff\xfe"}));
  EXPECT_EQ(inode_of(agents() / "a/manifest.toml"), a_before);
  EXPECT_NE(inode_of(agents() / "c/manifest.toml"), c_before);
  EXPECT_EQ(parse_manifest_toml(tmp_.read("state/agents/c/manifest.toml")).value(),
            manifest_from_agent_spec(spec("c", "/bin/false")));
  // The links must survive and so must their targets: cleanup may not reach through a link and
  // delete files outside the agents directory.
  EXPECT_EQ(tmp_.read("outside/precious/data.bin"), "keep me");
  EXPECT_TRUE(fs::exists(tmp_ / "outside/precious/manifest.toml"));
  EXPECT_EQ(tmp_.read("outside/plain/file"), "keep me too");
  EXPECT_TRUE(fs::is_symlink(agents() / "linked"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SupervisorTest, MirrorRewritesAManifestOthersCanRead) {
  Supervisor supervisor = open_ok();
  put(supervisor, spec("a"));
  ASSERT_EQ(mirror(supervisor), std::nullopt);
  const fs::path file = agents() / "a/manifest.toml";
  ::chmod(file.c_str(), 0644);
  // The spec has not changed, so matching content alone is not enough to skip the write; the
  // loosened mode must trigger it.
  ASSERT_EQ(mirror(supervisor), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type, leaving exactly owner read and
  // write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  struct stat list {};
  ASSERT_EQ(::stat(legacy().c_str(), &list), 0);
  EXPECT_EQ(list.st_mode & 0777, 0600u);
}

TEST_F(SupervisorTest, MirrorFailures) {
  Supervisor supervisor = open_ok();
  // A manifest that cannot be written is a warning; the list is still written.
  put(supervisor, spec("a"));
  put(supervisor, spec("../escape"));
  ASSERT_EQ(mirror(supervisor), std::nullopt);
  // "../escape" comes first because '.' sorts before 'a'. The id is refused as a directory name
  // but still kept in the list.
  EXPECT_EQ(tmp_.read("state/agents.json"), legacy_list({spec("../escape"), spec("a")}));
  const auto events = warnings();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "mirroring AgentSpec to manifest.toml failed; legacy agents.json was still updated");
  EXPECT_EQ(events[0].field_text("id"), "../escape");
  // Joined naively, state/agents/../escape would resolve to this path.
  EXPECT_FALSE(fs::exists(tmp_ / "state/escape"));

  // A list that cannot be written is the mirror's failure.
  fs::remove(legacy());
  // A non-empty directory now occupies the list's path, so no file can be put there.
  fs::create_directories(legacy() / "blocker");
  const auto failed = mirror(supervisor);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->kind, SupervisorErrorKind::io);
}

TEST_F(SupervisorTest, ConcurrentMirrorsEachWriteAWholeTable) {
  Supervisor supervisor = open_ok();
  std::vector<std::future<std::optional<SupervisorError>>> runs;
  for (int i = 0; i < 8; ++i) {
    // Each put waits for the write lock while earlier runs may still be reading, so a run may copy
    // a table that holds only the agents added so far.
    put(supervisor, spec("agent-" + std::to_string(i)));
    runs.push_back(kiv::testing::start(supervisor.sync_manifest_mirror()));
  }
  for (auto& run : runs) {
    // The bounded wait turns a deadlock between runs into a test failure instead of a hang.
    ASSERT_EQ(run.wait_for(kiv::testing::kSoon), std::future_status::ready);
    EXPECT_EQ(run.get(), std::nullopt);
  }
  // Whatever the last run copied, it is the whole table: a later run wrote every agent.
  ASSERT_EQ(mirror(supervisor), std::nullopt);
  const auto list = read_legacy_agents(legacy());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().size(), 8u);
  EXPECT_EQ(names_in(agents()).size(), 8u);
  // The exact listing also shows that overlapping runs left no temporary files beside the list.
  EXPECT_EQ(names_in(tmp_ / "state"), (std::vector<std::string>{"agents", "agents.json", "agents.json.lock", "logs"}));
}

TEST_F(SupervisorTest, OfflineViews) {
  tmp_.write("state/agents.json", legacy_list({spec("b", "/tmp/agent"), spec("a", "/bin/sh")}));
  // These views take just the path of the list, with no supervisor open. Results come back ordered
  // by id, so a precedes b although the file has them the other way round.
  const auto listed = supervisor_list(legacy());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0], build_managed_agent(spec("a", "/bin/sh")));
  EXPECT_EQ(listed.value()[1].spec.id, "b");
  EXPECT_EQ(listed.value()[1].status, AgentRunState::stopped);

  const auto checked = supervisor_health(legacy());
  ASSERT_TRUE(checked.ok());
  // /tmp/agent fails because of where it lives, and the check reports that per agent: the call as
  // a whole still succeeds.
  EXPECT_EQ(checked.value(),
            (std::vector<CommandCheck>{
                {.id = "a", .command = "/bin/sh", .ok = true},
                {.id = "b",
                 .command = "/tmp/agent",
                 .ok = false,
                 .reason = "invalid agent command: /tmp/agent (command lives under a world-writable scratch directory "
                           "(/tmp, /private/tmp, /var/tmp, /dev/shm))"}}));

  // An absent list means no agents, whereas the malformed one below is an error.
  EXPECT_TRUE(supervisor_list(tmp_ / "none.json").value().empty());
  tmp_.write("bad.json", "{\"agents\": 5}");
  EXPECT_EQ(supervisor_health(tmp_ / "bad.json").error().kind, SupervisorErrorKind::json);
}

TEST_F(SupervisorTest, DefaultSupervisorLivesUnderHome) {
  ScopedEnv env;
  // Points the default location into the temporary directory, so the test does not touch the real
  // home.
  env.set("HOME", tmp_.path().string());
  EXPECT_EQ(legacy_agents_json_path(), tmp_ / ".kiv/agents.json");
  {
    const auto supervisor = open_default_supervisor();
    ASSERT_TRUE(supervisor.ok()) << supervisor.error().display();
    EXPECT_EQ(supervisor.value().logs_dir(), tmp_ / ".kiv/logs");
    EXPECT_TRUE(fs::is_directory(tmp_ / ".kiv/agents"));
  }
  env.unset("HOME");
  // USERPROFILE is consulted here with HOME unset. With neither set there is no path at all, and
  // opening the default supervisor reports that as an error.
  env.set("USERPROFILE", (tmp_ / "profile").string());
  EXPECT_EQ(legacy_agents_json_path(), tmp_ / "profile/.kiv/agents.json");
  env.unset("USERPROFILE");
  EXPECT_EQ(legacy_agents_json_path(), std::nullopt);
  EXPECT_EQ(open_default_supervisor().error().display(), "could not resolve home directory");
}

}  // namespace
}  // namespace kiv::registry
