// Loopback HTTP exchanges through kiv::http::Client against plain libcurl: easy handles (one
// reused handle per thread) and one multi handle on one thread, at concurrency 1 and 64, in the
// same run and against the same fake server. Counters: requests per second, the 99th-percentile latency, and the connections the
// server accepted per 1,000 requests (connection reuse).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

#include "kiv/base/runtime.hpp"
#include "kiv/http/client.hpp"
#include "kiv/testing/fake_http_server.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
// Requests per benchmark iteration, split among the workers by integer division. At concurrency 64
// each worker sends 2000 / 64 = 31, so an iteration really sends 1984, which is why the request
// totals below use the divided figure times the concurrency.
constexpr int kBatch = 2000;

// Built on first use, never deleted and shared by the benchmarks here. Its connection count
// therefore keeps growing across them, and each benchmark takes a reading before its work and
// reports the difference.
kiv::testing::FakeHttpServer& server() {
  static auto* s = [] {
    auto* srv = new kiv::testing::FakeHttpServer(kiv::testing::FakeServerOptions{.threads = 4});
    auto reply = kiv::testing::ScriptedReply::json(200, R"({"ok":true,"text":"a small reply of a few dozen bytes"})");
    reply.repeat = true;
    srv->enqueue("/bench", reply);
    return srv;
  }();
  return *s;
}

// Collects latency samples from several workers. Each one gathers its own vector and calls add
// once at the end, so the lock is not taken between timed requests.
struct Stats {
  std::mutex mu;
  std::vector<double> latencies_us;
  void add(std::vector<double>& mine) {
    std::lock_guard lock(mu);
    latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
  }
  // Sorts the samples in place without taking the lock, so it may run only after the last add. The
  // index is cut down to a whole number: 2000 samples give 0.99 * 1999 = 1979.01, hence element
  // 1979.
  double p99() {
    if (latencies_us.empty()) return 0;
    std::sort(latencies_us.begin(), latencies_us.end());
    return latencies_us[static_cast<std::size_t>(0.99 * static_cast<double>(latencies_us.size() - 1))];
  }
};

// kIsRate makes the library divide the request total by the elapsed time. With 64 connections over
// 1984 requests, conns_per_1000 comes to about 32.3; a value near 1000 would mean almost no reuse.
void report(benchmark::State& state, Stats& stats, std::uint64_t connections, std::int64_t requests) {
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = stats.p99();
  state.counters["conns_per_1000"] = 1000.0 * static_cast<double>(connections) / static_cast<double>(requests);
}

// The client, the url and the shared pointers are taken by value, so they live in the coroutine
// frame. Stats is a bare pointer and stays valid because BM_KivHttp waits for the batch before its
// Stats goes away.
boost::asio::awaitable<void> worker(kiv::http::Client client, std::string url, int count, Stats* stats,
                                    std::shared_ptr<std::atomic<int>> left, std::shared_ptr<std::promise<void>> done) {
  std::vector<double> mine;
  mine.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = SteadyClock::now();
    auto op = client.send(kiv::http::get(url));
    auto resp = co_await std::move(op);
    benchmark::DoNotOptimize(resp.body.data());
    mine.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  // Samples are merged before the countdown drops. The worker that takes it from 1 to 0 fulfils
  // the promise, so by then the samples of the whole batch are in stats.
  stats->add(mine);
  if (left->fetch_sub(1) == 1) done->set_value();
}

void BM_KivHttp(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  static kiv::base::AsyncRuntime rt{kiv::base::AsyncRuntimeOptions{.worker_threads = 4}};
  // Created outside the timed loop so that connections can be reused from one iteration to the
  // next. The idle limit of 128 leaves room for the 64 concurrent workers.
  kiv::http::Client client(kiv::http::ClientOptions{.max_idle_connections = 128});
  std::string url = server().url("/bench");
  Stats stats;
  auto before = server().connections_accepted();
  std::int64_t requests = 0;
  for (auto _ : state) {
    // A promise can be fulfilled only once, so each iteration needs a new countdown and a new
    // promise.
    auto left = std::make_shared<std::atomic<int>>(concurrency);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    for (int w = 0; w < concurrency; ++w) rt.spawn(worker(client, url, kBatch / concurrency, &stats, left, done));
    finished.wait();
    requests += (kBatch / concurrency) * concurrency;
  }
  report(state, stats, server().connections_accepted() - before, requests);
}

// libcurl treats a return value other than size * n as a write error and ends the transfer. The
// target must be a std::string set through CURLOPT_WRITEDATA; it stays one character long, so
// bodies do not pile up.
std::size_t discard(char*, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->assign("x");
  return size * n;
}

void BM_CurlEasy(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  std::string url = server().url("/bench");
  Stats stats;
  auto before = server().connections_accepted();
  std::int64_t requests = 0;
  // One reused easy handle per thread, kept across iterations like a pooled client.
  std::vector<CURL*> handles(static_cast<std::size_t>(concurrency));
  for (auto& h : handles) {
    h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals, which are not thread-safe when many threads run transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  }
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int w = 0; w < concurrency; ++w) {
      // The slot number is copied because the loop changes it; the rest can be captured by
      // reference since the threads are joined within the same iteration.
      threads.emplace_back([&, w] {
        std::string sink;
        CURL* h = handles[static_cast<std::size_t>(w)];
        // Set again in each iteration because sink lives on this thread's stack while the handle
        // outlives the thread.
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        std::vector<double> mine;
        for (int i = 0; i < kBatch / concurrency; ++i) {
          auto start = SteadyClock::now();
          curl_easy_perform(h);
          mine.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        }
        stats.add(mine);
      });
    }
    for (auto& t : threads) t.join();
    requests += (kBatch / concurrency) * concurrency;
  }
  for (auto* h : handles) curl_easy_cleanup(h);
  report(state, stats, server().connections_accepted() - before, requests);
}

// One plain multi handle on one thread keeping `concurrency` reused easy handles busy: the
// single-threaded libcurl peer of the client at the same number of requests in flight.
void BM_CurlMulti(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  std::string url = server().url("/bench");
  Stats stats;
  auto before = server().connections_accepted();
  std::int64_t requests = 0;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 128L);
  std::vector<CURL*> handles(static_cast<std::size_t>(concurrency));
  // Sized once and not resized later, because the handles keep the addresses of its elements.
  std::vector<std::string> sinks(handles.size());
  std::vector<SteadyClock::time_point> started(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    CURL* h = handles[i] = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sinks[i]);
    // The slot index travels in the private pointer, so a finished transfer can be matched to its
    // start time and remaining count.
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
  }
  std::vector<double> mine;
  for (auto _ : state) {
    const int per = kBatch / concurrency;
    std::vector<int> left(handles.size(), per);
    // Counts handles that still have requests to make. The loop ends on this and not on the number
    // curl_multi_perform reports, which can fall to zero before finished handles are added again.
    int running_total = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      started[i] = SteadyClock::now();
      curl_multi_add_handle(multi, handles[i]);
      ++running_total;
    }
    while (running_total > 0) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        const auto i = reinterpret_cast<std::size_t>(priv);
        CURL* h = msg->easy_handle;
        // The message must not be read after this call, so the index and the handle are taken from
        // it first. A handle also has to be removed before it can be added again for its next
        // request.
        curl_multi_remove_handle(multi, h);
        mine.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - started[i]).count());
        if (--left[i] > 0) {
          started[i] = SteadyClock::now();
          curl_multi_add_handle(multi, h);
        } else {
          --running_total;
        }
      }
      // Sleeps until there is socket activity or 100 ms have passed, and is skipped once the last
      // handle is finished.
      if (running_total > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    requests += per * concurrency;
  }
  stats.add(mine);
  for (auto* h : handles) curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
  report(state, stats, server().connections_accepted() - before, requests);
}

// Wall time is used because the requests are served on other threads, whose CPU time the benchmark
// thread's own clock would miss.
BENCHMARK(BM_KivHttp)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlMulti)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasy)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
