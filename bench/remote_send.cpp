// Remote sending against the loopback fake server: `send_provider_request` (key pool pick,
// handler body and headers, the send, the pool report and the reply parse) next to the same
// POST through kiv::http alone, at concurrency 1 and 64, in the same run. Counters: requests
// per second of each, and the overhead per request of send_provider_request over kiv-http.
// Also key-pool picks (with their success reports) per second from 8 threads.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"
#include "kiv/http/client.hpp"
#include "kiv/inference/key_pool/key_pool.hpp"
#include "kiv/inference/protocol/handler.hpp"
#include "kiv/inference/remote/send.hpp"
#include "kiv/testing/fake_http_server.hpp"
#include "remote_fixture.hpp"

namespace {

using namespace kiv::inference;
using namespace kiv::bench;

struct Shared {
  RemoteBackend backend;
  ModelSchema model = bench_model();
  ProviderRequest request = bench_request();
  kiv::http::Request raw;
};

Shared& shared() {
  static Shared* s = [] {
    ::setenv("KIV_BENCH_API_KEY", "sk-bench-1,sk-bench-2,sk-bench-3", 1);
    auto* sh = new Shared{make_remote_backend(kiv::http::Client(kiv::http::ClientOptions{.max_idle_connections = 128}))};
    const ProtocolHandler& handler = protocol_handler_for(ApiProtocol::open_ai_compat);
    sh->raw.method = "POST";
    sh->raw.url = server().url("/v1/chat/completions");
    for (auto& [n, v] : handler.build_headers("sk-bench-1")) sh->raw.headers.add(n, v);
    sh->raw.body = kiv::http::JsonBody{handler.build_body(sh->request)};
    return sh;
  }();
  return *s;
}

boost::asio::awaitable<void> send_worker(int count, std::shared_ptr<std::atomic<int>> left,
                                         std::shared_ptr<std::promise<void>> done, bool through_send) {
  Shared& s = shared();
  for (int i = 0; i < count; ++i) {
    if (through_send) {
      auto op = send_provider_request(s.request, s.model, s.backend);
      auto result = co_await std::move(op);
      if (!result.ok()) throw result.error();
      benchmark::DoNotOptimize(result.value().text.data());
    } else {
      auto op = s.backend.client.send(s.raw);
      auto response = co_await std::move(op);
      const ProtocolHandler& handler = protocol_handler_for(ApiProtocol::open_ai_compat);
      auto parsed = handler.parse_response(response.body);
      benchmark::DoNotOptimize(parsed.ok());
    }
  }
  if (left->fetch_sub(1) == 1) done->set_value();
}

double run_batch(int concurrency, bool through_send) {
  auto left = std::make_shared<std::atomic<int>>(concurrency);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  const auto start = SteadyClock::now();
  for (int w = 0; w < concurrency; ++w) runtime().spawn(send_worker(kBatch / concurrency, left, done, through_send));
  finished.get();
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

// Each iteration: one batch through send_provider_request and one through kiv-http alone.
void BM_SendProviderRequest(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  double send_us = 0;
  double http_us = 0;
  std::int64_t requests = 0;
  bool send_first = true;
  for (auto _ : state) {
    // Alternate the order so that neither side always runs on a warmer pool.
    if (send_first) {
      send_us += run_batch(concurrency, true);
      http_us += run_batch(concurrency, false);
    } else {
      http_us += run_batch(concurrency, false);
      send_us += run_batch(concurrency, true);
    }
    send_first = !send_first;
    requests += kBatch;
  }
  const double n = static_cast<double>(requests);
  state.counters["send_req_per_s"] = n / (send_us / 1e6);
  state.counters["http_req_per_s"] = n / (http_us / 1e6);
  state.counters["overhead_us_per_req"] = (send_us - http_us) / n;
  state.counters["send_over_http"] = send_us / http_us;
}

void BM_KeyPoolPick(benchmark::State& state) {
  static KeyPool& pool = *[] {
    auto* p = new KeyPool([](std::string_view) -> std::optional<std::string> { return "k1,k2,k3,k4,k5,k6,k7,k8"; });
    const std::string names[] = {"KIV_BENCH_POOL_KEY"};
    p->register_endpoint_keys("https://bench.example", names);
    return p;
  }();
  for (auto _ : state) {
    auto key = pool.pick_key("https://bench.example");
    pool.record_key_success("https://bench.example", key->id, 10, 100, 0);
    benchmark::DoNotOptimize(key->value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendProviderRequest)->Arg(1)->Arg(64)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyPoolPick)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
