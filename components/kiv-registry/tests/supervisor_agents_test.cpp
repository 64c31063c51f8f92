#include "kiv/registry/supervisor_agents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/process.hpp"
#include "kiv/registry/launch_guards.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/build_paths.hpp"
#include "kiv/testing/private_programs.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "log_rotation.hpp"

namespace kiv::registry {
namespace supervisor_agents_test {

namespace fs = std::filesystem;
namespace diag = kiv::base::diag;
using namespace std::chrono_literals;
using kiv::testing::eventually;
using kiv::testing::run;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// The most `<log>.1` holds under a limit of 64 KiB: where the log is truncated rather than
// collapsed, what the agent wrote during the rotation may take it up to a sixteenth past the limit.
constexpr std::uint64_t kMostRotated = 65'536 + 65'536 / 16;

// Fast waits: a back-off second lasts 10 ms, a graceful stop probes every 20 ms.
SupervisorTimings fast_timings() {
  return SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms};
}

// A copy outside the scratch directories, which the supervisor refuses commands from.
std::string agent_program() {
  return kiv::testing::private_program(kiv::testing::source_dir() / "testing/stand-ins/agent").string();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_lines(const fs::path& path) {
  const std::string text = slurp(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reaped: no process with the pid at all (not even a zombie).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A supervisor under a temporary HOME, with the host's keys set to catch leaks.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    open(fast_timings());
  }
  void TearDown() override {
    if (!supervisor_) return;
    for (const ManagedAgent& agent : run(supervisor_list_agents(*supervisor_))) {
      (void)run(supervisor_stop_agent(*supervisor_, agent.spec.id, StopSignal::kill));
    }
  }

  void open(SupervisorTimings timings) {
    supervisor_.reset();
    auto opened = open_supervisor(home_ / ".kiv/agents.json", home_ / ".kiv/logs", timings);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    supervisor_ = std::move(opened).value();
  }
  Supervisor& sup() { return *supervisor_; }

  AgentProcessSpec spec(std::string id, std::vector<std::string> args, RestartPolicy restart = RestartPolicy::never) {
    AgentProcessSpec s;
    s.id = id;
    s.name = id;
    s.command = agent_program();
    s.args = std::move(args);
    s.restart = restart;
    s.backoff_secs = 0;
    return s;
  }
  ManagedAgent upsert(AgentProcessSpec s) {
    auto stored = run(supervisor_upsert_agent(sup(), std::move(s)));
    EXPECT_TRUE(stored.ok()) << stored.error().display();
    return stored.ok() ? stored.value() : ManagedAgent{};
  }
  ManagedAgent start(const std::string& id) {
    auto started = run(supervisor_start_agent(sup(), id));
    EXPECT_TRUE(started.ok()) << started.error().display();
    return started.ok() ? started.value() : ManagedAgent{};
  }
  ManagedAgent get(const std::string& id) {
    auto view = run(supervisor_get_agent(sup(), id));
    EXPECT_TRUE(view.has_value()) << id;
    return view.value_or(ManagedAgent{});
  }
  // Waits (generously) for the agent to reach `state`.
  ManagedAgent wait_for(const std::string& id, std::vector<AgentRunState> states, std::chrono::seconds limit = 20s) {
    auto reached = run(supervisor_wait_for_agent(sup(), id, std::move(states), limit, 10ms));
    EXPECT_TRUE(reached.ok()) << reached.error().display();
    return reached.ok() ? reached.value() : ManagedAgent{};
  }
  fs::path log(const std::string& id, const char* stream) const {
    return home_.path() / ".kiv/logs" / (id + "." + stream + ".log");
  }
  fs::path pid_file(const std::string& id) const { return home_.path() / ".kiv/run" / (id + ".pid"); }
  fs::path marks() const { return home_.path() / "runs.txt"; }

  TempDir home_;
  ScopedEnv env_{"OPENAI_API_KEY", "KIV_AGENT_TOKEN", "KIV_AGENT_ID", "KIV_DAEMON_URL", "LC_ALL"};
  std::optional<Supervisor> supervisor_;
};

// ---- restart policy -----------------------------------------------------------------------------

TEST_F(AgentsTest, OnFailureRestartsUntilErroredAndStopsAfterSuccess) {
  auto failing = spec("failing", {"mark", marks().string(), "exit", "3"}, RestartPolicy::on_failure);
  failing.max_restarts = 3;
  upsert(failing);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(start("failing").status, AgentRunState::starting);
  const ManagedAgent errored = wait_for("failing", {AgentRunState::errored});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 70ms);  // back-offs of 1, 2 and 4 lowered seconds
  EXPECT_EQ(errored.restart_count, 4u);
  EXPECT_EQ(errored.last_exit_code, 3);
  EXPECT_FALSE(errored.pid.has_value());
  EXPECT_EQ(count_lines(marks()), 4u);  // the first run and three restarts

  fs::remove(marks());
  upsert(spec("fine", {"mark", marks().string(), "exit", "0"}, RestartPolicy::on_failure));
  start("fine");
  const ManagedAgent stopped = wait_for("fine", {AgentRunState::stopped});
  EXPECT_EQ(stopped.last_exit_code, 0);
  EXPECT_EQ(stopped.restart_count, 0u);
  kiv::testing::settle();
  EXPECT_EQ(count_lines(marks()), 1u);
}

TEST_F(AgentsTest, AlwaysRestartsAfterSuccessUntilMaxRestartsWithTheWarning) {
  auto capture = std::make_shared<diag::CaptureCollector>();
  diag::ScopedCollector scope(capture);
  auto always = spec("always", {"mark", marks().string(), "exit", "0"}, RestartPolicy::always);
  always.max_restarts = 2;
  upsert(always);
  start("always");
  const ManagedAgent errored = wait_for("always", {AgentRunState::errored});
  EXPECT_EQ(count_lines(marks()), 3u);
  EXPECT_EQ(errored.restart_count, 3u);
  EXPECT_EQ(errored.last_exit_code, 0);
  const auto warning = capture->find_event("agent exceeded max_restarts; marking errored");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, diag::Level::warn);
  EXPECT_EQ(warning->field_text("agent"), "always");
  EXPECT_EQ(warning->field_text("count"), "3");
  EXPECT_EQ(warning->field_text("max"), "2");
}

TEST_F(AgentsTest, ACommandThatStopsPassingTheCheckIsNeverRun) {
  // Stored while executable (outside any scratch directory), then made non-executable.
  const fs::path scratch = kiv::testing::private_dir() / "agent-scratch";
  fs::create_directories(scratch);
  const fs::path program = scratch / "agent";
  fs::copy_file(agent_program(), program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
  auto capture = std::make_shared<diag::CaptureCollector>();
  diag::ScopedCollector scope(capture);

  auto broken = spec("broken", {"mark", marks().string()}, RestartPolicy::never);
  broken.command = program.string();
  broken.max_restarts = 2;
  upsert(broken);
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  start("broken");
  const ManagedAgent errored = wait_for("broken", {AgentRunState::errored});
  fs::remove_all(scratch);

  EXPECT_EQ(errored.last_exit_code, -1);
  EXPECT_EQ(errored.restart_count, 3u);
  EXPECT_FALSE(fs::exists(marks()));
  EXPECT_FALSE(capture->find_event("agent exceeded max_restarts; marking errored").has_value());
  const auto failures = capture->events_with_message("spawn failed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].field_text("agent"), "broken");
  EXPECT_NE(failures[0].field_text("error").value_or("").find("command file has no execute bit set"),
            std::string::npos);
}

TEST_F(AgentsTest, AKillFromOutsideCountsAsMinusOneAndRestarts) {
  auto victim = spec("victim", {"sleep", "300"}, RestartPolicy::on_failure);
  victim.backoff_secs = 50;  // half a second at the lowered unit: long enough to see the back-off
  upsert(victim);
  start("victim");
  const ManagedAgent running = wait_for("victim", {AgentRunState::running});
  ASSERT_TRUE(running.pid.has_value());
  ::kill(static_cast<pid_t>(*running.pid), SIGKILL);
  const ManagedAgent backing_off = wait_for("victim", {AgentRunState::backoff});
  EXPECT_EQ(backing_off.last_exit_code, -1);
  EXPECT_EQ(backing_off.restart_count, 1u);
  const ManagedAgent again = wait_for("victim", {AgentRunState::running});
  ASSERT_TRUE(again.pid.has_value());
  EXPECT_NE(*again.pid, *running.pid);
  EXPECT_TRUE(eventually([&] { return reaped(static_cast<pid_t>(*running.pid)); }));
}

// ---- pid file -----------------------------------------------------------------------------------

TEST_F(AgentsTest, AForeignInstanceBlocksTheSpawnUntilItExits) {
  auto capture = std::make_shared<diag::CaptureCollector>();
  diag::ScopedCollector scope(capture);
  kiv::base::ProcessSpec sleeper = kiv::testing::sh("exec sleep 300");
  sleeper.stdout_mode = kiv::base::Stdio::null;
  sleeper.stderr_mode = kiv::base::Stdio::null;
  auto foreign = kiv::base::Process::spawn(sleeper);
  fs::create_directories(pid_file("guarded").parent_path());
  std::ofstream(pid_file("guarded")) << foreign.pid() << "\n";

  upsert(spec("guarded", {"mark", marks().string(), "sleep", "300"}));
  start("guarded");
  const ManagedAgent blocked = wait_for("guarded", {AgentRunState::backoff});
  EXPECT_EQ(blocked.blocked_by_pid, foreign.pid());
  EXPECT_EQ(blocked.restart_count, 0u);
  const auto warning = capture->find_event(
      "external agent instance still alive (pid file). Supervisor refusing to double-spawn; sleeping 5s then "
      "re-checking. Stop it with `kill " +
      std::to_string(foreign.pid()) + "` then `kiv restart guarded`, or leave it \u2014 supervision resumes "
      "automatically once it exits.");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->field_text("agent"), "guarded");
  EXPECT_EQ(warning->field_text("pid"), std::to_string(foreign.pid()));
  EXPECT_FALSE(fs::exists(marks()));
  // Checked again after each wait while it lives: said once, the checks after it at debug.
  ASSERT_TRUE(eventually([&] { return capture->events_with_message(warning->message).size() >= 2; }));
  const auto checks = capture->events_with_message(warning->message);
  EXPECT_EQ(checks[0].level, diag::Level::warn);
  EXPECT_EQ(checks[1].level, diag::Level::debug);

  foreign.send_signal(SIGKILL);
  foreign.wait();
  const ManagedAgent running = wait_for("guarded", {AgentRunState::running});
  EXPECT_FALSE(running.blocked_by_pid.has_value());
  EXPECT_EQ(slurp(pid_file("guarded")), std::to_string(*running.pid));
  EXPECT_TRUE(eventually([&] { return count_lines(marks()) == 1; }));
}

// ---- environment and logs -----------------------------------------------------------------------

std::map<std::string, std::string> environment_in(const std::string& log_text) {
  std::map<std::string, std::string> env;
  std::istringstream lines(log_text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && line.rfind("agent ", 0) != 0) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST_F(AgentsTest, TheChildSeesTheAllowListItsIdentityAndTheSpecEnvOnly) {
  env_.set("OPENAI_API_KEY", "sk-host-secret");
  env_.set("KIV_AGENT_TOKEN", "host-token");
  env_.set("KIV_AGENT_ID", "host-agent");
  env_.set("KIV_DAEMON_URL", "http://127.0.0.1:9");
  env_.set("LC_ALL", "C.UTF-8");

  auto tokened = spec("tokened", {"env"});
  tokened.env = {{"EXTRA", "1"}, {"LC_ALL", "POSIX"}};
  const ManagedAgent stored = upsert(tokened);
  start("tokened");
  wait_for("tokened", {AgentRunState::stopped});
  auto env = environment_in(slurp(log("tokened", "stdout")));
  EXPECT_EQ(env["KIV_AGENT_ID"], "tokened");
  EXPECT_EQ(env["KIV_AGENT_TOKEN"], stored.spec.token);
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env["LC_ALL"], "POSIX");  // the spec's env wins over the host's
  EXPECT_EQ(env["PATH"], ::getenv("PATH"));
  EXPECT_EQ(env["HOME"], home_.path().string());
  EXPECT_EQ(env["KIV_DAEMON_URL"], "http://127.0.0.1:9");
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));

  // A spec without a token (as read from disk) hands none on, and never the host's.
  {
    auto guard = run(sup().table().lock.write());
    auto untokened = spec("untokened", {"env"});
    sup().table().slots.emplace("untokened", AgentSlot{.spec = untokened});
  }
  start("untokened");
  wait_for("untokened", {AgentRunState::stopped});
  env = environment_in(slurp(log("untokened", "stdout")));
  EXPECT_EQ(env["KIV_AGENT_ID"], "untokened");
  EXPECT_EQ(env["LC_ALL"], "C.UTF-8");
  EXPECT_FALSE(env.contains("KIV_AGENT_TOKEN"));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
}

TEST_F(AgentsTest, RunsAppendToOwnerOnlyLogs) {
  ::umask(022);
  upsert(spec("logged", {"exit", "3"}, RestartPolicy::on_failure));
  auto logged = spec("logged", {"exit", "3"}, RestartPolicy::on_failure);
  logged.max_restarts = 1;
  upsert(logged);
  start("logged");
  wait_for("logged", {AgentRunState::errored});
  for (const char* stream : {"stdout", "stderr"}) {
    EXPECT_EQ(count_lines(log("logged", stream)), 2u) << stream;
    EXPECT_EQ(fs::status(log("logged", stream)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << stream;
  }
  EXPECT_NE(slurp(log("logged", "stderr")).find("on stderr"), std::string::npos);
}

TEST_F(AgentsTest, ARunningAgentsLogIsKeptWithinTheLimitWithOneRotatedFile) {
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = 65'536, .log_check_interval = 10ms});
  const fs::path flooded = home_ / "flooded";
  upsert(spec("loud", {"flood", "3000000", "mark", flooded.string(), "sleep", "30"}));
  start("loud");
  fs::path rotated = log("loud", "stdout");
  rotated += ".1";
  // Once the flood has stopped, the next looks leave the log and its one rotated file within the
  // limit (which holds the limit's last lines, less the room it leaves for the rest of a line at the
  // cut), and they stay so: nothing grows the log any more.
  ASSERT_TRUE(eventually([&] { return fs::exists(flooded); }));
  EXPECT_TRUE(eventually([&] {
    return fs::exists(rotated) && fs::file_size(log("loud", "stdout")) <= 65'536 &&
           fs::file_size(rotated) <= kMostRotated &&
           count_lines(log("loud", "stdout")) + count_lines(rotated) >= 800;
  }));
  EXPECT_EQ(fs::status(rotated).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string kept = slurp(rotated);
  ASSERT_GE(kept.size(), 64u);
  EXPECT_EQ(kept.substr(0, 64), std::string(63, '0') + "\n");  // whole lines only
  EXPECT_FALSE(fs::exists(log("loud", "stdout").string() + ".2"));
  EXPECT_EQ(get("loud").status, AgentRunState::running);
}

kiv::base::FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return kiv::base::FileIdentity{.device = st.st_dev, .inode = st.st_ino};
}

// An agent writing as fast as it can, its live log given a second name while it runs (as `ln` or a
// backup by `cp -al` or `rsync --link-dest` gives it) or not: the log is cut again and again while
// the agent writes, comes back within the limit once the agent stops writing (the agent runs on,
// and so does the watch), and its output ends in the last of its lines. A second name is the same
// file: it sees the cuts. How near the limit the log stays while the agent writes (about three
// times it where the host gets its share of a core) depends on the machine: the host rotates
// late when its cores are busy, while the agent, in a session of its own, keeps its pace. That
// figure is measured in bench/supervisor.cpp; a rotation switched off shows here as no cut at all.
TEST_F(AgentsTest, AFastWritersLiveLogStaysNearTheLimit) {
  constexpr std::uint64_t kLimit = 4 << 20;
  constexpr std::uint64_t kFlood = std::uint64_t{384} << 20;
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = kLimit});
  for (const bool linked : {false, true}) {
    const std::string id = linked ? "linked" : "fast";
    SCOPED_TRACE(id);
    const fs::path live = log(id, "stdout");
    const fs::path go = home_ / (id + ".go");
    const fs::path flooded = home_ / (id + ".flooded");
    upsert(spec(id, {"await", go.string(), "flood", std::to_string(kFlood), "mark", flooded.string(), "sleep", "300"}));
    start(id);
    // Once the agent runs, the start's checks of its logs are behind it.
    wait_for(id, {AgentRunState::running});
    const fs::path other = home_ / (id + ".kept");
    if (linked) fs::create_hard_link(live, other);
    std::uint64_t peak = 0;
    std::uint64_t cuts = 0;  // while the agent wrote
    std::jthread sampler([&](std::stop_token stop) {
      for (std::uint64_t before = 0; !stop.stop_requested();) {
        struct stat st {};
        if (::stat(live.c_str(), &st) == 0) {
          const auto size = static_cast<std::uint64_t>(st.st_size);
          peak = std::max(peak, size);
          if (size < before && !fs::exists(flooded)) ++cuts;
          before = size;
        }
        std::this_thread::sleep_for(100us);
      }
    });
    std::ofstream(go.string()) << "go\n";
    EXPECT_TRUE(eventually([&] { return fs::exists(flooded); }, 120s));
    sampler.request_stop();
    sampler.join();
    EXPECT_GT(cuts, 0u) << "peak " << peak / double(kLimit) << " times the limit";
    EXPECT_TRUE(eventually([&] { return fs::file_size(live) <= kLimit; }, 60s)) << fs::file_size(live);
    // In the live log, or in `<log>.1` when the log holds no more than the rest of the line that
    // `<log>.1` ends with, again.
    fs::path rotated = live;
    rotated += ".1";
    EXPECT_TRUE(fs::exists(rotated));
    const std::string live_text = slurp(live);
    const std::string tail = live_text.size() >= 64 ? live_text : slurp(rotated);
    ASSERT_GE(tail.size(), 64u);
    EXPECT_EQ(tail.substr(tail.size() - 64), std::string(63, '0') + "\n");
    if (linked) {
      EXPECT_EQ(identity_of(other), identity_of(live));
      EXPECT_EQ(fs::hard_link_count(live), 2u);
    }
    EXPECT_EQ(get(id).status, AgentRunState::running);
    ASSERT_TRUE(run(supervisor_stop_agent(sup(), id, StopSignal::kill)).ok());
  }
}

#if defined(__linux__)
// The timer's look is an hour away: only the log's growth can set off the rotation. The flood
// passes the limit once, by less than the lines written after the rotation take, so nothing
// rotates those lines away.
TEST_F(AgentsTest, ALogIsRotatedAsItGrowsAndKeepsAllTheAgentWritesAfterwards) {
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = 65'536, .log_check_interval = std::chrono::hours(1)});
  const fs::path flooded = home_ / "flooded";
  const fs::path go = home_ / "go";
  upsert(spec("grower", {"flood", "70000", "mark", flooded.string(), "await", go.string(), "lines", "3000",
                         "sleep", "300"}));
  start("grower");
  const fs::path live = log("grower", "stdout");
  fs::path rotated = live;
  rotated += ".1";
  ASSERT_TRUE(eventually([&] { return fs::exists(flooded) && fs::exists(rotated); }));
  EXPECT_LE(fs::file_size(rotated), kMostRotated);
  EXPECT_EQ(slurp(rotated).substr(0, 64), std::string(63, '0') + "\n");  // whole lines only
  std::ofstream(go.string()) << "go\n";

  ASSERT_TRUE(eventually([&] { return slurp(live).find("line 3000\n") != std::string::npos; }));
  std::string expected;
  for (int i = 1; i <= 3000; ++i) expected += "line " + std::to_string(i) + "\n";
  const std::string text = slurp(live);
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  EXPECT_EQ(text.substr(0, text.size() - expected.size()).find("line"), std::string::npos);
  EXPECT_FALSE(fs::exists(live.string() + ".2"));
  EXPECT_EQ(get("grower").status, AgentRunState::running);
}

// The watch is off while a log grows and set again once it is quiet: a second flood after a pause
// is still rotated with the timer's look an hour away.
TEST_F(AgentsTest, ALogThatFallsQuietIsWatchedAgain) {
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = 65'536, .log_check_interval = std::chrono::hours(1)});
  const fs::path first = home_ / "first";
  const fs::path second = home_ / "second";
  const fs::path go = home_ / "go";
  upsert(spec("bursts", {"flood", "70000", "mark", first.string(), "await", go.string(), "flood", "70000", "mark",
                         second.string(), "sleep", "300"}));
  start("bursts");
  const fs::path live = log("bursts", "stdout");
  fs::path rotated = live;
  rotated += ".1";
  ASSERT_TRUE(eventually([&] { return fs::exists(first) && fs::exists(rotated) && fs::file_size(live) <= 65'536; }));
  std::this_thread::sleep_for(100ms);  // quiet for many looks
  std::ofstream(go.string()) << "go\n";
  // The second flood alone passes the limit: only a rotation brings the log back within it.
  EXPECT_TRUE(eventually([&] { return fs::exists(second) && fs::file_size(live) <= 65'536; }));
  EXPECT_LE(fs::file_size(rotated), kMostRotated);
}
#endif

// A log that is a symbolic link, a file with another name or a FIFO is never written: each start
// fails at once with "spawn failed" naming what the log is, the start is tried again up to
// `max_restarts` and the agent ends `errored` with the exit code -1; the file a link names keeps
// its content and mode, and nothing waits for a reader of the FIFO.
TEST_F(AgentsTest, ALogThatIsALinkOrAFifoFailsTheSpawn) {
  auto capture = std::make_shared<diag::CaptureCollector>();
  diag::ScopedCollector scope(capture);
  const fs::path outside = home_ / "outside.log";
  std::ofstream(outside) << "the user's own\n";
  using fs::perms;
  const perms mode = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  fs::permissions(outside, mode);
  const struct {
    const char* id;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  } cases[] = {
      {"symlinked", [&](const fs::path& log) { fs::create_symlink(outside, log); }, "it is a symbolic link"},
      {"hardlinked", [&](const fs::path& log) { fs::create_hard_link(outside, log); },
       "it has another name (a hard link)"},
      {"fifo", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::create_directories(log(c.id, "stdout").parent_path());
    c.plant(log(c.id, "stdout"));
    auto refused = spec(c.id, {"lines", "3"});
    refused.max_restarts = 1;
    upsert(refused);
    start(c.id);
    const ManagedAgent errored = wait_for(c.id, {AgentRunState::errored});
    EXPECT_EQ(errored.last_exit_code, -1);
    EXPECT_EQ(errored.restart_count, 2u);
    std::vector<std::string> errors;
    for (const auto& failed : capture->events_with_message("spawn failed")) {
      if (failed.field_text("agent") != c.id) continue;
      EXPECT_EQ(failed.level, diag::Level::error);
      EXPECT_EQ(failed.target, "kiv_registry::supervisor");
      errors.push_back(failed.field_text("error").value_or(""));
    }
    const std::string expected = "failed to open log file '" + log(c.id, "stdout").string() + "': " + c.reason;
    EXPECT_EQ(errors, std::vector<std::string>(2, expected));
  }
  EXPECT_EQ(slurp(outside), "the user's own\n");
  EXPECT_EQ(fs::status(outside).permissions(), mode);
}

// The way to keep the logs elsewhere: the logs folder itself a symbolic link to another folder.
// The agent's logs are written and rotated there.
TEST_F(AgentsTest, ALinkedLogsFolderIsWrittenAndRotated) {
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(home_ / ".kiv");
  fs::remove_all(home_ / ".kiv/logs");
  fs::create_directory_symlink(elsewhere, home_ / ".kiv/logs");
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = 65'536, .log_check_interval = 10ms});
  upsert(spec("elsewhere", {"flood", "300000", "sleep", "300"}));
  start("elsewhere");
  EXPECT_TRUE(eventually([&] {
    return fs::exists(elsewhere / "elsewhere.stdout.log.1") &&
           fs::file_size(elsewhere / "elsewhere.stdout.log") <= 65'536;
  }));
  EXPECT_TRUE(fs::is_symlink(home_ / ".kiv/logs"));
  EXPECT_TRUE(fs::exists(elsewhere / "elsewhere.stderr.log"));
  EXPECT_EQ(get("elsewhere").status, AgentRunState::running);
}

#if defined(__linux__)
// A log past its limit that cannot be rotated (`<log>.1` a directory, or another file of the user's
// put in the log's place under a second name while the agent runs) is tried again after a
// back-off, not at every look: over a window of many looks there are a few tries, and one warning
// naming the log and the reason. The planted file is never cut.
TEST_F(AgentsTest, ALogThatCannotBeRotatedIsTriedAgainAfterABackOff) {
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = 65'536, .log_check_interval = 10ms});
  const struct {
    const char* id;
    bool directory;  // `<log>.1` a directory, else a file planted in the log's place
    const char* step;
    const char* reason;
  } cases[] = {{"dir", true, "write", "Is a directory"},
               {"planted", false, "open", "it has another name (a hard link)"}};
  auto capture = std::make_shared<diag::CaptureCollector>();
  diag::ScopedCollector scope(capture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path live = log(c.id, "stdout");
    const fs::path go = home_ / (std::string(c.id) + ".go");
    const fs::path planted = home_ / (std::string(c.id) + ".planted");
    fs::create_directories(live.parent_path());
    if (c.directory) fs::create_directory(live.string() + ".1");
    upsert(spec(c.id, {"await", go.string(), "flood", "300000", "sleep", "30"}));
    start(c.id);
    // Once the agent runs, the start's checks of its logs are behind it.
    wait_for(c.id, {AgentRunState::running});
    const std::string planted_text(100'000, 'x');
    if (!c.directory) {
      std::ofstream(planted) << planted_text;
      fs::rename(live, home_ / (std::string(c.id) + ".moved"));  // where the agent writes on
      fs::create_hard_link(planted, live);
    }
    std::ofstream(go.string()) << "go\n";
    // The events of this log (the other agent's log is tried again meanwhile).
    auto of_log = [&](const char* message) {
      std::vector<diag::CapturedEvent> events;
      for (auto& event : capture->events_with_message(message)) {
        if (event.field_text("log") == live.string()) events.push_back(std::move(event));
      }
      return events;
    };
    auto tries = [&] { return of_log("log rotation failed").size() + of_log("log rotation failed again").size(); };
    ASSERT_TRUE(eventually([&] { return tries() > 0; }));
    // Looks come every few milliseconds; a try at each would be hundreds here.
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(tries(), 8u);
    const auto warnings = of_log("log rotation failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diag::Level::warn);
    EXPECT_EQ(warnings[0].field_text("step"), c.step);
    EXPECT_EQ(warnings[0].field_text("error"), c.reason);
    EXPECT_EQ(get(c.id).status, AgentRunState::running);
    if (!c.directory) {
      EXPECT_EQ(slurp(planted), planted_text);
    }
  }
}
#endif

// ---- stopping -----------------------------------------------------------------------------------

TEST_F(AgentsTest, AGracefulStopOfAnObeyingAgentIsQuickAndLeavesNothing) {
  open(SupervisorTimings{.grace_period = 60s, .stop_probe_interval = 20ms, .backoff_unit = 10ms});
  upsert(spec("obeying", {"child", "sleep", "300"}, RestartPolicy::always));
  start("obeying");
  const ManagedAgent running = wait_for("obeying", {AgentRunState::running});
  const auto pid = static_cast<pid_t>(*running.pid);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file("obeying")); }));

  const auto began = std::chrono::steady_clock::now();
  auto stopped = run(supervisor_stop_agent(sup(), "obeying", StopSignal::term));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().status, AgentRunState::stopped);
  EXPECT_FALSE(stopped.value().pid.has_value());
  EXPECT_LT(took, 30s);  // it ended by itself, well inside the grace period
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(fs::exists(pid_file("obeying")));
  // The background child had the signal too, and ends a moment after it.
  EXPECT_TRUE(eventually([&] { return kiv::testing::group_gone(pid); }));
  kiv::testing::settle();
  EXPECT_EQ(get("obeying").status, AgentRunState::stopped);  // no restart after a stop
}

TEST_F(AgentsTest, AnAgentIgnoringTermIsKilledAfterTheGracePeriod) {
  open(SupervisorTimings{.grace_period = 1s, .stop_probe_interval = 20ms, .backoff_unit = 10ms});
  upsert(spec("stubborn", {"ignore-term", "mark", marks().string(), "sleep", "300"}, RestartPolicy::always));
  start("stubborn");
  const auto pid = static_cast<pid_t>(*wait_for("stubborn", {AgentRunState::running}).pid);
  ASSERT_TRUE(eventually([&] { return fs::exists(marks()); }));  // the shell is past its trap

  const auto began = std::chrono::steady_clock::now();
  auto stopped = run(supervisor_stop_agent(sup(), "stubborn", StopSignal::term));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(stopped.ok());
  EXPECT_GE(took, 1s);
  EXPECT_TRUE(eventually([&] { return reaped(pid) && kiv::testing::group_gone(pid); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(pid_file("stubborn")); }));
}

TEST_F(AgentsTest, AStopWithKillIsImmediate) {
  open(SupervisorTimings{.grace_period = 60s, .stop_probe_interval = 20ms, .backoff_unit = 10ms});
  upsert(spec("killed", {"ignore-term", "sleep", "300"}));
  start("killed");
  const auto pid = static_cast<pid_t>(*wait_for("killed", {AgentRunState::running}).pid);
  const auto began = std::chrono::steady_clock::now();
  auto stopped = run(supervisor_stop_agent(sup(), "killed", StopSignal::kill));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // far inside the grace period
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().status, AgentRunState::stopped);
  // The stop returns once the child is reaped and its pid file gone, so a start right after it
  // does not take the dying child for another instance.
  EXPECT_FALSE(fs::exists(pid_file("killed")));
  EXPECT_TRUE(reaped(pid));
  auto again = run(supervisor_start_agent(sup(), "killed"));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value().status, AgentRunState::backoff);
  EXPECT_FALSE(again.value().blocked_by_pid.has_value());
}

TEST_F(AgentsTest, AnAgentOutlivesItsCancelledTaskAndIsStillReapedOnStop) {
  open(SupervisorTimings{.grace_period = 60s, .stop_probe_interval = 20ms, .backoff_unit = 10ms});
  upsert(spec("orphan", {"sleep", "300"}, RestartPolicy::always));
  pid_t pid = 0;
  {
    kiv::base::AsyncRuntime own(kiv::testing::two_workers());
    auto started = own.block_on(supervisor_start_agent(sup(), "orphan"));
    ASSERT_TRUE(started.ok());
    pid = static_cast<pid_t>(*wait_for("orphan", {AgentRunState::running}).pid);
  }  // the runtime's end cancels the supervising task
  kiv::testing::settle();
  EXPECT_EQ(::kill(pid, 0), 0);  // the process lives on, its pid file too
  EXPECT_EQ(slurp(pid_file("orphan")), std::to_string(pid));

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(supervisor_stop_agent(sup(), "orphan", StopSignal::term)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the grace period on a zombie
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(fs::exists(pid_file("orphan")));
}

TEST_F(AgentsTest, AStopDuringBackoffSpawnsNothing) {
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 100ms});
  auto failing = spec("resting", {"mark", marks().string(), "exit", "3"}, RestartPolicy::on_failure);
  failing.backoff_secs = 3;  // 300 ms
  upsert(failing);
  start("resting");
  const ManagedAgent resting = wait_for("resting", {AgentRunState::backoff});
  EXPECT_EQ(resting.last_exit_code, 3);
  auto stopped = run(supervisor_stop_agent(sup(), "resting", StopSignal::term));
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value().status, AgentRunState::stopped);
  EXPECT_EQ(stopped.value().last_exit_code, 3);
  EXPECT_EQ(stopped.value().restart_count, 1u);
  std::this_thread::sleep_for(800ms);  // past the back-off
  EXPECT_EQ(count_lines(marks()), 1u);
  EXPECT_EQ(get("resting").status, AgentRunState::stopped);
}

// ---- storing, starting, removing ----------------------------------------------------------------

TEST_F(AgentsTest, ASpecStoredWhileRunningAppliesFromTheNextStart) {
  upsert(spec("evolving", {"sleep", "300"}));
  start("evolving");
  const ManagedAgent running = wait_for("evolving", {AgentRunState::running});

  const ManagedAgent stored = upsert(spec("evolving", {"env", "sleep", "300"}));
  EXPECT_EQ(stored.status, AgentRunState::stopped);
  EXPECT_FALSE(stored.pid.has_value());
  const ManagedAgent listed = get("evolving");
  EXPECT_EQ(listed.status, AgentRunState::running);
  EXPECT_EQ(listed.pid, running.pid);
  EXPECT_EQ(listed.spec.args, (std::vector<std::string>{"env", "sleep", "300"}));
  EXPECT_EQ(start("evolving").pid, running.pid);  // starting a running agent leaves it alone
  EXPECT_EQ(slurp(log("evolving", "stdout")).find("KIV_AGENT_ID="), std::string::npos);

  auto restarted = run(supervisor_restart_agent(sup(), "evolving"));
  ASSERT_TRUE(restarted.ok());
  const ManagedAgent again = wait_for("evolving", {AgentRunState::running});
  EXPECT_NE(again.pid, running.pid);
  EXPECT_TRUE(eventually(
      [&] { return slurp(log("evolving", "stdout")).find("KIV_AGENT_ID=evolving") != std::string::npos; }));
}

TEST_F(AgentsTest, ConcurrentStartsLeaveOneProcess) {
  upsert(spec("raced", {"mark", marks().string(), "sleep", "300"}));
  std::vector<std::future<base::Expected<ManagedAgent, SupervisorError>>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(kiv::testing::start(supervisor_start_agent(sup(), "raced")));
  for (auto& started : starts) {
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(started.get().ok());
  }
  const ManagedAgent running = wait_for("raced", {AgentRunState::running});
  // Every program that ran, except the one the slot names, is gone.
  EXPECT_TRUE(eventually([&] {
    std::istringstream runs(slurp(marks()));
    std::size_t live = 0;
    for (std::string word, pid; runs >> word >> pid;) {
      if (!reaped(static_cast<pid_t>(std::stol(pid)))) ++live;
      if (static_cast<std::uint32_t>(std::stol(pid)) != *running.pid && !reaped(static_cast<pid_t>(std::stol(pid)))) {
        return false;
      }
    }
    return live == 1;
  }));
}

TEST_F(AgentsTest, StartingAnErroredAgentResetsItsRestartCount) {
  auto failing = spec("retry", {"exit", "3"}, RestartPolicy::on_failure);
  failing.max_restarts = 0;
  upsert(failing);
  start("retry");
  EXPECT_EQ(wait_for("retry", {AgentRunState::errored}).restart_count, 1u);
  upsert(spec("retry", {"sleep", "300"}));
  const ManagedAgent started = start("retry");
  EXPECT_EQ(started.restart_count, 0u);
  EXPECT_EQ(wait_for("retry", {AgentRunState::running}).restart_count, 0u);
}

TEST_F(AgentsTest, UpsertKeepsOrMakesTheToken) {
  const ManagedAgent first = upsert(spec("tok", {}));
  EXPECT_EQ(first.spec.token.size(), 43u);
  EXPECT_EQ(first.status, AgentRunState::stopped);
  EXPECT_EQ(upsert(spec("tok", {"sleep", "1"})).spec.token, first.spec.token);
  auto given = spec("tok", {});
  given.token = "given-token";
  EXPECT_EQ(upsert(given).spec.token, "given-token");
  EXPECT_EQ(get("tok").spec.token, "given-token");
  EXPECT_NE(upsert(spec("other", {})).spec.token, first.spec.token);
}

TEST_F(AgentsTest, BadInputLeavesTheTableAndFilesUnchanged) {
  upsert(spec("kept", {}));
  const std::string list_before = slurp(home_ / ".kiv/agents.json");

  struct Case {
    const char* name;
    std::string id;
    std::string command;
    SupervisorErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"slash in id", "a/b", agent_program(), SupervisorErrorKind::invalid_id,
       "invalid agent id (must be non-empty, alphanumeric + `-_.`): a/b"},
      {"relative command", "rel", "bin/agent", SupervisorErrorKind::invalid_command,
       "invalid agent command: bin/agent (command must be an absolute path; PATH lookup is not allowed)"},
      {"scratch command", "scratch", "/tmp/agent", SupervisorErrorKind::invalid_command,
       "invalid agent command: /tmp/agent (command lives under a world-writable scratch directory (/tmp, "
       "/private/tmp, /var/tmp, /dev/shm))"},
  };
  for (const Case& c : cases) {
    auto bad = spec(c.id, {});
    bad.command = c.command;
    auto stored = run(supervisor_upsert_agent(sup(), bad));
    ASSERT_FALSE(stored.ok()) << c.name;
    EXPECT_EQ(stored.error().kind, c.kind) << c.name;
    EXPECT_EQ(stored.error().display(), c.text) << c.name;
  }
  EXPECT_EQ(run(supervisor_list_agents(sup())).size(), 1u);
  EXPECT_EQ(slurp(home_ / ".kiv/agents.json"), list_before);

  for (auto op : {+[](Supervisor s) { return supervisor_start_agent(s, "ghost"); },
                  +[](Supervisor s) { return supervisor_stop_agent(s, "ghost", StopSignal::term); },
                  +[](Supervisor s) { return supervisor_restart_agent(s, "ghost"); }}) {
    auto result = run(op(sup()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "agent ghost not found");
  }
  EXPECT_EQ(run(supervisor_start_agent(sup(), "../x")).error().kind, SupervisorErrorKind::invalid_id);
  auto removed = run(supervisor_remove_agent(sup(), "ghost"));
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed.value());
  EXPECT_EQ(slurp(home_ / ".kiv/agents.json"), list_before);
}

TEST_F(AgentsTest, AnIdTooLongForItsFileNamesIsRefusedAndTheLongestRuns) {
  const std::string too_long(300, 'a');
  const std::string limit =
      "(300 bytes; at most 242, so that its longest file name, `{id}.stdout.log.1`, fits the file system's limit of "
      "255 bytes): ";
  auto stored = run(supervisor_upsert_agent(sup(), spec(too_long, {})));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, SupervisorErrorKind::invalid_id);
  EXPECT_EQ(stored.error().display(),
            "invalid agent id " + limit + std::string(200, 'a') + " (first 200 of 300 bytes)");
  EXPECT_FALSE(run(supervisor_get_agent(sup(), too_long)).has_value());

  // An entry stored before such ids were refused: starting it says why, and it can be removed.
  upsert(spec("old", {}));
  std::string list = slurp(home_ / ".kiv/agents.json");
  for (const std::string& field : {std::string("\"id\": \"old\""), std::string("\"name\": \"old\"")}) {
    const auto at = list.find(field);
    ASSERT_NE(at, std::string::npos) << list;
    list.replace(at, field.size(), field.substr(0, field.size() - 4) + too_long + "\"");
  }
  fs::remove_all(home_ / ".kiv/agents");
  std::ofstream(home_ / ".kiv/agents.json") << list;
  open(fast_timings());
  auto started = run(supervisor_start_agent(sup(), too_long));
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().display().find(limit), std::string::npos) << started.error().display();
  auto removed = run(supervisor_remove_agent(sup(), too_long));
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_TRUE(removed.value());
  EXPECT_EQ(slurp(home_ / ".kiv/agents.json").find(too_long), std::string::npos);

  // The longest id runs and gets every file made from it, the rotated log included.
  open(SupervisorTimings{.grace_period = 5s, .stop_probe_interval = 20ms, .backoff_unit = 10ms,
                         .log_limit_bytes = 65'536, .log_check_interval = 10ms});
  const std::string longest(242, 'b');
  upsert(spec(longest, {"flood", "300000", "sleep", "30"}));
  start(longest);
  fs::path rotated = log(longest, "stdout");
  rotated += ".1";
  EXPECT_TRUE(eventually([&] { return fs::exists(rotated) && fs::exists(pid_file(longest)); }));
  EXPECT_EQ(get(longest).status, AgentRunState::running);
  EXPECT_TRUE(fs::exists(log(longest, "stderr")));
  EXPECT_TRUE(fs::exists(home_ / ".kiv/agents" / longest / "manifest.toml"));
}

TEST_F(AgentsTest, AMirrorFailureIsReturnedAndTheChangeKept) {
  upsert(spec("first", {}));
  fs::remove(home_ / ".kiv/agents.json");
  fs::create_directory(home_ / ".kiv/agents.json");  // the list can no longer be written
  auto stored = run(supervisor_upsert_agent(sup(), spec("second", {})));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, SupervisorErrorKind::io);
  EXPECT_TRUE(run(supervisor_get_agent(sup(), "second")).has_value());

  auto removed = run(supervisor_remove_agent(sup(), "first"));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind, SupervisorErrorKind::io);
  EXPECT_FALSE(run(supervisor_get_agent(sup(), "first")).has_value());
}

TEST_F(AgentsTest, RemoveStopsTheAgentAndDropsItsFiles) {
  upsert(spec("zeta", {}));
  upsert(spec("doomed", {"sleep", "300"}));
  start("doomed");
  const auto pid = static_cast<pid_t>(*wait_for("doomed", {AgentRunState::running}).pid);
  const fs::path spare = home_ / ".kiv/logs/.doomed.stdout.log.1.kivspare";  // an earlier rotation's
  std::ofstream(spare) << "older lines\n";
  auto removed = run(supervisor_remove_agent(sup(), "doomed"));
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value());
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  EXPECT_FALSE(fs::exists(home_ / ".kiv/agents/doomed"));
  EXPECT_TRUE(fs::exists(home_ / ".kiv/agents/zeta/manifest.toml"));
  EXPECT_EQ(slurp(home_ / ".kiv/agents.json").find("doomed"), std::string::npos);
  EXPECT_FALSE(fs::exists(spare));
  EXPECT_TRUE(fs::exists(log("doomed", "stdout")));  // the logs stay
}

TEST_F(AgentsTest, ListAndChecksAreSortedById) {
  upsert(spec("b", {}));
  upsert(spec("a", {}));
  {
    auto guard = run(sup().table().lock.write());
    auto broken = spec("c", {});
    broken.command = "relative/agent";
    sup().table().slots.emplace("c", AgentSlot{.spec = broken});
  }
  const auto views = run(supervisor_list_agents(sup()));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].spec.id, "a");
  EXPECT_EQ(views[2].spec.id, "c");
  const auto rows = run(supervisor_check_agents(sup()));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (CommandCheck{.id = "a", .command = agent_program(), .ok = true}));
  EXPECT_EQ(rows[2], (CommandCheck{.id = "c",
                                   .command = "relative/agent",
                                   .ok = false,
                                   .reason = "invalid agent command: relative/agent (command must be an absolute "
                                             "path; PATH lookup is not allowed)"}));
}

// ---- waiting ------------------------------------------------------------------------------------

TEST_F(AgentsTest, WaitReturnsTimesOutOrFailsWhenTheAgentGoes) {
  upsert(spec("idle", {}));
  const auto began = std::chrono::steady_clock::now();
  auto at_once = run(supervisor_wait_for_agent(sup(), "idle", {AgentRunState::stopped}, 30s, 10s));
  ASSERT_TRUE(at_once.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  auto timed_out = run(supervisor_wait_for_agent(sup(), "idle", {AgentRunState::running}, 300ms, 1ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(timed_out.error().display(),
            "timed out after 300ms waiting for agent idle to reach a target status (last status: Stopped)");
  EXPECT_EQ(run(supervisor_wait_for_agent(sup(), "idle", {}, 1500ms, 200ms)).error().reason, "1.5s");
  EXPECT_EQ(run(supervisor_wait_for_agent(sup(), "nobody", {AgentRunState::running}, 1s, 10ms)).error().kind,
            SupervisorErrorKind::not_found);

  auto waiting = kiv::testing::start(supervisor_wait_for_agent(sup(), "idle", {AgentRunState::running}, 60s, 10ms));
  kiv::testing::settle();
  ASSERT_TRUE(run(supervisor_remove_agent(sup(), "idle")).ok());
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto gone = waiting.get();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(), "agent idle not found");
}

// ---- back-off delay -----------------------------------------------------------------------------

TEST(RestartBackoffDelay, DoublesFromTheBaseUpToTheCap) {
  const auto on_the_second = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::uint64_t backoff_secs;
    std::uint32_t count;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {0, 0, 1},   {0, 1, 1},   {0, 2, 2},   {0, 3, 4},   {0, 6, 32}, {0, 7, 60},
      {5, 1, 5},   {5, 2, 10},  {5, 4, 40},  {5, 5, 60},  {5, 100, 60},
      {100, 1, 60}, {std::numeric_limits<std::uint64_t>::max(), 1, 60},
      {std::uint64_t{1} << 60, 17, 60},  // the product overflows 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restart_backoff_delay(c.backoff_secs, c.count, on_the_second), std::chrono::seconds(c.seconds))
        << c.backoff_secs << " " << c.count;
  }
}

TEST(RestartBackoffDelay, JitterIsTheSubSecondClockModuloAnEighth) {
  const auto at = [](std::int64_t secs, std::int64_t nanos) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
  };
  EXPECT_EQ(restart_backoff_delay(5, 1, at(10, 999'999'999)), 5000ms + std::chrono::milliseconds(999'999'999 % 625));
  EXPECT_EQ(restart_backoff_delay(0, 1, at(10, 124)), 1000ms + 124ms);
  EXPECT_EQ(restart_backoff_delay(0, 1, at(10, 125)), 1000ms);
  EXPECT_EQ(restart_backoff_delay(5, 1, at(-10, 500)), 5000ms);  // before the epoch: no jitter
  for (std::uint32_t count = 1; count < 10; ++count) {
    const auto delay = restart_backoff_delay(5, count);
    const auto base = restart_backoff_delay(5, count, at(0, 0));
    EXPECT_GE(delay, base);
    EXPECT_LT(delay - base, base / 8);
  }
}

}  // namespace
}  // namespace kiv::registry
