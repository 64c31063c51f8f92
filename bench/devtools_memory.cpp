// The DevTools client's memory against peers on 127.0.0.1 that choose what it receives: the
// growth of this process's peak resident memory over one scenario (peak_growth_mb), beside what
// the peer sent (sent_mb) or claimed, as their ratio (ratio_to_sent). Whatever the peer sends is
// made before the scenario starts, so that only the client's own memory is counted.
//
//   BM_PingFlood        200,000 pings from a peer that reads nothing (growth_per_ping_bytes)
//   BM_ClaimedHeader    a frame header claiming 256 MiB, a few bytes of its payload, then silence
//                       while a command waits for its reply
//   BM_LargeEvent/0     a 120 MB event of a method no sink follows: 60 M small numbers
//   BM_LargeEvent/1     a 120 MB event of a method a sink follows: one long text
//   BM_LargeEvent/2     a 120 MB load event of a page's session, padded with 60 M small numbers
//   BM_LargeReply       a 120 MB reply padded with 60 M small numbers (the command keeps one member)
//   BM_DialogFlood/n    n dialogs of a page's session reported without reading, then the reply
//                       (time_ms: until the reply; growth_per_dialog_bytes)
//   BM_TreeRead/0       a session's tree read of 300,000 chained ignored nodes (about 17 MB)
//   BM_TreeRead/1       a session's tree read of 300,000 named nodes under one root (about 47 MB)
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "chromium/devtools.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/browser/chromium.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/fake_devtools.hpp"
#include "kiv/testing/build_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using kiv::browser::devtools::DevToolsConnection;
using namespace std::chrono_literals;

kiv::base::AsyncRuntime& runtime() {
  static auto* r = new kiv::base::AsyncRuntime();
  return *r;
}

// This process's resident memory in MB, now (VmRSS) or at its peak (VmHWM).
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  return 0;
}

// Starts counting the peak afresh (the kernel sets it to the current resident memory); answers
// that memory.
double reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mb("VmRSS:");
}

// One final server frame (unmasked) of `opcode` carrying `payload`.
std::string frame(unsigned char opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  out.append(payload);
  return out;
}

// A WebSocket peer on 127.0.0.1 for one client, on a thread of its own: it reads the client's
// first command and makes `bytes(id)` (id: the command's), is ready, writes them once told to go,
// and then reads nothing more until told it is done.
class Peer {
 public:
  explicit Peer(std::function<std::string(std::uint64_t)> bytes)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      bool made = false;
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        beast::flat_buffer buffer;
        ws.read(buffer);
        const auto command = kiv::json::parse(beast::buffers_to_string(buffer.data()));
        const std::string out = bytes(command["id"].get_u64().value_or(0));
        made = true;
        ready_.set_value();
        go_.get_future().wait();
        asio::write(ws.next_layer(), asio::buffer(out));
        done_.get_future().wait();
      } catch (const std::exception&) {
        if (!made) ready_.set_value();
      }
    });
  }
  ~Peer() {
    done_.set_value();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void wait_ready() { ready_.get_future().wait(); }
  void go() { go_.set_value(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> ready_;
  std::promise<void> go_;
  std::promise<void> done_;
  std::thread thread_;
};

std::string reply(std::uint64_t id) { return frame(1, fmt::format(R"({{"id":{},"result":{{"value":"done"}}}})", id)); }

// Records nothing; follows the methods beginning with "Followed.".
class FollowingSink : public kiv::browser::devtools::EventSink {
 public:
  bool follows(std::string_view method) const override { return method.starts_with("Followed."); }
  void on_event(const std::string&, const std::string&, const kiv::json::Value&) override {}
};

struct Outcome {
  double peak_growth_mb = 0;
  bool answered = false;
  double time_ms = 0;
};

// Connects to a peer writing `bytes`, with a sink following "Followed." events and a page of
// session "s", sends one command bounded by `limit` (its result's "value" kept), and measures the
// peak from just before the peer writes until the command has its outcome.
Outcome run_against(std::function<std::string(std::uint64_t)> bytes, std::chrono::milliseconds limit) {
  Peer peer(std::move(bytes));
  auto connection = runtime().block_on(DevToolsConnection::connect("127.0.0.1", peer.port(), "/devtools/browser/b", 5s));
  auto sink = std::make_shared<FollowingSink>();
  connection->add_sink(sink);
  auto page = std::make_shared<kiv::browser::devtools::Page>(connection, "t", "s", 30s);
  connection->add_sink(page);
  asio::co_spawn(runtime().executor(), connection->read_loop(), asio::detached);
  std::promise<void> ready;
  auto sending = std::async(std::launch::async, [&] {
    ready.set_value();
    return runtime().block_on(connection->send("Custom.wait", kiv::json::Value::object(), "s", limit, {"value"}));
  });
  ready.get_future().wait();
  peer.wait_ready();
  const double before = reset_peak();
  const auto started = std::chrono::steady_clock::now();
  peer.go();
  Outcome out;
  try {
    out.answered = sending.get()["value"] == kiv::json::Value("done");
  } catch (const std::exception&) {
  }
  out.time_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  out.peak_growth_mb = status_mb("VmHWM:") - before;
  connection->shutdown();
  return out;
}

void report(benchmark::State& state, const Outcome& out, double sent_mb) {
  state.counters["peak_growth_mb"] = out.peak_growth_mb;
  state.counters["sent_mb"] = sent_mb;
  state.counters["ratio_to_sent"] = out.peak_growth_mb / sent_mb;
  state.counters["answered"] = out.answered ? 1 : 0;
  state.counters["time_ms"] = out.time_ms;
}

// {"data":[0,0,...]} up to `bytes` bytes, as the text of a member named "pad".
std::string padding(std::size_t bytes) {
  std::string out = R"("pad":[0)";
  out.reserve(bytes + 16);
  while (out.size() < bytes) out += ",0";
  return out + "]";
}

void BM_PingFlood(benchmark::State& state) {
  constexpr int kPings = 200'000;
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += frame(9, "ping " + std::to_string(i));
  for (auto _ : state) {
    const Outcome out = run_against([&](std::uint64_t id) { return pings + reply(id); }, 30s);
    report(state, out, static_cast<double>(pings.size()) / 1e6);
    state.counters["growth_per_ping_bytes"] = out.peak_growth_mb * 1024 * 1024 / kPings;
  }
}
BENCHMARK(BM_PingFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClaimedHeader(benchmark::State& state) {
  constexpr std::uint64_t kClaimed = 256u << 20;
  for (auto _ : state) {
    const Outcome out = run_against(
        [&](std::uint64_t id) {
          std::string header = "\x81\x7F";
          for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((kClaimed >> shift) & 0xFF));
          return header + fmt::format(R"({{"id":{},"result":{{"value":")", id) + std::string(1000, 'x');
        },
        1s);
    report(state, out, static_cast<double>(kClaimed) / 1e6);
  }
}
BENCHMARK(BM_ClaimedHeader)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeEvent(benchmark::State& state) {
  constexpr std::size_t kBytes = 120'000'000;
  const bool followed = state.range(0) == 1;
  std::string event;
  event.reserve(kBytes + 100);
  if (state.range(0) == 2) {
    event = R"({"method":"Page.lifecycleEvent","sessionId":"s","params":{"frameId":"f","loaderId":"l","name":"load",)" +
            padding(kBytes) + "}}";
  } else if (followed) {
    event = R"({"method":"Followed.large","params":{"url":")";
    event.append(kBytes, 'u');
    event += R"("}})";
  } else {
    event = R"({"method":"Other.large","params":{"data":[0)";
    while (event.size() < kBytes) event += ",0";
    event += "]}}";
  }
  const std::string bytes = frame(1, event);
  std::string().swap(event);
  for (auto _ : state) {
    const Outcome out = run_against([&](std::uint64_t id) { return bytes + reply(id); }, 60s);
    report(state, out, static_cast<double>(bytes.size()) / 1e6);
  }
}
BENCHMARK(BM_LargeEvent)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeReply(benchmark::State& state) {
  constexpr std::size_t kBytes = 120'000'000;
  const std::string pad = padding(kBytes);
  for (auto _ : state) {
    std::size_t sent = 0;
    const Outcome out = run_against(
        [&](std::uint64_t id) {
          std::string bytes = frame(1, fmt::format(R"({{"id":{},"result":{{"value":"done",{}}}}})", id, pad));
          sent = bytes.size();
          return bytes;
        },
        60s);
    report(state, out, static_cast<double>(sent) / 1e6);
  }
}
BENCHMARK(BM_LargeReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DialogFlood(benchmark::State& state) {
  const auto dialogs = static_cast<std::size_t>(state.range(0));
  std::string events;
  for (std::size_t i = 0; i < dialogs; ++i) {
    events += frame(1, fmt::format(R"({{"method":"Page.javascriptDialogOpening","params":{{"url":"https://a.test/",)"
                                   R"("message":"dialog {}","type":"{}","hasBrowserHandler":false}},"sessionId":"s"}})",
                                   i, i % 2 == 0 ? "alert" : "confirm"));
  }
  for (auto _ : state) {
    const Outcome out = run_against([&](std::uint64_t id) { return events + reply(id); }, 120s);
    report(state, out, static_cast<double>(events.size()) / 1e6);
    state.counters["growth_per_dialog_bytes"] = out.peak_growth_mb * 1024 * 1024 / static_cast<double>(dialogs);
  }
}
BENCHMARK(BM_DialogFlood)->Arg(200'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The node list of 300,000 nodes: a chain of ignored ones under a root (0), or named ones all
// under the root (1).
std::string tree_text(bool flat) {
  constexpr int kNodes = 300'000;
  std::string out = R"({"nodes":[{"nodeId":"r","ignored":false,"role":{"type":"role","value":"RootWebArea"},"childIds":[)";
  if (flat) {
    for (int k = 1; k <= kNodes; ++k) out += fmt::format(R"({}"n{}")", k == 1 ? "" : ",", k);
  } else {
    out += R"("n1")";
  }
  out += "]}";
  for (int k = 1; k <= kNodes; ++k) {
    if (flat) {
      out += fmt::format(R"(,{{"nodeId":"n{}","ignored":false,"role":{{"type":"role","value":"button"}},)"
                         R"("name":{{"type":"computedString","value":"button {}"}},"childIds":[]}})",
                         k, k);
    } else {
      out += fmt::format(R"(,{{"nodeId":"n{}","ignored":true,"childIds":["n{}"]}})", k, k + 1);
    }
  }
  return out + "]}";
}

// A session on the browser stand-in, reaching `endpoint`.
std::shared_ptr<kiv::browser::ChromiumSession> stand_in_session(kiv::testing::FakeDevTools& endpoint,
                                                                const std::filesystem::path& dir) {
  endpoint.write_active_port(dir);
  ::setenv("KIV_CHROMIUM_BIN", (kiv::testing::stand_ins_dir() + "/chromium").c_str(), 1);
  ::setenv("FAKE_CHROMIUM_ACTIVE_PORT", (dir / "DevToolsActivePort").c_str(), 1);
  ::unsetenv("KIV_BROWSER_PROFILE_DIR");
  ::setenv("TMPDIR", dir.c_str(), 1);  // the session's profile goes with `dir`
  kiv::browser::SessionSettings settings;
  settings.command_timeout = 60s;
  auto launched = runtime().block_on(kiv::browser::ChromiumSession::launch({}, settings));
  return launched ? launched.value() : nullptr;
}

void BM_TreeRead(benchmark::State& state) {
  kiv::testing::FakeDevTools endpoint;
  const auto text = std::make_shared<const std::string>(tree_text(state.range(0) == 1));
  endpoint.respond("Accessibility.getFullAXTree", [text](const kiv::json::Value&) {
    kiv::testing::DevToolsAnswer answer;
    answer.result_text = text;
    return answer;
  });
  char dir_template[] = "/tmp/kiv-bench-devtools-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  auto session = stand_in_session(endpoint, dir);
  if (!session) {
    state.SkipWithError("launch failed");
    std::filesystem::remove_all(dir);
    return;
  }
  for (auto _ : state) {
    const double before = reset_peak();
    auto nodes = runtime().block_on(session->get_accessibility_tree());
    const double growth = status_mb("VmHWM:") - before;
    if (!nodes) {
      state.SkipWithError(nodes.error().text().c_str());
      break;
    }
    state.counters["nodes"] = static_cast<double>(nodes.value().size());
    report(state, Outcome{growth, true}, static_cast<double>(text->size()) / 1e6);
  }
  runtime().block_on(session->close_browser());
  session.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TreeRead)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
