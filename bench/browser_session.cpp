// The browser session on the real browser (headless), with pages from a loopback HTTP server.
//
//   BM_LaunchToFirstPage     launch and the first loopback page loaded (ms per launch)
//   BM_EvaluateRoundTrip     one Runtime.evaluate through the session's page (p50_us, p99_us)
//   BM_PythonEvaluate        the same frames from Python's websockets client to the same browser
//                            on a session of its own (bench/reference/devtools_evaluate.py)
//   BM_PageLoad              a navigation to a loopback page until its load event
//   BM_Close                 close_browser of an open session (launch not timed)
//   BM_TreeRead/N/K          get_accessibility_tree of a loopback page of N buttons with at most K
//                            box-model queries in flight (K = 0: the default, all at once);
//                            beside it, in the same run, a bare Accessibility.getFullAXTree of the
//                            same page through the session's page (bare_ms) and through Python's
//                            websockets client (plain_bare_ms, bench/reference/devtools_ax_tree.py),
//                            and one Runtime.evaluate round trip (evaluate_us); commands per read
//                            and the ratios of the read to both bare fetches. Where a read's time
//                            goes: the same commands from the websockets client, the tree then
//                            every box-model query at once (plain_read_ms, its ratio to the plain
//                            bare fetch plain_read_to_bare: the browser's own share, with a plain
//                            client's), and CPU time per read of this process (own_cpu_ms), of
//                            the browser's processes (browser_cpu_ms) and of the renderer's main
//                            thread among them (renderer_main_ms), the browser's beside those of
//                            a bare fetch (bare_browser_cpu_ms, bare_renderer_main_ms)
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chromium/devtools.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

using kiv::browser::ChromiumSession;
using kiv::json::Value;
using Clock = std::chrono::steady_clock;

kiv::base::AsyncRuntime& runtime() {
  static auto* r = new kiv::base::AsyncRuntime();
  return *r;
}

kiv::testing::FakeHttpServer& pages() {
  static auto* server = [] {
    auto* s = new kiv::testing::FakeHttpServer();
    auto page = kiv::testing::ScriptedReply::text(
        200, "<html><head><title>Bench</title></head><body><p>bench page</p></body></html>", "text/html");
    page.repeat = true;
    s->enqueue("/", page);
    return s;
  }();
  return *server;
}

std::shared_ptr<ChromiumSession> launch() {
  auto session = runtime().block_on(ChromiumSession::launch({}));
  if (!session) return nullptr;
  return session.value();
}

// One session shared by the steady-state benchmarks; released at exit, which ends its browser.
std::shared_ptr<ChromiumSession>& shared_session() {
  static std::shared_ptr<ChromiumSession> s = launch();
  return s;
}

void report(benchmark::State& state, std::vector<double>& latencies_us) {
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_LaunchToFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    auto session = launch();
    if (!session) {
      state.SkipWithError("launch failed");
      return;
    }
    auto loaded = runtime().block_on(session->navigate(pages().url("/")));
    benchmark::DoNotOptimize(loaded);
    state.PauseTiming();
    runtime().block_on(session->close_browser());
    session.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchToFirstPage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvaluateRoundTrip(benchmark::State& state) {
  auto& session = shared_session();
  if (!session) {
    state.SkipWithError("launch failed");
    return;
  }
  auto page = runtime().block_on(session->ensure_page_open()).value();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto value = runtime().block_on(page->evaluate("1"));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(value);
  }
  report(state, latencies);
}
BENCHMARK(BM_EvaluateRoundTrip)->Iterations(2000)->UseRealTime();

void BM_PythonEvaluate(benchmark::State& state) {
  auto& session = shared_session();
  if (!session || !session->owned_profile_dir()) {
    state.SkipWithError("launch failed");
    return;
  }
  std::ifstream in(*session->owned_profile_dir() / "DevToolsActivePort");
  std::string port;
  std::string path;
  std::getline(in, port);
  std::getline(in, path);
  auto page = runtime().block_on(session->ensure_page_open()).value();
  for (auto _ : state) {
    kiv::base::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {(kiv::testing::source_dir() / "bench/reference/devtools_evaluate.py").string(), "ws://127.0.0.1:" + port + path, page->target_id(),
                 "2000"};
    auto result = kiv::base::run_process(spec);
    if (!result.success()) {
      state.SkipWithError(("reference client failed: " + result.stderr_data).c_str());
      return;
    }
    Value figures = kiv::json::parse(result.stdout_data);
    state.counters["calls_per_s"] = figures["calls_per_s"].as_f64();
    state.counters["p50_us"] = figures["p50_us"].as_f64();
    state.counters["p99_us"] = figures["p99_us"].as_f64();
  }
}
BENCHMARK(BM_PythonEvaluate)->Iterations(1)->UseRealTime();

void BM_PageLoad(benchmark::State& state) {
  auto& session = shared_session();
  if (!session) {
    state.SkipWithError("launch failed");
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto loaded = runtime().block_on(session->navigate(pages().url("/")));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!loaded) {
      state.SkipWithError(loaded.error().text().c_str());
      return;
    }
  }
  report(state, latencies);
}
BENCHMARK(BM_PageLoad)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Close(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = launch();
    if (!session) {
      state.SkipWithError("launch failed");
      return;
    }
    state.ResumeTiming();
    runtime().block_on(session->close_browser());
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Close)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of `n` buttons, served at /buttons/{n}.
std::string buttons_page(int n) {
  std::string body = "<html><head><title>Buttons</title></head><body>";
  for (int i = 0; i < n; ++i) body += "<button>b" + std::to_string(i) + "</button>";
  return body + "</body></html>";
}

// CPU time spent so far by the threads of the processes in process group `group`: all of them
// and those of the renderers' main threads, in ms (the kernel's per-thread run time).
struct GroupCpu {
  double all_ms = 0;
  double renderer_main_ms = 0;
};

GroupCpu group_cpu(pid_t group) {
  GroupCpu out;
  auto read_text = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir("/proc"), ::closedir);
  if (!procs) return out;
  while (dirent* entry = ::readdir(procs.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    long pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    const bool renderer = read_text("/proc/" + pid + "/cmdline").find("--type=renderer") != std::string::npos;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(("/proc/" + pid + "/task").c_str()), ::closedir);
    if (!tasks) continue;
    while (dirent* task = ::readdir(tasks.get())) {
      const std::string tid = task->d_name;
      if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string dir = "/proc/" + pid + "/task/" + tid;
      std::istringstream sched(read_text(dir + "/schedstat"));
      double ns = 0;
      sched >> ns;
      out.all_ms += ns / 1e6;
      if (renderer && tid == pid) out.renderer_main_ms += ns / 1e6;
    }
  }
  return out;
}

double own_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_TreeRead(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(0));
  kiv::browser::SessionSettings settings;
  if (state.range(1) > 0) settings.box_queries_in_flight = static_cast<std::size_t>(state.range(1));
  auto launched = runtime().block_on(ChromiumSession::launch({}, settings));
  if (!launched) {
    state.SkipWithError(launched.error().text().c_str());
    return;
  }
  auto session = launched.value();
  const std::string path = "/buttons/" + std::to_string(elements);
  auto page_reply = kiv::testing::ScriptedReply::text(200, buttons_page(elements), "text/html");
  page_reply.repeat = true;
  pages().enqueue(path, page_reply);
  if (!runtime().block_on(session->navigate(pages().url(path)))) {
    state.SkipWithError("navigation failed");
    return;
  }
  auto page = runtime().block_on(session->ensure_page_open()).value();

  const pid_t group = session->browser_pid().value_or(0);
  std::vector<double> bare_ms;
  const GroupCpu bare_before = group_cpu(group);
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto tree = runtime().block_on(page->execute("Accessibility.getFullAXTree"));
    bare_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(tree);
  }
  const GroupCpu bare_after = group_cpu(group);
  const double bare_browser_cpu_ms = (bare_after.all_ms - bare_before.all_ms) / 5;
  const double bare_renderer_main_ms = (bare_after.renderer_main_ms - bare_before.renderer_main_ms) / 5;
  double plain_bare_ms = 0;
  double plain_read_ms = 0;
  if (session->owned_profile_dir()) {
    std::ifstream in(*session->owned_profile_dir() / "DevToolsActivePort");
    std::string port;
    std::string ws_path;
    std::getline(in, port);
    std::getline(in, ws_path);
    kiv::base::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {(kiv::testing::source_dir() / "bench/reference/devtools_ax_tree.py").string(), "ws://127.0.0.1:" + port + ws_path, page->target_id(),
                 "5"};
    auto result = kiv::base::run_process(spec);
    if (!result.success()) {
      state.SkipWithError(("reference client failed: " + result.stderr_data).c_str());
      return;
    }
    plain_bare_ms = kiv::json::parse(result.stdout_data)["median_ms"].as_f64();
    spec.args[0] = (kiv::testing::source_dir() / "bench/reference/devtools_tree_read.py").string();
    result = kiv::base::run_process(spec);
    if (!result.success()) {
      state.SkipWithError(("reference client failed: " + result.stderr_data).c_str());
      return;
    }
    plain_read_ms = kiv::json::parse(result.stdout_data)["median_ms"].as_f64();
  }
  std::vector<double> evaluate_us;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    auto value = runtime().block_on(page->evaluate("1"));
    evaluate_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  std::vector<double> read_ms;
  std::uint64_t commands = 0;
  std::size_t nodes = 0;
  const GroupCpu cpu_before = group_cpu(group);
  const double own_before = own_cpu_ms();
  for (auto _ : state) {
    const auto frames = page->connection()->frames_sent();
    const auto start = Clock::now();
    auto tree = runtime().block_on(session->get_accessibility_tree());
    read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    commands += page->connection()->frames_sent() - frames;
    if (!tree) {
      state.SkipWithError(tree.error().text().c_str());
      break;
    }
    nodes = tree.value().size();
  }
  const double own_cpu = own_cpu_ms() - own_before;
  const GroupCpu cpu_after = group_cpu(group);
  if (!read_ms.empty()) {
    const auto reads = static_cast<double>(read_ms.size());
    state.counters["own_cpu_ms"] = own_cpu / reads;
    state.counters["browser_cpu_ms"] = (cpu_after.all_ms - cpu_before.all_ms) / reads;
    state.counters["renderer_main_ms"] = (cpu_after.renderer_main_ms - cpu_before.renderer_main_ms) / reads;
    state.counters["bare_browser_cpu_ms"] = bare_browser_cpu_ms;
    state.counters["bare_renderer_main_ms"] = bare_renderer_main_ms;
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["commands_per_read"] = static_cast<double>(commands) / static_cast<double>(read_ms.size());
    state.counters["read_ms"] = median(read_ms);
    state.counters["bare_ms"] = median(bare_ms);
    state.counters["ratio_to_bare"] = median(read_ms) / median(bare_ms);
    state.counters["evaluate_us"] = median(evaluate_us);
    if (plain_bare_ms > 0) {
      state.counters["plain_bare_ms"] = plain_bare_ms;
      state.counters["ratio_to_plain"] = median(read_ms) / plain_bare_ms;
      state.counters["plain_read_ms"] = plain_read_ms;
      state.counters["plain_read_to_bare"] = plain_read_ms / plain_bare_ms;
    }
  }
  runtime().block_on(session->close_browser());
}
BENCHMARK(BM_TreeRead)
    ->Args({100, 32})
    ->Args({1000, 32})
    ->Args({5000, 32})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
