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
//           stats it in a loop) as a ratio to the limit (peak_over_limit; 1 is the ideal), and
//           the host's CPU time and the agent's throughput next to the same agent under the
//           earlier timer rotation (cpu_ratio, throughput_ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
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

// The rotation as it was before the logs were watched as they grow, for the flood's reference:
// the last `limit` bytes read into memory, written to `<log>.1` through the synced atomic writer,
// what came meanwhile read too, the log emptied and that written back.
void reference_rotate(const fs::path& log, std::uint64_t limit) {
  const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= limit) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string kept(static_cast<std::size_t>(limit), '\0');
  std::size_t got = 0;
  while (got < kept.size()) {
    const ssize_t n = ::pread(fd, kept.data() + got, kept.size() - got, static_cast<off_t>(size - limit + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  kept.resize(got);
  if (const auto nl = kept.find('\n'); nl != std::string::npos && nl + 1 < kept.size()) kept.erase(0, nl + 1);
  kiv::base::write_file_atomic(log.string() + ".1", kept, {.mode = 0600, .keep_existing_mode = false});
  std::string later;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(size + later.size()));
    if (n <= 0 || later.size() >= limit) break;
    later.append(chunk, static_cast<std::size_t>(n));
  }
  if (::ftruncate(fd, 0) == 0 && !later.empty()) {
    const int append = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (append >= 0) {
      (void)kiv::base::write_all(append, later);
      ::close(append);
    }
  }
  ::close(fd);
}

double cpu_seconds(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The largest size `log` reaches while it runs, looked at in a loop; its own CPU time is kept
// apart so that the host's can be told without it.
class PeakSampler {
 public:
  explicit PeakSampler(fs::path log)
      : log_(std::move(log)), thread_([this] {
          const double began = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
          while (!done_.load(std::memory_order_relaxed)) {
            struct stat st {};
            if (::stat(log_.c_str(), &st) == 0) peak_ = std::max<std::uint64_t>(peak_, static_cast<std::uint64_t>(st.st_size));
          }
          own_cpu_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - began;
        }) {}
  // The peak and the sampler's CPU seconds.
  std::pair<std::uint64_t, double> finish() {
    done_ = true;
    thread_.join();
    return {peak_, own_cpu_};
  }

 private:
  fs::path log_;
  std::atomic<bool> done_{false};
  std::uint64_t peak_ = 0;
  double own_cpu_ = 0;
  std::thread thread_;
};

struct FloodRun {
  std::uint64_t peak = 0;
  double host_cpu = 0;   // seconds of this process's CPU, the sampler's left out
  double seconds = 0;    // from the start to the agent's exit
  double agent_cpu = 0;  // seconds of the agent's CPU, its pipeline's processes together
};

// The CPU seconds of this process's reaped children (the agent's shell counts the pipeline it
// waited for).
double children_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr std::uint64_t kFloodBytes = std::uint64_t{2} << 30;

// The flooding agent: `program` with `args`, which print kFloodBytes bytes of 64-byte lines.
struct Flooder {
  std::string program;
  std::vector<std::string> args;
};

// The agent floods under the supervisor, which rotates its log.
FloodRun flood_supervised(const Flooder& flooder) {
  Scratch scratch;
  ::setenv("HOME", scratch.path.c_str(), 1);
  kiv::base::AsyncRuntime runtime(kiv::base::AsyncRuntimeOptions{.worker_threads = 2});
  auto opened = kiv::registry::open_supervisor(scratch.path / ".kiv/agents.json", scratch.path / ".kiv/logs");
  if (!opened.ok()) throw std::runtime_error(opened.error().display());
  const kiv::registry::Supervisor supervisor = std::move(opened).value();
  AgentProcessSpec spec{.id = "flood", .name = "flood", .command = flooder.program, .args = flooder.args};
  spec.restart = kiv::registry::RestartPolicy::never;
  auto stored = runtime.block_on(kiv::registry::supervisor_upsert_agent(supervisor, spec));
  if (!stored.ok()) throw std::runtime_error(stored.error().display());

  PeakSampler sampler(scratch.path / ".kiv/logs/flood.stdout.log");
  const double agent0 = children_cpu_seconds();
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = runtime.block_on(kiv::registry::supervisor_start_agent(supervisor, "flood"));
  if (!started.ok()) throw std::runtime_error(started.error().display());
  while (!runtime.block_on(agent_stopped(supervisor))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto [peak, sampler_cpu] = sampler.finish();
  return FloodRun{peak, cpu1 - cpu0 - sampler_cpu, std::chrono::duration<double>(t1 - t0).count(),
                  children_cpu_seconds() - agent0};
}

// The same agent spawned plainly, its log rotated by `reference_rotate` every check interval.
FloodRun flood_reference(const Flooder& flooder, std::uint64_t limit, std::chrono::milliseconds interval) {
  Scratch scratch;
  kiv::base::ProcessSpec command;
  command.program = flooder.program;
  command.args = flooder.args;
  const fs::path log = scratch.path / "flood.stdout.log";
  const kiv::base::DetachedOutput output{.stdout_path = log.string(),
                                         .stderr_path = (scratch.path / "flood.stderr.log").string(),
                                         .create_mode = 0600};
  PeakSampler sampler(log);
  std::atomic<bool> exited{false};
  const double agent0 = children_cpu_seconds();
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = kiv::base::spawn_detached(command, output);
  std::thread rotator([&] {
    while (!exited.load()) {
      std::this_thread::sleep_for(interval);
      reference_rotate(log, limit);
    }
  });
  kiv::base::wait_child(pid);
  const auto t1 = std::chrono::steady_clock::now();
  exited = true;
  rotator.join();
  const double cpu1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto [peak, sampler_cpu] = sampler.finish();
  return FloodRun{peak, cpu1 - cpu0 - sampler_cpu, std::chrono::duration<double>(t1 - t0).count(),
                  children_cpu_seconds() - agent0};
}

// An agent writing 2 GiB as fast as it can under the default limit, supervised, next to the same
// agent whose log is rotated the way it was before the logs were watched as they grow (a timer
// every check interval, the kept part read into memory and written back synced). Counters:
// peak_over_limit (the supervised live log's largest size over the limit, worst iteration),
// reference_peak_over_limit, cpu_ratio (the host's CPU seconds, ours over the reference's, the
// sampler's own left out), throughput_ratio (the agent's bytes a second, ours over the
// reference's) and agent_cpu_ratio (the agent's own CPU seconds, ours over the reference's),
// summed over the iterations, which take turns at going first.
//
// The agent writes 4 KiB at a time (what `head` reads from its pipe at once), from the top of its
// log (the flood stand-in, `after_a_line` 0) or after the short line the agent stand-in starts
// with (1), so that every write straddles two pages. The reference's truncation puts the writes
// back on page boundaries, as it drops what the agent wrote meanwhile; a rotation that keeps every
// write moves the log by whole blocks and cannot. The first row compares the rotations for the
// same writes on both sides.
void BM_FloodingAgentsLiveLog_vs_Limit(benchmark::State& state) {
  const bool after_a_line = state.range(0) != 0;
  const Flooder flooder =
      after_a_line
          ? Flooder{kiv::testing::private_program(kiv::testing::stand_ins_dir() + "/agent").string(),
                    {"flood", std::to_string(kFloodBytes)}}
          : Flooder{kiv::testing::private_program(kiv::testing::stand_ins_dir() + "/flood").string(),
                    {std::to_string(kFloodBytes)}};
  const kiv::registry::SupervisorTimings timings;
  double worst = 0;
  double reference_worst = 0;
  FloodRun ours_total;
  FloodRun reference_total;
  bool ours_first = true;
  for (auto _ : state) {
    // Whichever goes second runs faster, by up to a tenth (what the first leaves the kernel to
    // finish, its files' removal among it): the two take turns.
    FloodRun ours;
    FloodRun reference;
    if (ours_first) ours = flood_supervised(flooder);
    reference = flood_reference(flooder, timings.log_limit_bytes, timings.log_check_interval);
    if (!ours_first) ours = flood_supervised(flooder);
    ours_first = !ours_first;
    worst = std::max(worst, static_cast<double>(ours.peak) / static_cast<double>(timings.log_limit_bytes));
    reference_worst =
        std::max(reference_worst, static_cast<double>(reference.peak) / static_cast<double>(timings.log_limit_bytes));
    ours_total.host_cpu += ours.host_cpu;
    ours_total.seconds += ours.seconds;
    reference_total.host_cpu += reference.host_cpu;
    reference_total.seconds += reference.seconds;
    ours_total.agent_cpu += ours.agent_cpu;
    reference_total.agent_cpu += reference.agent_cpu;
  }
  state.counters["peak_over_limit"] = worst;
  state.counters["reference_peak_over_limit"] = reference_worst;
  state.counters["cpu_ratio"] = ours_total.host_cpu / reference_total.host_cpu;
  state.counters["throughput_ratio"] = reference_total.seconds / ours_total.seconds;
  state.counters["agent_cpu_ratio"] = ours_total.agent_cpu / reference_total.agent_cpu;
  state.counters["host_cpu_s"] = ours_total.host_cpu / static_cast<double>(state.iterations());
  state.counters["reference_host_cpu_s"] = reference_total.host_cpu / static_cast<double>(state.iterations());
  state.counters["agent_MBps"] = static_cast<double>(kFloodBytes) * static_cast<double>(state.iterations()) / 1e6 / ours_total.seconds;
  state.counters["reference_agent_MBps"] =
      static_cast<double>(kFloodBytes) * static_cast<double>(state.iterations()) / 1e6 / reference_total.seconds;
}
BENCHMARK(BM_FloodingAgentsLiveLog_vs_Limit)
    ->ArgName("after_a_line")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

