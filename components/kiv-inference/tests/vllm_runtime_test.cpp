#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kiv/inference/runner/vllm_runtime.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace vllm_runtime_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScopedHome;
using test::write_text;

// A launcher script whose first line runs `interpreter`.
fs::path write_launcher(const fs::path& dir, const std::string& interpreter) {
  // Discovery takes the interpreter from the `#!` line and asks it for the package version, so the
  // script body hardly matters. Passing fake-python here lets FAKE_PYTHON_VERSION decide the
  // answer.
  const fs::path file = dir / "vllm-mlx";
  write_text(file, "#!" + interpreter + "\nimport sys\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// Counts newline characters, so a last line without one is not counted.
std::size_t line_count(const fs::path& file) {
  const std::string text = test::read_text(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(VllmVersion, ProbeOutputsAreJudgedByMajorAndMinor) {
  struct Case {
    std::string output;
    bool accepted;
  };
  // The lowest version accepted is 0.3. "1" passes without a minor part, and "0.3rc1" passes
  // because the minor is read up to its first non-digit. Surrounding blanks and a leading plus are
  // tolerated, a leading "v" is not. The last major is one more than 64 bits can hold, and it is
  // refused instead of counting as a huge version.
  const std::vector<Case> cases = {
      {"0.3.0\n", true},  {"0.2.9", false},   {"1", true},      {"1.0rc1", true},
      {"0.3rc1", true},   {"v0.3.0", false},  {"+1.2", true},   {"  0.4.1  \n", true},
      {"", false},        {"0", false},       {"0.x", false},   {"18446744073709551616.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vllm_mlx_version_accepted(c.output), c.accepted) << "'" << c.output << "'";
  }
  EXPECT_EQ(leading_digits_value("42rc1"), 42u);
  // No digits and overflow both yield 0, so a caller cannot tell either from a real zero.
  EXPECT_EQ(leading_digits_value("rc1"), 0u);
  EXPECT_EQ(leading_digits_value("99999999999999999999"), 0u);  // overflow
}

TEST(VllmDiscovery, OverrideNamesAnyRegularFileAndIgnoresDirectories) {
  ScopedHome home;
  write_text(home / "not-vllm", "plain text");
  {
    ScopedEnv bin("KIV_VLLM_MLX_BIN", (home / "not-vllm").c_str());
    // The override is taken without a version probe: this plain text file has no `#!` line and is
    // still returned, as a canonical path.
    EXPECT_EQ(find_vllm_mlx(), fs::canonical(home / "not-vllm"));
  }
  {
    ScopedEnv bin("KIV_VLLM_MLX_BIN", home.bin().c_str());
    EXPECT_EQ(find_vllm_mlx(), std::nullopt);
  }
}

TEST(VllmDiscovery, ProbesEachDirectoryOnceAndAcceptsByVersion) {
  ScopedHome home;
  ScopedEnv no_override("KIV_VLLM_MLX_BIN", nullptr);
  const fs::path dir = home / "tools";
  fs::create_directories(dir);
  const fs::path launcher = write_launcher(dir, test::stand_in("fake-python").string());
  // Three spellings of one directory: bare, with one trailing slash and with two. They must be
  // recognised as the same place, or the launcher would be probed three times.
  ScopedEnv path("PATH", (dir.string() + ":" + dir.string() + "/:" + dir.string() + "//").c_str());
  ScopedEnv log("FAKE_PYTHON_LOG", (home / "probes.log").c_str());
  {
    ScopedEnv version("FAKE_PYTHON_VERSION", "0.2.9");
    EXPECT_EQ(find_vllm_mlx(), std::nullopt);
    // Checked in this block because the later lookups probe again with the same log still set.
    EXPECT_EQ(line_count(home / "probes.log"), 1u);
  }
  {
    ScopedEnv version("FAKE_PYTHON_VERSION", "0.3.0");
    EXPECT_EQ(find_vllm_mlx(), fs::canonical(launcher));
  }
  {
    ScopedEnv version("FAKE_PYTHON_VERSION", nullptr);  // the package is not installed
    EXPECT_EQ(find_vllm_mlx(), std::nullopt);
  }
}

TEST(VllmDiscovery, SkipsEnvLaunchersCompiledFilesAndLooksUnderHome) {
  ScopedHome home;
  ScopedEnv no_override("KIV_VLLM_MLX_BIN", nullptr);
  // This version would be accepted, so the two launchers on PATH are passed over for their form
  // and not for their version.
  ScopedEnv version("FAKE_PYTHON_VERSION", "1.0");
  const fs::path env_dir = home / "env-launcher";
  const fs::path elf_dir = home / "compiled";
  fs::create_directories(env_dir);
  write_launcher(env_dir, "/usr/bin/env python3");
  // The literal is split because E is a hex digit and would be read as part of the `\x7f` escape.
  // The explicit length of 8 keeps the zero byte, which would otherwise end the string.
  write_text(elf_dir / "vllm-mlx", std::string("\x7f" "ELF\xff\xfe\x00\x01", 8));
  const fs::path good = write_launcher(home / ".local/bin", test::stand_in("fake-python").string());
  // The good launcher's directory is left out of PATH, so finding it proves that `.local/bin`
  // under the home is searched as well.
  ScopedEnv path("PATH", (env_dir.string() + ":" + elf_dir.string()).c_str());
  EXPECT_EQ(find_vllm_mlx(), fs::canonical(good));
}

TEST(VllmDiscovery, FindOnPathTakesTheFirstRegularFile) {
  ScopedHome home;
  fs::create_directories(home / "a/uv");  // a directory of that name does not count
  write_text(home / "b/uv", "");
  write_text(home / "c/uv", "");
  ScopedEnv path("PATH", ((home / "a").string() + ":" + (home / "b").string() + ":" + (home / "c").string()).c_str());
  EXPECT_EQ(find_on_path("uv"), home / "b/uv");
  EXPECT_EQ(find_on_path("missing"), std::nullopt);
  ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(find_on_path("uv"), std::nullopt);
}

TEST(VllmRuntime, PortsUrlsAndExitStatusTexts) {
  const std::uint16_t port = allocate_local_port();
  EXPECT_GT(port, 0);
  // The port is free again: it can be bound on the loopback address.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Without SO_REUSEADDR this bind fails if the allocator still holds the port. The allocator
  // hands out a number, not a reservation.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  EXPECT_EQ(local_base_url(8123), "http://127.0.0.1:8123");
  // A process ends with either an exit code or a signal, so one of the first two arguments is
  // empty.
  EXPECT_EQ(exit_status_text(2, std::nullopt), "exit status: 2");
  EXPECT_EQ(exit_status_text(std::nullopt, SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(std::nullopt, SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)");
}

// Turns the provisioning exception into its text for direct comparison. Success gives a marker
// that matches none of the expected messages, and other exception types pass through to the test.
std::string provision_error() {
  try {
    kiv::testing::run(provision_vllm_mlx("https://uv.example/install"));
  } catch (const VllmProvisionError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(VllmProvisioning, WithoutUvFailsBeforeCreatingAnything) {
  ScopedHome home;
  EXPECT_EQ(provision_error(),
            "`uv` is required to provision the vllm-mlx runtime but was not found on PATH; install uv "
            "(https://uv.example/install) or `pip install vllm-mlx` yourself");
  // Shows that uv is looked up before the runtime directory is made.
  EXPECT_FALSE(fs::exists(home / ".kiv"));
}

TEST(VllmProvisioning, RunsBothStepsAndReturnsTheManagedExecutable) {
  ScopedHome home;
  // No PATH is set here: a link in home.bin() is enough for uv to be found while the ScopedHome
  // lives.
  test::link_stand_in(home.bin(), "uv", "uv");
  ScopedEnv log("FAKE_UV_LOG", (home / "uv.log").c_str());
  const fs::path runtime = home / ".kiv/visual-runtime";
  EXPECT_EQ(kiv::testing::run(provision_vllm_mlx()), runtime / "bin/vllm-mlx");
  const auto runs = test::json_lines(home / "uv.log");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], json::Value::array({"venv", "--python", "python3", runtime.string()}));
  // Naming the new environment's own Python makes pip install into that environment.
  EXPECT_EQ(runs[1], json::Value::array({"pip", "install", "--python", (runtime / "bin/python").string(),
                                         "vllm-mlx>=0.3.0"}));
  // A second call runs both steps again.
  kiv::testing::run(provision_vllm_mlx());
  EXPECT_EQ(test::json_lines(home / "uv.log").size(), 4u);
}

TEST(VllmProvisioning, StepFailuresCarryTheStepAndUvsStatus) {
  ScopedHome home;
  test::link_stand_in(home.bin(), "uv", "uv");
  {
    ScopedEnv fail("FAKE_UV_FAIL", "pip");
    EXPECT_EQ(provision_error(),
              "provisioning step `pip-install` failed: uv exited with exit status: 2: fake uv: pip failed");
  }
  {
    ScopedEnv fail("FAKE_UV_FAIL", "venv");
    ScopedEnv code("FAKE_UV_EXIT_CODE", "7");
    EXPECT_EQ(provision_error(), "provisioning step `venv` failed: uv exited with exit status: 7: fake uv: venv failed");
  }
  {
    // Both steps succeed here but leave no executable, which the final check reports. An install
    // completed by an earlier block would defeat this case.
    ScopedEnv skip("FAKE_UV_SKIP_INSTALL", "1");
    EXPECT_EQ(provision_error(),
              "vllm-mlx still not found after provisioning into " + (home / ".kiv/visual-runtime").string());
  }
  {
    // A regular file now blocks the directory's path. The system's own reason follows the prefix,
    // so `rfind` with position 0 tests just the start. This block comes last because it leaves the
    // file in place.
    fs::remove_all(home / ".kiv");
    write_text(home / ".kiv", "a file where the directory should be");
    EXPECT_EQ(provision_error().rfind("provisioning step `mkdir` failed: ", 0), 0u);
  }
}

TEST(VllmSpawn, ServersListenOnLoopbackWithOneLogPairPerPortAndDieWithTheirHandle) {
  ScopedHome home;
  ScopedEnv log("FAKE_VLLM_LOG", (home / "starts.log").c_str());
  ScopedEnv mode("FAKE_VLLM_MODE", "silent");
  const std::uint16_t p1 = allocate_local_port();
  const std::uint16_t p2 = allocate_local_port();
  // Kept outside the block so that the process can still be checked once its handle is gone.
  pid_t pid1 = 0;
  {
    auto s1 = spawn_vllm_mlx_server(test::stand_in("vllm-mlx"), "org/model-a", p1);
    auto s2 = spawn_vllm_mlx_server(test::stand_in("vllm-mlx"), "org/model-b", p2);
    pid1 = s1->pid();
    EXPECT_TRUE(vllm_server_alive(s1.get()));
    const fs::path logs = home / ".kiv/logs";
    ASSERT_TRUE(kiv::testing::eventually([&] {
      return test::read_text(logs / ("vllm-mlx-" + std::to_string(p2) + ".stderr.log")).find("starting") !=
             std::string::npos;
    }));
    // Both start records must be present before the loop below reads them.
    ASSERT_TRUE(kiv::testing::eventually([&] { return test::json_lines(home / "starts.log").size() == 2; }));
    // Each server writes its own log when it gets to it.
    EXPECT_TRUE(kiv::testing::eventually([&] {
      return test::read_text(logs / ("vllm-mlx-" + std::to_string(p1) + ".stdout.log")).find("org/model-a on 127.0.0.1") !=
             std::string::npos;
    }));
    EXPECT_TRUE(kiv::testing::eventually([&] {
      return test::read_text(logs / ("vllm-mlx-" + std::to_string(p2) + ".stdout.log")).find("org/model-b") !=
             std::string::npos;
    }));
    for (const auto& start : test::json_lines(home / "starts.log")) {
      const auto& args = start["args"].as_array();
      // The six are serve, model, --host, address, --port and port. Model and port differ between
      // the servers, and the records may come in either order, so the loop skips those two.
      ASSERT_EQ(args.size(), 6u);
      EXPECT_EQ(args[0], json::Value("serve"));
      EXPECT_EQ(args[2], json::Value("--host"));
      EXPECT_EQ(args[3], json::Value("127.0.0.1"));
      EXPECT_EQ(args[4], json::Value("--port"));
    }
  }
  // Both handles were destroyed at the closing brace. The process may take a moment to vanish,
  // hence the polling.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::process_gone(pid1); }));
}

TEST(VllmSpawn, StartErrorsAndLivenessOfAnExitedServer) {
  ScopedHome home;
  ScopedEnv unset_home("HOME", nullptr);  // output then goes to the null device
  try {
    spawn_vllm_mlx_server(home / "no-such-program", "m", allocate_local_port());
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // A missing program is reported by the spawn call itself, with the bare system message and no
    // prefix.
    EXPECT_EQ(std::string(e.what()), "No such file or directory");
  }
  ScopedEnv mode("FAKE_VLLM_MODE", "exit");
  auto server = spawn_vllm_mlx_server(test::stand_in("vllm-mlx"), "m", allocate_local_port());
  EXPECT_TRUE(kiv::testing::eventually([&] { return !server->alive(); }));
  // Asked once more to show that the answer stays false after the exit has been noticed.
  EXPECT_FALSE(server->alive());
  EXPECT_FALSE(vllm_server_alive(nullptr));
}

TEST(VllmSpawn, AServerEndsWithTheProcessThatStartedIt) {
  if (!kiv::testing::kForkedParentsWork) GTEST_SKIP() << "a forked parent cannot start children under this sanitizer";
  ScopedHome home;
  ScopedEnv mode("FAKE_VLLM_MODE", "silent");
  // The callback runs in a forked process, and its result comes back with that process's pid.
  // `release()` gives up the handle, so its destructor cannot end the server in the parent's
  // place.
  const auto [parent, server] = kiv::testing::fork_parent_of([] {
    // Kept running by the fork until its end.
    return spawn_vllm_mlx_server(test::stand_in("vllm-mlx"), "m", allocate_local_port()).release()->pid();
  });
  // Also guards the clean-up below: with a pid of 0, `kill(-server, ...)` would signal the test's
  // own process group.
  ASSERT_GT(server, 0);
  EXPECT_FALSE(kiv::testing::process_gone(server));
  // Killed outright, the parent drops no handle: the parent-death signal ends the server.
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  const bool gone = kiv::testing::eventually([&] { return kiv::testing::process_gone(server); }, 5s);
  EXPECT_TRUE(gone);
  // A negative pid addresses the server's process group, so a failed test leaves no server
  // running.
  if (!gone) ::kill(-server, SIGKILL);
}

}  // namespace
}  // namespace kiv::inference
