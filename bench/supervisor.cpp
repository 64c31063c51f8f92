// The agent supervisor's file work next to the plainest way of doing the same, same run.
//
//   mirror  a mirror run (legacy list, every manifest, the reap) after one spec of 10, 100 or
//           1,000 changed, next to one atomic write of the same legacy list bytes
//   tail    the last 100 lines of a 1 GiB log through tail_agent_log, next to `tail -n 100` on
//           the same file (output to /dev/null). The log's first part is a hole of the file
//           system; both sides read only its end.
// Each of these times both sides in every iteration and reports ratio = ours / reference time.
//
//   flood   an agent writing 2 GiB to its standard output as fast as it can, under the default
//           log limit (16 MiB): the largest size its live log reached (sampled by a thread that
//           stats it in a loop) as a ratio to the limit (peak_over_limit; 1 is the ideal).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/registry/log_tail.hpp"
#include "kiv/registry/supervisor.hpp"
#include "kiv/registry/supervisor_agents.hpp"
#include "kiv/testing/private_programs.hpp"
#include "kiv/testing/build_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kiv::registry::AgentProcessSpec;

// A scratch directory under the system's temporary directory, removed at the end.
struct Scratch {
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

template <class Ours, class Reference>
void ratio(benchmark::State& state, Ours ours, Reference reference) {
  using clock = std::chrono::steady_clock;
  double ours_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    ours();
    const auto t1 = clock::now();
    reference();
    const auto t2 = clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    reference_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours_s / reference_s;
}

std::vector<AgentProcessSpec> agents(int count) {
  std::vector<AgentProcessSpec> specs;
  for (int i = 0; i < count; ++i) {
    const std::string id = "agent-" + std::to_string(i);
    specs.push_back(AgentProcessSpec{.id = id,
                                     .name = "Agent " + std::to_string(i),
                                     .command = "/opt/agents/bin/" + id,
                                     .args = {"--serve", "--port", std::to_string(9000 + i)},
                                     .env = {{"LEVEL", "info"}},
                                     .token = std::string(43, 't'),
                                     .capabilities = {"files"}});
  }
  return specs;
}

void BM_MirrorAfterOneChange_vs_AtomicListWrite(benchmark::State& state) {
  Scratch scratch;
  const fs::path legacy = scratch.path / "state/agents.json";
  const fs::path reference = scratch.path / "reference/agents.json";
  fs::create_directories(reference.parent_path());
  std::vector<AgentProcessSpec> specs = agents(static_cast<int>(state.range(0)));
  kiv::registry::write_manifest_mirror(legacy, specs);
  int round = 0;
  ratio(
      state,
      [&] {
        specs[specs.size() / 2].args.back() = std::to_string(++round);
        benchmark::DoNotOptimize(kiv::registry::write_manifest_mirror(legacy, specs));
      },
      [&] {
        const std::string bytes = kiv::registry::write_agent_list(kiv::registry::Manifest{.agents = specs});
        kiv::base::write_file_atomic(reference, bytes, {.mode = 0600, .keep_existing_mode = false});
      });
}
BENCHMARK(BM_MirrorAfterOneChange_vs_AtomicListWrite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void run_tail(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "tail";
  std::string count = "-n";
  std::string lines = "100";
  std::string path = log.string();
  char* argv[] = {program.data(), count.data(), lines.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tail", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_TailOneGiBLog_vs_tail(benchmark::State& state) {
  Scratch scratch;
  const fs::path log = scratch.path / "agent.stdout.log";
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  constexpr std::uint64_t kWritten = std::uint64_t{64} << 20;
  {
    std::ofstream create(log, std::ios::binary);
  }
  fs::resize_file(log, kSize - kWritten);
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    const std::string line = "2026-01-01T00:00:00Z INFO agent served a request in 12 ms (status 200)\n";
    std::uint64_t written = 0;
    std::string block;
    while (block.size() + line.size() <= (1u << 20)) block += line;
    while (written + block.size() <= kWritten) {
      out << block;
      written += block.size();
    }
    out << std::string(kWritten - written - 1, 'x') << '\n';
  }
  ratio(
      state,
      [&] { benchmark::DoNotOptimize(kiv::registry::tail_agent_log(log, 100, 0)); },
      [&] { run_tail(log); });
}
BENCHMARK(BM_TailOneGiBLog_vs_tail)->Unit(benchmark::kMillisecond);

boost::asio::awaitable<void> start_until_running(kiv::registry::Supervisor supervisor) {
  auto started = co_await kiv::registry::supervisor_start_agent(supervisor, "bench");
  if (!started.ok()) throw std::runtime_error(started.error().display());
  for (;;) {
    auto view = co_await kiv::registry::supervisor_get_agent(supervisor, "bench");
    if (view && view->status == kiv::registry::AgentRunState::running) co_return;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> stop_agent(kiv::registry::Supervisor supervisor) {
  auto stopped = co_await kiv::registry::supervisor_stop_agent(supervisor, "bench", kiv::registry::StopSignal::term);
  if (!stopped.ok()) throw std::runtime_error(stopped.error().display());
}

void BM_AgentStartStop_vs_DetachedSpawnWait(benchmark::State& state) {
  Scratch scratch;
  // A copy outside the scratch directories, which the supervisor refuses commands from.
  const std::string program = kiv::testing::private_program(kiv::testing::stand_ins_dir() + "/agent").string();
  const std::vector<std::string> args = {"sleep", "300"};
  ::setenv("HOME", scratch.path.c_str(), 1);  // the pid files go under the scratch home
  kiv::base::AsyncRuntime runtime(kiv::base::AsyncRuntimeOptions{.worker_threads = 2});
  auto opened = kiv::registry::open_supervisor(scratch.path / ".kiv/agents.json", scratch.path / ".kiv/logs");
  if (!opened.ok()) throw std::runtime_error(opened.error().display());
  const kiv::registry::Supervisor supervisor = std::move(opened).value();
  AgentProcessSpec spec{.id = "bench", .name = "bench", .command = program, .args = args};
  spec.restart = kiv::registry::RestartPolicy::never;
  auto stored = runtime.block_on(kiv::registry::supervisor_upsert_agent(supervisor, spec));
  if (!stored.ok()) throw std::runtime_error(stored.error().display());

  kiv::base::ProcessSpec plain;
  plain.program = program;
  plain.args = args;
  const kiv::base::DetachedOutput output{.stdout_path = (scratch.path / "plain.stdout.log").string(),
                                         .stderr_path = (scratch.path / "plain.stderr.log").string(),
                                         .create_mode = 0600};
  ratio(
      state,
      [&] {
        runtime.block_on(start_until_running(supervisor));
        runtime.block_on(stop_agent(supervisor));
      },
      [&] {
        const pid_t pid = kiv::base::spawn_detached(plain, output);
        ::kill(-pid, SIGTERM);
        kiv::base::wait_child(pid);
      });
}
BENCHMARK(BM_AgentStartStop_vs_DetachedSpawnWait)->Unit(benchmark::kMillisecond);

boost::asio::awaitable<bool> agent_stopped(kiv::registry::Supervisor supervisor) {
  auto view = co_await kiv::registry::supervisor_get_agent(supervisor, "flood");
  co_return view && view->status == kiv::registry::AgentRunState::stopped;
}

void BM_FloodingAgentsLiveLog_vs_Limit(benchmark::State& state) {
  const std::string program = kiv::testing::private_program(kiv::testing::stand_ins_dir() + "/agent").string();
  double worst = 0;
  for (auto _ : state) {
    Scratch scratch;
    ::setenv("HOME", scratch.path.c_str(), 1);
    kiv::base::AsyncRuntime runtime(kiv::base::AsyncRuntimeOptions{.worker_threads = 2});
    auto opened = kiv::registry::open_supervisor(scratch.path / ".kiv/agents.json", scratch.path / ".kiv/logs");
    if (!opened.ok()) throw std::runtime_error(opened.error().display());
    const kiv::registry::Supervisor supervisor = std::move(opened).value();
    const std::uint64_t limit = supervisor.timings().log_limit_bytes;
    AgentProcessSpec spec{.id = "flood", .name = "flood", .command = program, .args = {"flood", "2147483648"}};
    spec.restart = kiv::registry::RestartPolicy::never;
    auto stored = runtime.block_on(kiv::registry::supervisor_upsert_agent(supervisor, spec));
    if (!stored.ok()) throw std::runtime_error(stored.error().display());

    const fs::path log = scratch.path / ".kiv/logs/flood.stdout.log";
    std::atomic<bool> done{false};
    std::uint64_t peak = 0;
    std::thread sampler([&] {
      while (!done.load(std::memory_order_relaxed)) {
        struct stat st {};
        if (::stat(log.c_str(), &st) == 0) peak = std::max<std::uint64_t>(peak, static_cast<std::uint64_t>(st.st_size));
      }
    });
    auto started = runtime.block_on(kiv::registry::supervisor_start_agent(supervisor, "flood"));
    if (!started.ok()) throw std::runtime_error(started.error().display());
    while (!runtime.block_on(agent_stopped(supervisor))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    sampler.join();
    worst = std::max(worst, static_cast<double>(peak) / static_cast<double>(limit));
  }
  state.counters["peak_over_limit"] = worst;
}
BENCHMARK(BM_FloodingAgentsLiveLog_vs_Limit)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
