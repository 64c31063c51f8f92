// Daemon client round trips against a small WebSocket server on 127.0.0.1 that answers every
// request at once, next to Python's `websockets` client (bench/reference/websockets_client.py)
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
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/daemon_client/client.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kiv::json::Value;
using Clock = std::chrono::steady_clock;

// ---- The answering server -------------------------------------------------------------------
//
// After the upgrade the server speaks the frames itself, so that it costs the clients as little as
// it can: all that has arrived is read at once, every whole request in it is answered, and the
// answers leave in one write. The answers are the frames Beast would write: one unmasked text frame
// per reply. The clients send nothing before the upgrade's answer, so no frame is left in the
// stream's own buffer after the accept.

// The reply to one request text, or nothing for a notification.
void answer(std::string_view text, std::string& out) {
  Value frame = kiv::json::parse(text);
  const Value* method = frame.find("method");
  if (method == nullptr || frame.find("id") == nullptr) return;
  Value result = method->as_string() == "server.handshake"
                     ? Value::object({{"protocol_version", 2}, {"server_version", "0.46.0"}})
                     : Value("pong");
  const std::string reply =
      kiv::json::to_string(Value::object({{"id", frame["id"]}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
  out.push_back(static_cast<char>(0x81));  // FIN, text
  const std::size_t n = reply.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out += reply;
}

// Answers the whole messages at the front of `in` and removes what it consumed; false once the
// client has sent a close frame.
bool answer_frames(std::string& in, std::string& message, std::string& out) {
  std::size_t pos = 0;
  bool open = true;
  while (open) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + pos;
    const std::size_t avail = in.size() - pos;
    if (avail < 2) break;
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned opcode = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t length = p[1] & 0x7f;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (avail < header + bytes) break;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | p[header + i];
      header += bytes;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (avail < header + 4) break;
      std::copy(p + header, p + header + 4, key);
      header += 4;
    }
    if (avail - header < length) break;
    std::string_view payload(reinterpret_cast<const char*>(p + header), length);
    switch (opcode) {
      case 0x0:  // continuation
      case 0x1:  // text
      case 0x2: {  // binary
        const std::size_t start = message.size();
        message += payload;
        for (std::size_t i = 0; i < length; ++i) {
          message[start + i] = static_cast<char>(message[start + i] ^ key[i % 4]);
        }
        if (fin) {
          answer(message, out);
          message.clear();
        }
        break;
      }
      case 0x8: {  // close: answered with the client's status code, as Beast does
        out.push_back(static_cast<char>(0x88));
        const std::size_t code = std::min<std::uint64_t>(length, 2);
        out.push_back(static_cast<char>(code));
        for (std::size_t i = 0; i < code; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i]));
        open = false;
        break;
      }
      default:  // ping, pong: nobody sends them here
        break;
    }
    pos += header + length;
  }
  in.erase(0, pos);
  return open;
}

asio::awaitable<void> serve_connection(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  tcp::socket& raw = ws.next_layer();
  std::string in;
  std::string message;
  std::string out;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    auto [ec, bytes] = co_await raw.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.append(chunk.data(), bytes);
    out.clear();
    const bool open = answer_frames(in, message, out);
    if (!out.empty()) {
      auto [write_ec, written] =
          co_await asio::async_write(raw, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
    if (!open) co_return;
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
    spec.args = {(kiv::testing::source_dir() / "bench/reference/websockets_client.py").string(), std::to_string(srv.port()), mode, "20000",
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
