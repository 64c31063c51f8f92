// Daemon client round trips against a small Beast WebSocket server on 127.0.0.1 that answers
// every request at once, next to Python's `websockets` client (bench/reference/websockets_client.py)
// sending the same frames to the same server.
//
//   BM_ClientSequential/workers:W            one blocking call at a time from one thread
//   BM_ClientInFlight/workers:W/threads:T    T threads (8, 64) calling at once on one shared client
//   BM_ClientTasks/workers:W/in_flight:N     N tasks on the client's runtime calling at once
// W is the client runtime's worker count: 0 is one per core (the module's runtime), 1 shows what
// the hand-offs between worker threads cost.
//   BM_PythonSequential                websockets client, one request at a time
//   BM_PythonInFlight/in_flight:N      websockets client, N asyncio tasks (8, 64) on one connection
//
// Counters: calls_per_s, p50_us and p99_us (latency of one call, send to reply; not kept for the
// tasks). The goals are ratios of calls_per_s to the Python line of the same shape.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/json/value.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kiv::json::Value;
using Clock = std::chrono::steady_clock;

// ---- The answering server -------------------------------------------------------------------

asio::awaitable<void> serve_connection(tcp::socket socket) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  ws.text(true);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto data = buffer.cdata();
    Value frame = kiv::json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
    const Value* method = frame.find("method");
    if (method == nullptr || frame.find("id") == nullptr) continue;
    Value result = method->as_string() == "server.handshake"
                       ? Value::object({{"protocol_version", 2}, {"server_version", "0.46.0"}})
                       : Value("pong");
    const std::string reply =
        kiv::json::to_string(Value::object({{"id", frame["id"]}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
    auto [write_ec, written] = co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
  }
}

struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  Server() {
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Server() {
    io.stop();
    thread.join();
  }
  int port() const { return acceptor.local_endpoint().port(); }
};

// ---- Shared fixtures --------------------------------------------------------------------------

// One server, and one runtime and client per worker count (0: one worker per core, as the
// module's process-wide runtime has).
struct Client {
  explicit Client(std::size_t workers, int port)
      : runtime(kiv::base::AsyncRuntimeOptions{.worker_threads = workers}),
        client("ws://127.0.0.1:" + std::to_string(port)) {}
  kiv::base::AsyncRuntime runtime;
  kiv::daemon_client::DaemonClient client;
};

Server& server() {
  static Server* s = [] {
    ::unsetenv("KIV_AUTH_TOKEN");
    ::unsetenv("KIV_AGENT_ID");
    ::setenv("HOME", "/nonexistent-kiv-bench-home", 1);  // no token file: no session.auth
    return new Server();
  }();
  return *s;
}

Client& client_with(std::size_t workers) {
  static std::mutex mu;
  static std::map<std::size_t, Client*> clients;
  std::lock_guard lock(mu);
  Client*& c = clients[workers];
  if (c == nullptr) c = new Client(workers, server().port());
  return *c;
}

std::mutex g_latency_mu;
std::vector<double> g_latencies_us;
int g_threads_done = 0;

void report_latencies(benchmark::State& state) {
  std::lock_guard lock(g_latency_mu);
  if (g_latencies_us.empty()) return;
  std::sort(g_latencies_us.begin(), g_latencies_us.end());
  auto at = [](double q) { return g_latencies_us[static_cast<std::size_t>(q * static_cast<double>(g_latencies_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  g_latencies_us.clear();
}

void run_calls(benchmark::State& state) {
  Client& w = client_with(static_cast<std::size_t>(state.range(0)));
  kiv::daemon_client::call_blocking(w.runtime, w.client, "ping", Value());  // connected before timing
  std::vector<double> local;
  local.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    Value v = kiv::daemon_client::call_blocking(w.runtime, w.client, "ping", Value());
    local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(v);
  }
  {
    std::lock_guard lock(g_latency_mu);
    g_latencies_us.insert(g_latencies_us.end(), local.begin(), local.end());
    ++g_threads_done;
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    // Report once every thread of this run has added its samples.
    for (;;) {
      {
        std::lock_guard lock(g_latency_mu);
        if (g_threads_done >= state.threads()) {
          g_threads_done = 0;
          break;
        }
      }
      std::this_thread::yield();
    }
    report_latencies(state);
  }
}

void BM_ClientSequential(benchmark::State& state) { run_calls(state); }
BENCHMARK(BM_ClientSequential)->ArgName("workers")->Arg(0)->Arg(1)->UseRealTime();

void BM_ClientInFlight(benchmark::State& state) { run_calls(state); }
BENCHMARK(BM_ClientInFlight)->ArgName("workers")->Arg(0)->Arg(1)->Threads(8)->Threads(64)->UseRealTime();

// One batch of calls from `in_flight` tasks on the client's runtime, each calling in turn until
// the batch is used up.
struct Batch {
  std::atomic<int> left;
  std::atomic<int> running;
  std::promise<void> done;
};

asio::awaitable<void> call_in_turn(const kiv::daemon_client::DaemonClient& client, std::shared_ptr<Batch> batch) {
  while (batch->left.fetch_sub(1) > 0) {
    std::string method = "ping";
    Value params;
    auto op = client.call(std::move(method), std::move(params));
    Value v = co_await std::move(op);
    benchmark::DoNotOptimize(v);
  }
  if (batch->running.fetch_sub(1) == 1) batch->done.set_value();
}

void BM_ClientTasks(benchmark::State& state) {
  Client& w = client_with(static_cast<std::size_t>(state.range(0)));
  const int in_flight = static_cast<int>(state.range(1));
  constexpr int kBatch = 4096;
  kiv::daemon_client::call_blocking(w.runtime, w.client, "ping", Value());  // connected before timing
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>();
    batch->left = kBatch;
    batch->running = in_flight;
    std::future<void> done = batch->done.get_future();
    for (int i = 0; i < in_flight; ++i) w.runtime.spawn(call_in_turn(w.client, batch));
    done.wait();
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientTasks)->ArgNames({"workers", "in_flight"})->ArgsProduct({{0, 1}, {8, 64}})->UseRealTime();

// ---- Python reference -----------------------------------------------------------------------

void run_python(benchmark::State& state, const char* mode, int in_flight) {
  Server& srv = server();
  for (auto _ : state) {
    kiv::base::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {KIV_BENCH_DIR "/reference/websockets_client.py", std::to_string(srv.port()), mode, "20000",
                 std::to_string(in_flight)};
    kiv::base::ProcessResult result = kiv::base::run_process(spec);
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

void BM_PythonSequential(benchmark::State& state) { run_python(state, "sequential", 1); }
BENCHMARK(BM_PythonSequential)->Iterations(1)->UseRealTime();

void BM_PythonInFlight(benchmark::State& state) {
  run_python(state, "inflight", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PythonInFlight)->ArgName("in_flight")->Arg(8)->Arg(64)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
