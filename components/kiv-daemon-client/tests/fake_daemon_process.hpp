// The fake daemon (testing/fake_daemon.py) as a child process: commands go to its stdin, its
// events (received frames, connections) are collected from its stdout by a reader thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/base/process.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::daemon_client::testing {

// Lets a test script a WebSocket server and then check what reached it. The test thread writes one
// JSON command per line and blocks until an acknowledgement with that sequence number arrives,
// while the reader thread turns output lines into counters and stored frames under mu_ and wakes
// waiters through cv_. Commands must come from one thread at a time, since seq_ is raised without
// the lock.
class FakeDaemon {
 public:
  // `tls`: certificate and key files (PEM) to serve wss with.
  explicit FakeDaemon(std::optional<int> port = std::nullopt,
                      std::optional<std::pair<std::string, std::string>> tls = std::nullopt)
      : scheme_(tls ? "wss" : "ws"), process_(start(port, tls)) {
    // The thread starts in the body, not in the initialiser list, because it uses mu_, cv_ and the
    // counters, which are declared after reader_ and would not exist yet.
    reader_ = std::jthread([this] { read_events(); });
    // The condition reads port_ directly: wait_until already holds mu_, so calling port() here
    // would lock the same mutex twice.
    if (!wait_until([this] { return port_ != 0; }, std::chrono::seconds(20))) {
      ADD_FAILURE() << "fake daemon did not start";
    }
  }
  // Ends the child before joining: the reader stops when the child's output ends, so the join
  // could block while the child lives. The join is explicit because mu_ and cv_ are destroyed
  // before reader_, too early to leave it to the thread's own destructor.
  ~FakeDaemon() {
    (void)process_.write_stdin("{\"cmd\":\"quit\"}\n", base::wait_deadline(std::chrono::seconds(2)));
    process_.close_stdin();
    if (!process_.wait(base::wait_deadline(std::chrono::seconds(5)))) process_.terminate_group(std::chrono::seconds(1));
    reader_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port()); }

  // Sends one command and waits for its acknowledgement.
  void command(json::Value cmd) {
    const std::uint64_t seq = ++seq_;
    cmd.set("seq", json::Value::from_u64(seq));
    // The ASSERT macros return from this function only; the calling test carries on after a
    // failure.
    ASSERT_EQ(process_.write_stdin(json::to_string(cmd) + "\n", base::wait_deadline(std::chrono::seconds(5))),
              base::WriteStatus::written);
    ASSERT_TRUE(wait_until([&] { return acked_ >= seq; }, std::chrono::seconds(20))) << json::to_string(cmd);
  }
  // Returns once every event the daemon reported before now has been collected.
  void settle() { command(json::Value::object({{"cmd", "noop"}})); }
  void on(const std::string& method, json::Value rules) {
    command(json::Value::object({{"cmd", "on"}, {"method", json::Value(method)}, {"rules", std::move(rules)}}));
  }
  void send(json::Value items) { command(json::Value::object({{"cmd", "send"}, {"items", std::move(items)}})); }
  void close_all(int code = 1000) { command(json::Value::object({{"cmd", "close"}, {"code", code}})); }
  void restart(double down_secs = 0.2) { command(json::Value::object({{"cmd", "restart"}, {"down", down_secs}})); }

  // Text frames received so far, in arrival order.
  std::vector<std::string> frames() const {
    // Returns a copy, so callers can walk it while the reader keeps appending.
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Received text frames that parse as objects carrying "method" == `method`.
  std::vector<json::Value> requests(const std::string& method) const {
    std::vector<json::Value> out;
    for (const std::string& text : frames()) {
      try {
        json::Value v = json::parse(text);
        if (const json::Value* m = v.find("method"); m && m->is_string() && m->as_string() == method) out.push_back(v);
      } catch (const json::Error&) {
      }
    }
    return out;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int disconnections() const {
    std::lock_guard lock(mu_);
    return disconnections_;
  }
  // Waits until `pred` (called under the event lock) holds.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  // Counts frames since construction, so to await one more, pass the earlier size plus one.
  bool wait_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return frames_.size() >= count; }, limit);
  }

 private:
  // Static because it runs in the initialiser list, before the members declared after process_
  // exist.
  static base::Process start(std::optional<int> port, const std::optional<std::pair<std::string, std::string>>& tls) {
    base::ProcessSpec spec;
    spec.program = KIV_PYTHON3;
    spec.args = {(kiv::testing::source_dir() / "testing" / "fake_daemon.py").string()};
    if (port) spec.args.insert(spec.args.end(), {"--port", std::to_string(*port)});
    if (tls) spec.args.insert(spec.args.end(), {"--tls-cert", tls->first, "--tls-key", tls->second});
    spec.stdin_mode = base::Stdio::pipe;
    spec.stdout_mode = base::Stdio::pipe;
    spec.stderr_mode = base::Stdio::inherit;
    return base::Process::spawn(spec);
  }

  void read_events() {
    for (;;) {
      base::StreamRead line = process_.read_line(base::OutputStream::out);
      if (line.status != base::StreamRead::Status::data) break;
      json::Value event;
      try {
        event = json::parse(line.text);
      } catch (const json::Error&) {
        // A line that is not JSON is skipped, so stray output does not end the reader.
        continue;
      }
      const std::string kind = event["event"].get_string() ? event["event"].as_string() : "";
      std::lock_guard lock(mu_);
      if (kind == "listening") {
        port_ = static_cast<int>(event["port"].raw_u64());
      } else if (kind == "frame" && event["type"].get_string() && event["type"].as_string() == "text") {
        frames_.push_back(event["text"].as_string());
      } else if (kind == "connected") {
        ++connections_;
      } else if (kind == "disconnected") {
        ++disconnections_;
      } else if (kind == "ack") {
        // Taking the maximum keeps acked_ from falling, as command() waits for acked_ >= seq.
        acked_ = std::max<std::uint64_t>(acked_, event["seq"].raw_u64());
      }
      cv_.notify_all();
    }
    // Wakes waiters once more at the end of output; a condition that still fails waits out its
    // limit.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::string scheme_;
  base::Process process_;
  std::jthread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  int connections_ = 0;
  int disconnections_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t seq_ = 0;
  std::vector<std::string> frames_;
};

}  // namespace kiv::daemon_client::testing
