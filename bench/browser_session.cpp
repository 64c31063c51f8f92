// The browser session on the real browser (headless), with pages from a loopback HTTP server.
//
//   BM_LaunchToFirstPage     launch and the first loopback page loaded (ms per launch)
//   BM_EvaluateRoundTrip     one Runtime.evaluate through the session's page (p50_us, p99_us)
//   BM_PythonEvaluate        the same frames from Python's websockets client to the same browser
//                            on a session of its own (bench/reference/devtools_evaluate.py)
//   BM_PageLoad              a navigation to a loopback page until its load event
//   BM_Close                 close_browser of an open session (launch not timed)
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
    spec.args = {KIV_BENCH_DIR "/reference/devtools_evaluate.py", "ws://127.0.0.1:" + port + path, page->target_id(),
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

}  // namespace

BENCHMARK_MAIN();
