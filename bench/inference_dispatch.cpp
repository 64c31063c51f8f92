// The "infer" request through the service dispatcher against the loopback fake server, next
// to `send_provider_request` alone with the same model and a request of the same shape, at
// concurrency 1 and 64, in the same run. Counters: requests per second of each, and the
// overhead per request of the dispatcher (decode, generate path, tracing, breakers, statistics
// save, answer) over the bare send.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/inference/service/service.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "remote_fixture.hpp"

namespace {

using namespace kiv::inference;
using namespace kiv::bench;

struct Shared {
  RemoteBackend backend;
  ModelSchema model = bench_model();
  ProviderRequest request = bench_request();
  std::shared_ptr<InferenceService> service;
  kiv::json::Value params;
};

Shared& shared() {
  static Shared* s = [] {
    ::setenv("KIV_BENCH_API_KEY", "sk-bench-1,sk-bench-2,sk-bench-3", 1);
    auto client = kiv::http::Client(kiv::http::ClientOptions{.max_idle_connections = 128});
    auto* sh = new Shared{make_remote_backend(client)};
    ServiceConfig config;
    config.data_dir = std::filesystem::temp_directory_path() / "kiv-bench-inference-dispatch";
    sh->service = std::make_shared<InferenceService>(config, make_remote_backend(client));
    sh->service->register_model(sh->model);
    sh->params = kiv::json::Value::object({{"prompt", "Summarise the plan in one line, please."},
                                           {"model", "bench/model"},
                                           {"params", kiv::json::Value::object({{"max_tokens", 64},
                                                                                {"strict_model", true}})}});
    return sh;
  }();
  return *s;
}

boost::asio::awaitable<void> send_worker(int count, std::shared_ptr<std::atomic<int>> left,
                                         std::shared_ptr<std::promise<void>> done, bool through_dispatch) {
  Shared& s = shared();
  for (int i = 0; i < count; ++i) {
    if (through_dispatch) {
      auto op = dispatch_service_request(*s.service, "infer", s.params);
      auto answer = co_await std::move(op);
      benchmark::DoNotOptimize(answer.find("text"));
    } else {
      auto op = send_provider_request(s.request, s.model, s.backend);
      auto result = co_await std::move(op);
      if (!result.ok()) throw result.error();
      benchmark::DoNotOptimize(result.value().text.data());
    }
  }
  if (left->fetch_sub(1) == 1) done->set_value();
}

double run_batch(int concurrency, bool through_dispatch) {
  // The fake server records every request it answers; emptied before each batch (untimed), so
  // that its growing record does not tax the allocations of whichever side runs later.
  server().clear_requests();
  auto left = std::make_shared<std::atomic<int>>(concurrency);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  const auto start = SteadyClock::now();
  for (int w = 0; w < concurrency; ++w) {
    runtime().spawn(send_worker(kBatch / concurrency, left, done, through_dispatch));
  }
  finished.get();
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

// Each iteration: one batch through the dispatcher and one through send_provider_request.
void BM_DispatchInfer(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  double dispatch_us = 0;
  double send_us = 0;
  std::int64_t requests = 0;
  bool dispatch_first = true;
  for (auto _ : state) {
    if (dispatch_first) {
      dispatch_us += run_batch(concurrency, true);
      send_us += run_batch(concurrency, false);
    } else {
      send_us += run_batch(concurrency, false);
      dispatch_us += run_batch(concurrency, true);
    }
    dispatch_first = !dispatch_first;
    requests += kBatch;
  }
  const double n = static_cast<double>(requests);
  state.counters["dispatch_req_per_s"] = n / (dispatch_us / 1e6);
  state.counters["send_req_per_s"] = n / (send_us / 1e6);
  state.counters["overhead_us_per_req"] = (dispatch_us - send_us) / n;
  state.counters["dispatch_over_send"] = dispatch_us / send_us;
}

BENCHMARK(BM_DispatchInfer)->Arg(1)->Arg(64)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
