#include "kiv/registry/launch_guards.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/private_programs.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::registry {
namespace launch_guards_test {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// A temporary directory outside the scratch directories that the command rule refuses (the
// build tree may lie under one).
struct WorkDir {
  ScopedEnv tmpdir{"TMPDIR", kiv::testing::private_dir().string()};
  TempDir dir;
};

void write_file(const fs::path& path, std::string_view text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

TEST(AgentIdRule, Table) {
  // The longest id leaves room for its longest file name, `<id>.stdout.log.1`, in 255 bytes.
  const std::vector<std::string> good = {"agent-1", "a_b.c", ".hidden", "...", "A9", std::string(242, 'a')};
  for (const std::string& id : good) {
    EXPECT_TRUE(validate_agent_id(id).ok()) << id;
  }
  for (const std::size_t size : {243, 300}) {
    const std::string id(size, 'a');
    const auto result = validate_agent_id(id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, SupervisorErrorKind::invalid_id);
    EXPECT_EQ(result.error().display(),
              fmt::format("invalid agent id ({} bytes; at most 242, so that its longest file name, "
                          "`{{id}}.stdout.log.1`, fits the file system's limit of 255 bytes): {} (first 200 of {} "
                          "bytes)",
                          size, std::string(200, 'a'), size));
  }
  for (const char* id : {"", ".", "..", "a/b", "a b", "\xc3\xa9", "a\\b"}) {
    SCOPED_TRACE(id);
    const auto result = validate_agent_id(id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (SupervisorError{SupervisorErrorKind::invalid_id, id}));
  }
}

TEST(CommandRule, EveryReasonInOrder) {
  WorkDir work;
  const fs::path dir = work.dir.path();
  write_file(dir / "run", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir / "plain", "x", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  write_file(dir / "group-exec", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_symlink(dir / "run", dir / "link");
  fs::create_directories(dir / "tmpfiles");
  const std::string d = dir.string();
  const std::pair<std::string, const char*> cases[] = {
      {d + "/run", nullptr},
      {d + "/link", nullptr},
      {d + "/group-exec", nullptr},
      {"", "command is empty"},
      {"python3", "command must be an absolute path; PATH lookup is not allowed"},
      {"./run", "command must be an absolute path; PATH lookup is not allowed"},
      {"/opt/agents/../bin/run", "command path must not contain `..` segments"},
      {d + "/../" + dir.filename().string() + "/run", "command path must not contain `..` segments"},
      {"/tmp/agent", "command lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm)"},
      {"/private/tmp/agent", "command lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm)"},
      {"/var/tmp/x/agent", "command lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm)"},
      {"/dev/shm/agent", "command lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm)"},
      {"/tmpfiles/agent", "command file does not exist or is not readable"},
      {"/tmp", "command path is not a regular file"},
      {d + "/tmpfiles", "command path is not a regular file"},
      {d + "/missing", "command file does not exist or is not readable"},
      {d + "/plain", "command file has no execute bit set"},
  };
  for (const auto& [command, reason] : cases) {
    SCOPED_TRACE(command);
    const auto error = validate_agent_command(command);
    if (reason == nullptr) {
      EXPECT_EQ(error, std::nullopt);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), "invalid agent command: " + command + " (" + reason + ")");
  }
}

TEST(InterpreterLookup, PathEntries) {
  WorkDir work;
  const fs::path dir = work.dir.path();
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "empty");
  write_file(dir / "bin" / "tool3", "#!/bin/sh\n", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", (dir / "none").string() + "::" + (dir / "empty").string() + ":" + (dir / "bin").string());
    const auto found = resolve_interpreter("tool3");
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(found.value(), (dir / "bin" / "tool3").string());
    EXPECT_EQ(resolve_interpreter("absent").error().display(),
              "invalid agent command: absent (interpreter not found on $PATH)");
  }
  {
    // A relative first entry ends the search with the command rule's reason.
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    ScopedEnv path("PATH", "bin:/usr/bin");
    EXPECT_EQ(resolve_interpreter("tool3").error().reason, "command must be an absolute path; PATH lookup is not allowed");
    EXPECT_EQ(resolve_interpreter("tool3").error().subject, "bin/tool3");
    fs::current_path(old);
  }
  const std::pair<const char*, const char*> refused[] = {
      {"", "interpreter name is empty"},
      {"bin/python3", "interpreter name must be a bare program name, not a path; pass paths via `command`"},
      {"a\\b", "interpreter name must be a bare program name, not a path; pass paths via `command`"},
      {"py..3", "interpreter name must not contain `..` segments"},
      {".", "interpreter name must not contain `..` segments"},
  };
  for (const auto& [name, reason] : refused) EXPECT_EQ(resolve_interpreter(name).error().reason, reason) << name;
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(resolve_interpreter("sh").error().reason, "no $PATH set; cannot resolve interpreter");
}

TEST(AgentToken, UrlSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto token = generate_agent_token();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value().size(), 43u);
    EXPECT_EQ(token.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token.value());
  }
  EXPECT_EQ(seen.size(), 8u);
}

class PidFile : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  std::shared_ptr<base::diag::CaptureCollector> capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped{capture};

  fs::path pid_path(const char* id) { return home.path() / ".kiv" / "run" / (std::string(id) + ".pid"); }
  void put(const char* id, std::string_view content) {
    fs::create_directories(pid_path(id).parent_path());
    std::ofstream(pid_path(id)) << content;
  }
  bool logged(std::string_view message) {
    for (const auto& e : capture->events()) {
      if (e.message == message) return true;
    }
    return false;
  }
};

TEST_F(PidFile, GuardsAgainstALiveInstance) {
  base::Process sleeper = base::Process::spawn(kiv::testing::sh("exec sleep 30"));
  const pid_t pid = sleeper.pid();

  write_pid_file("echo", pid);
  EXPECT_EQ(kiv::testing::slurp(pid_path("echo")), std::to_string(pid));
  EXPECT_EQ(check_external_instance("echo"), pid);

  put("echo", "  " + std::to_string(pid) + " \n");
  EXPECT_EQ(check_external_instance("echo"), pid);

  remove_pid_file_if_owned("echo", pid + 1);
  EXPECT_TRUE(fs::exists(pid_path("echo")));
  remove_pid_file_if_owned("echo", pid);
  EXPECT_FALSE(fs::exists(pid_path("echo")));

  EXPECT_EQ(check_external_instance("missing"), std::nullopt);
  EXPECT_TRUE(capture->events().empty());
  sleeper.send_signal(SIGKILL);
  sleeper.wait();
}

TEST_F(PidFile, UnusableContentIsRemoved) {
  base::Process gone = base::Process::spawn(kiv::testing::sh("exit 0"));
  const pid_t gone_pid = gone.pid();
  gone.wait();
  for (const std::string content : {"4242x", "", "0", "-1", "1", "+-3", "99999999999"}) {
    SCOPED_TRACE(content);
    put("a", content);
    EXPECT_EQ(check_external_instance("a"), std::nullopt);
    EXPECT_FALSE(fs::exists(pid_path("a")));
    EXPECT_TRUE(logged("agent pid file content unparseable; removing"));
  }
  put("a", std::to_string(gone_pid));
  EXPECT_EQ(check_external_instance("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(pid_path("a")));
  EXPECT_TRUE(logged("stale agent pid file (process gone); removing"));
}

TEST_F(PidFile, NothingWithoutAHome) {
  ScopedEnv none{"HOME", "USERPROFILE"};
  EXPECT_EQ(agent_pid_file_path("a"), std::nullopt);
  write_pid_file("a", 1234);
  EXPECT_EQ(check_external_instance("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(home.path() / ".kiv"));
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(agent_pid_file_path("a"), fs::path("/profile/.kiv/run/a.pid"));
  }
}

TEST(AgentSignals, GroupSignalReachesTheChild) {
  // The agent starts in its own session and leaves a child of its own running.
  base::ProcessSpec spec = new_agent_command("sh");
  spec.args = {"-c", "sleep 30 & echo $!; wait"};
  spec.stdout_mode = base::Stdio::pipe;
  base::Process agent = base::Process::spawn(spec);
  const auto line = agent.read_line(base::OutputStream::out, base::wait_deadline(std::chrono::seconds(10)));
  const pid_t child = static_cast<pid_t>(std::stol(line.text));
  EXPECT_EQ(::getpgid(child), agent.pid());
  EXPECT_EQ(::getsid(agent.pid()), agent.pid());
  EXPECT_TRUE(process_alive(agent.pid()));

  signal_agent_process(agent.pid(), SIGTERM);
  agent.wait(base::wait_deadline(std::chrono::seconds(10)));
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::process_gone(child); }));

  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  signal_agent_process(0, 0);  // ignored, never the caller's own group
}

}  // namespace
}  // namespace kiv::registry
