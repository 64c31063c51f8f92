/*
 * Drives the vLLM server pool against real child processes: fake `vllm-mlx` and `uv` programs,
 * steered through environment variables. ensure_server starts a server on a port of its choice,
 * polls its health until it answers or the limit passes, and returns the model with that server's
 * endpoint. The fakes log their starts and health requests in the scratch home, and the tests
 * count those lines to tell a reused server from a new one. Pool events are captured too, so a
 * test can check what was reported.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/inference/runner/vllm_pool.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/process.hpp"
#include "stand_ins.hpp"

namespace kiv::inference {
namespace vllm_pool_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScopedHome;

// The endpoint given here is not the one in use afterwards: the pool returns a copy of the model
// with the address of the server it started. The runtime model name is kept.
ModelSchema vllm_model(const std::string& id = "local/qwen-vl") {
  ModelSchema m;
  m.id = id;
  m.name = "Qwen VL";
  m.source = VllmMlxSource{"http://127.0.0.1:1/", "mlx-community/Qwen2-VL-2B"};
  return m;
}

// Polling every 50 ms keeps the tests quick; the startup limit is what each test chooses.
VllmPoolSettings fast(std::chrono::milliseconds limit) {
  VllmPoolSettings s;
  s.startup_limit = limit;
  s.poll_interval = 50ms;
  return s;
}

// Returns the text of the expected failure. If the server starts after all, the caller gets "(no
// error)", which matches none of the expected messages, so the test fails with a readable
// difference.
std::string ensure_error(VllmServerPool& pool, const ModelSchema& model) {
  try {
    kiv::testing::run(pool.ensure_server(model));
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.kind(), InferenceError::Kind::inference_failed);
    return e.display();
  }
  return "(no error)";
}

class VllmPoolTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the variables are restored before the scratch home goes.
  ScopedHome home;
  ScopedEnv bin{"KIV_VLLM_MLX_BIN", test::stand_in("vllm-mlx").c_str()};
  ScopedEnv starts{"FAKE_VLLM_LOG", (home / "starts.log").c_str()};
  ScopedEnv probes{"FAKE_VLLM_HEALTH_LOG", (home / "health.log").c_str()};
  std::shared_ptr<base::diag::CaptureCollector> capture = std::make_shared<base::diag::CaptureCollector>();
  // Has to come after the collector it installs, and is removed before that one is destroyed.
  base::diag::ScopedCollector scope{capture};

  // The fake server writes one line per health request, so counting line feeds counts the probes.
  std::size_t health_probes() {
    const std::string text = test::read_text(home / "health.log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The newest start is on the last line. Call this only after a server has been started, since an
  // empty log has no last entry.
  pid_t last_pid() { return static_cast<pid_t>(*test::json_lines(home / "starts.log").back()["pid"].get_i64()); }
};

TEST_F(VllmPoolTest, AServerHealthyAfterADelayIsReadyAndThenReusedWithoutAProbe) {
  // Well inside the 20 s limit, yet long enough to measure: had ensure_server returned right after
  // the spawn, the elapsed time below would be too short.
  ScopedEnv delay("FAKE_VLLM_DELAY", "1.5");
  VllmServerPool pool(fast(20s));
  const auto started = std::chrono::steady_clock::now();
  const ModelSchema served = kiv::testing::run(pool.ensure_server(vllm_model()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);

  const auto port = kiv::testing::run(pool.port_of("local/qwen-vl"));
  ASSERT_TRUE(port);
  const auto& source = std::get<VllmMlxSource>(served.source);
  EXPECT_EQ(source.endpoint, "http://127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(source.model_name, "mlx-community/Qwen2-VL-2B");
  EXPECT_EQ(served.id, "local/qwen-vl");
  EXPECT_GT(health_probes(), 1u);  // 503 answers came first

  const auto starting = capture->find_event("starting supervised vllm-mlx server");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->target, "kiv_inference::vllm_pool");
  EXPECT_EQ(starting->field_text("runtime_model"), "mlx-community/Qwen2-VL-2B");
  EXPECT_EQ(starting->field_text("port"), std::to_string(*port));
  const auto ready = capture->find_event("vllm-mlx server ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->field_text("endpoint"), source.endpoint);

  // Taken before the second call and compared after it: a server that is known to be ready is
  // handed out without another health request.
  const std::size_t probes = health_probes();
  const ModelSchema again = kiv::testing::run(pool.ensure_server(vllm_model()));
  EXPECT_EQ(again, served);
  EXPECT_EQ(health_probes(), probes);
  EXPECT_EQ(test::json_lines(home / "starts.log").size(), 1u);
}

TEST_F(VllmPoolTest, AKilledServerIsRespawnedOnANewPortAndSaysSo) {
  VllmServerPool pool(fast(20s));
  const ModelSchema first = kiv::testing::run(pool.ensure_server(vllm_model()));
  const pid_t pid = last_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reapable, not only a zombie: the pool learns of the death from waitpid.
  ASSERT_TRUE(kiv::testing::eventually([&] { return kiv::testing::child_reapable(pid); }));

  const ModelSchema second = kiv::testing::run(pool.ensure_server(vllm_model()));
  // The new server has another port, so an endpoint kept from the first call is stale. Callers
  // must use the model returned by the latest call.
  EXPECT_NE(std::get<VllmMlxSource>(second.source).endpoint, std::get<VllmMlxSource>(first.source).endpoint);
  const auto respawned = capture->find_event("supervised vllm-mlx server died; respawning");
  ASSERT_TRUE(respawned);
  EXPECT_EQ(respawned->level, base::diag::Level::info);  // mended here: nothing for the user to do
  EXPECT_EQ(respawned->field_text("model"), "local/qwen-vl");
  EXPECT_EQ(test::json_lines(home / "starts.log").size(), 2u);
}

TEST_F(VllmPoolTest, AServerThatNeverAnswersFailsWithItsEndpointAndIsKilled) {
  ScopedEnv mode("FAKE_VLLM_MODE", "unhealthy");
  VllmServerPool pool(fast(700ms));
  const std::string error = ensure_error(pool, vllm_model());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The port that follows is not known beforehand.
  EXPECT_EQ(error.rfind("inference failed: vllm-mlx server did not become healthy at http://127.0.0.1:", 0), 0u) << error;
  // A limit of 700 ms is printed as a fraction of a second.
  EXPECT_TRUE(error.ends_with(" within 0.7s")) << error;
  // The process may take a moment to disappear after the kill, hence the wait.
  EXPECT_TRUE(kiv::testing::eventually([&] { return kiv::testing::process_gone(last_pid()); }));
  // A failed start leaves no entry behind, so the pool reports no port for the model.
  EXPECT_EQ(kiv::testing::run(pool.port_of("local/qwen-vl")), std::nullopt);
}

TEST_F(VllmPoolTest, TheLimitIsReportedInWholeSecondsByDefault) {
  ScopedEnv mode("FAKE_VLLM_MODE", "silent");
  VllmServerPool pool(fast(1s));
  const std::string error = ensure_error(pool, vllm_model());
  EXPECT_TRUE(error.ends_with(" within 1s")) << error;
  // The default limit is read from fresh settings, which avoids waiting two minutes for it.
  EXPECT_EQ(VllmPoolSettings{}.startup_limit, 120s);
}

TEST_F(VllmPoolTest, AServerThatExitsDuringStartupPointsAtItsLog) {
  ScopedEnv mode("FAKE_VLLM_MODE", "exit");
  // The limit is generous on purpose: the error must come from noticing the exit, not from running
  // out of time.
  VllmServerPool pool(fast(20s));
  const std::string error = ensure_error(pool, vllm_model());
  // The pool chose the port, so the test reads it back from the sixth argument in the logged
  // command line.
  const std::string port = test::json_lines(home / "starts.log").back()["args"][5].as_string();
  EXPECT_EQ(error, "inference failed: vllm-mlx server exited during startup (see ~/.kiv/logs/vllm-mlx-" + port +
                       ".stderr.log)");
  // The server's stderr goes to a file named after its port, and that file must hold what the fake
  // wrote before it exited.
  EXPECT_NE(test::read_text(home / (".kiv/logs/vllm-mlx-" + port + ".stderr.log")).find("starting (exit)"),
            std::string::npos);
}

// One pool goes through all the failures in turn, so none may leave behind state that alters the
// next. Each block's variables end with it, which brings back the fixture's binary.
TEST_F(VllmPoolTest, RuntimeAndStartFailures) {
  VllmServerPool pool(fast(20s));
  {
    // Null unsets the variable the fixture had set, so the pool has to look for `uv`, which is not
    // there yet.
    ScopedEnv no_bin("KIV_VLLM_MLX_BIN", nullptr);
    EXPECT_EQ(ensure_error(pool, vllm_model()),
              "inference failed: vllm-mlx runtime unavailable: `uv` is required to provision the vllm-mlx runtime "
              "but was not found on PATH; install uv (https://docs.astral.sh/uv/getting-started/installation/) or "
              "`pip install vllm-mlx` yourself");
  }
  {
    ScopedEnv no_bin("KIV_VLLM_MLX_BIN", nullptr);
    // From here on `uv` is found, so the failure moves on to the provisioning step the fake is
    // told to fail.
    test::link_stand_in(home.bin(), "uv", "uv");
    ScopedEnv fail("FAKE_UV_FAIL", "venv");
    EXPECT_EQ(ensure_error(pool, vllm_model()),
              "inference failed: vllm-mlx runtime unavailable: provisioning step `venv` failed: uv exited with exit "
              "status: 2: fake uv: venv failed");
  }
  {
    // Written as a plain file without the execute bit, so it exists but starting it is refused by
    // the system.
    test::write_text(home / "not-executable", "#!/bin/sh\n");
    ScopedEnv not_exec("KIV_VLLM_MLX_BIN", (home / "not-executable").c_str());
    EXPECT_EQ(ensure_error(pool, vllm_model()), "inference failed: failed to spawn vllm-mlx serve: Permission denied");
  }
  ModelSchema remote = vllm_model();
  // A model with another kind of source is refused with an error that names the model.
  remote.source = RemoteApiSource{};
  EXPECT_EQ(ensure_error(pool, remote), "inference failed: model local/qwen-vl is not served by vllm-mlx");
}

// With no binary named and `uv` at hand, the pool first builds a runtime under the home directory
// and then starts the server from it. This is the one test that takes provisioning through to a
// served model.
TEST_F(VllmPoolTest, ProvisionedRuntimeServesTheModel) {
  ScopedEnv no_bin("KIV_VLLM_MLX_BIN", nullptr);
  test::link_stand_in(home.bin(), "uv", "uv");
  VllmServerPool pool(fast(20s));
  const ModelSchema served = kiv::testing::run(pool.ensure_server(vllm_model()));
  EXPECT_TRUE(fs::is_regular_file(home / ".kiv/visual-runtime/bin/vllm-mlx"));
  EXPECT_EQ(std::get<VllmMlxSource>(served.source).model_name, "mlx-community/Qwen2-VL-2B");
}

}  // namespace
}  // namespace kiv::inference
