// The browser's process: its launch, up to the DevTools endpoint it writes into its profile, and
// its end.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "chromium/devtools.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/base/timer.hpp"

namespace kiv::browser::devtools {

namespace asio = boost::asio;

namespace {

// What the browser writes to its standard error: its first lines and its latest ones, which say
// why it ended (a fatal error may stand anywhere, with lines of no interest before and after it).
class StderrLines {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    if (head_.size() < kKept) {
      head_.push_back(std::move(line));
      return;
    }
    tail_.push_back(std::move(line));
    if (tail_.size() > kKept) {
      tail_.pop_front();
      ++left_out_;
    }
  }
  // The lines one a line, "" when there were none.
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    const auto append = [&out](const std::string& line) {
      if (!out.empty()) out += '\n';
      out += line;
    };
    for (const auto& line : head_) append(line);
    if (left_out_ > 0) append(fmt::format("[{} more lines]", left_out_));
    for (const auto& line : tail_) append(line);
    return out;
  }

 private:
  static constexpr std::size_t kKept = 20;
  std::mutex mu_;
  std::vector<std::string> head_;
  std::deque<std::string> tail_;
  std::size_t left_out_ = 0;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "PORT\nPATH\n" as the browser writes it into the profile; nothing until both lines are there.
std::optional<std::pair<std::uint16_t, std::string>> parse_active_port(const std::string& text) {
  std::istringstream in(text);
  std::string port_line;
  std::string path_line;
  if (!std::getline(in, port_line) || !std::getline(in, path_line)) return std::nullopt;
  // The path names the browser's id (a UUID); anything shorter is a file still being written.
  constexpr std::string_view kPrefix = "/devtools/browser/";
  if (port_line.empty() || port_line.size() > 5 || !path_line.starts_with(kPrefix) ||
      path_line.size() != kPrefix.size() + 36) {
    return std::nullopt;
  }
  if (!std::all_of(port_line.begin(), port_line.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const unsigned long port = std::stoul(port_line);
  if (port == 0 || port > 65535) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(port), path_line);
}

std::string describe_exit(const base::ExitStatus& status) {
  if (status.exit_code) return fmt::format("exit status {}", *status.exit_code);
  if (status.signal) return fmt::format("signal {}", *status.signal);
  return "unknown status";
}

std::string with_output(std::string text, const std::string& output) {
  if (output.empty()) return text + "; it wrote nothing";
  return text + "; it wrote:\n" + output;
}

}  // namespace

Browser::Browser(std::shared_ptr<base::Process> process, std::shared_ptr<DevToolsConnection> connection,
                 std::thread drain, std::shared_ptr<std::atomic<bool>> stop_drain)
    : process_(std::move(process)),
      pid_(process_->pid()),
      connection_(std::move(connection)),
      drain_(std::move(drain)),
      stop_drain_(std::move(stop_drain)) {}

Browser::~Browser() {
  if (connection_) connection_->shutdown();
  process_->send_signal(SIGKILL);  // nothing once the browser has been reaped
  stop_drain_->store(true);
  if (drain_.joinable()) drain_.join();
  process_->wait();
}

asio::awaitable<std::unique_ptr<Browser>> Browser::launch(LaunchConfig config) {
  const auto deadline = std::chrono::steady_clock::now() + config.launch_timeout;
  const std::filesystem::path port_file = config.user_data_dir / "DevToolsActivePort";
  // A profile used before keeps the file of its last browser; only a new one counts.
  const std::string stale = read_text(port_file);

  base::ProcessSpec spec;
  spec.program = config.executable.string();
  spec.args = std::move(config.args);
  spec.stdin_mode = base::Stdio::null;
  spec.stdout_mode = base::Stdio::null;
  spec.stderr_mode = base::Stdio::pipe;
  spec.max_output_bytes = 1u << 16;
  spec.group = base::ProcessGroup::own_group;
  // A host killed outright takes its browser with it; the browser's helpers end with it.
  spec.parent_death_signal = SIGKILL;
  spec.env = std::move(config.env);
  std::shared_ptr<base::Process> process;
  try {
    process = std::make_shared<base::Process>(base::Process::spawn(spec));
  } catch (const base::ProcessError& e) {
    throw std::runtime_error(e.what());
  }
  auto printed = std::make_shared<StderrLines>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread drain([process, printed, stop] {
    base::name_this_thread("browser-err");
    while (!stop->load()) {
      base::StreamRead read = process->read_line(base::OutputStream::err, base::wait_deadline(std::chrono::milliseconds(100)));
      if (read.status == base::StreamRead::Status::eof) break;
      if (read.status == base::StreamRead::Status::data && !read.text.empty()) printed->add(std::move(read.text));
    }
  });
  // From here on the handle owns the process: any failure below ends and reaps it.
  std::unique_ptr<Browser> browser(new Browser(process, nullptr, std::move(drain), stop));

  std::optional<std::pair<std::uint16_t, std::string>> endpoint;
  for (;;) {
    const std::string text = read_text(port_file);
    if (text != stale) endpoint = parse_active_port(text);
    if (endpoint) break;
    if (auto status = process->wait(base::wait_deadline(std::chrono::nanoseconds(0)))) {
      // Let the drain take what the browser said last: it may stop before the pipe is empty, so
      // what is left there is read here, for a short while at most (a child of the browser may
      // still hold the pipe open).
      stop->store(true);
      if (browser->drain_.joinable()) browser->drain_.join();
      for (;;) {
        base::StreamRead read =
            process->read_line(base::OutputStream::err, base::wait_deadline(std::chrono::milliseconds(200)));
        if (read.status != base::StreamRead::Status::data) break;
        if (!read.text.empty()) printed->add(std::move(read.text));
      }
      throw std::runtime_error(with_output(
          fmt::format("the browser ended ({}) before its DevTools endpoint appeared", describe_exit(*status)),
          printed->text()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(with_output(
          fmt::format("no DevTools endpoint within {} ms", config.launch_timeout.count()), printed->text()));
    }
    co_await base::sleep_for(base::real_clock(), std::chrono::milliseconds(20));
  }
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1));
  browser->connection_ = co_await DevToolsConnection::connect("127.0.0.1", endpoint->first, endpoint->second, left);
  co_return browser;
}

asio::awaitable<bool> Browser::request_close(std::chrono::milliseconds limit) {
  try {
    co_await connection_->send("Browser.close", json::Value::object(), {}, limit);
    co_return true;
  } catch (const CommandError&) {
    co_return false;
  }
}

asio::awaitable<bool> Browser::wait_exit(std::chrono::milliseconds limit) {
  auto job = [process = process_, limit] { return process->wait(base::wait_deadline(limit)).has_value(); };
  co_return co_await base::run_blocking(std::move(job));
}

asio::awaitable<void> Browser::kill(std::chrono::milliseconds limit) {
  process_->send_signal(SIGKILL);
  co_await wait_exit(limit);
}

}  // namespace kiv::browser::devtools
