// Helpers of the substrate, read-ledger and file-tool tests: an async runtime to run coroutines
// on, a scratch directory, a working-directory switch, process checks and a command substrate
// that reaches the host only through shell commands.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"
#include "tools/file_tools.hpp"
#include "kiv/engine/tools/read_ledger.hpp"
#include "kiv/engine/tools/substrate.hpp"

namespace kiv::engine::file_testing {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kSoon{20};

inline base::AsyncRuntime& runtime() {
  static base::AsyncRuntime rt(base::AsyncRuntimeOptions{.worker_threads = 2});
  return rt;
}

template <typename T>
T run(boost::asio::awaitable<T> op) {
  return runtime().block_on(std::move(op));
}

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kSoon) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "kiv-files-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  // The absolute path of `rel` as text.
  std::string at(const std::string& rel) const { return (path_ / rel).string(); }

  // Writes `content` to `rel`, creating parent directories.
  std::string write(const std::string& rel, const std::string& content) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void mkdir(const std::string& rel) const { fs::create_directories(path_ / rel); }

 private:
  fs::path path_;
};

// Switches the process's working directory for the scope.
class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Whether the process `pid` has ended (gone, or a zombie no longer running).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z';
}

// A substrate that reaches the host only through shell commands: not local, so the file tools
// list, find and search by running "ls", "find" and "grep". File operations and commands go
// through a LocalSubstrate; every command is recorded.
class ShellOnlySubstrate final : public Substrate {
 public:
  std::string name() const override { return "shell-test"; }
  boost::asio::awaitable<Outcome<RunOutput>> run_command(
      std::string_view command, std::optional<double> timeout_secs) override {
    {
      std::lock_guard lock(mu_);
      commands_.emplace_back(command);
      timeouts_.push_back(timeout_secs);
    }
    if (forced_error_) co_return Outcome<RunOutput>::failure(*forced_error_);
    co_return co_await local_.run_command(command, timeout_secs);
  }
  boost::asio::awaitable<Outcome<std::string>> read_text(std::string_view path) override {
    return local_.read_text(path);
  }
  boost::asio::awaitable<StatusOutcome> write_text(std::string_view path,
                                                   std::string_view content) override {
    return local_.write_text(path, content);
  }
  boost::asio::awaitable<Outcome<bool>> exists(std::string_view path) override {
    return local_.exists(path);
  }
  boost::asio::awaitable<Outcome<std::string>> read_bytes(
      std::string_view path, std::optional<std::uint64_t> offset,
      std::optional<std::uint64_t> limit) override {
    return local_.read_bytes(path, offset, limit);
  }
  boost::asio::awaitable<StatusOutcome> write_bytes(std::string_view path,
                                                    std::string_view content) override {
    return local_.write_bytes(path, content);
  }
  bool is_local() const override { return false; }
  std::string display_path(std::string_view path) const override {
    return local_.display_path(path);
  }

  // Makes every command fail with `error` instead of running.
  void fail_commands_with(std::string error) { forced_error_ = std::move(error); }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<std::optional<double>> timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

 private:
  LocalSubstrate local_;
  std::optional<std::string> forced_error_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::optional<double>> timeouts_;
};

// Calls the basic tools on one substrate with one set of read ledgers.
class ToolCaller {
 public:
  explicit ToolCaller(std::shared_ptr<Substrate> substrate)
      : substrate_(std::move(substrate)), ledgers_(new_read_ledgers()) {}

  // The outcome of a basic tool; fails the test (by throwing) when the tool is not handled.
  ToolOutcome call(const std::string& tool, const json::Value& params,
                   std::optional<std::string> session = std::nullopt) {
    auto outcome = maybe_call(tool, params, session);
    if (!outcome) throw std::runtime_error("tool not handled: " + tool);
    return std::move(*outcome);
  }
  std::optional<ToolOutcome> maybe_call(const std::string& tool, const json::Value& params,
                                        std::optional<std::string> session = std::nullopt) {
    auto ledger = ledger_for_session(*ledgers_, session ? std::optional<std::string_view>(*session)
                                                        : std::nullopt);
    return run(run_agent_basic_tool(substrate_, tool, params, ledger));
  }
  // The output of a call that must succeed; throws with the error text otherwise.
  json::Value ok(const std::string& tool, const json::Value& params,
                 std::optional<std::string> session = std::nullopt) {
    auto outcome = call(tool, params, std::move(session));
    if (!outcome) throw std::runtime_error(tool + " failed: " + outcome.error());
    return std::move(outcome).value();
  }
  // The error text of a call that must fail.
  std::string error(const std::string& tool, const json::Value& params,
                    std::optional<std::string> session = std::nullopt) {
    auto outcome = call(tool, params, std::move(session));
    if (outcome) throw std::runtime_error(tool + " succeeded unexpectedly");
    return outcome.error();
  }

  ReadLedgers& ledgers() { return *ledgers_; }
  const std::shared_ptr<Substrate>& substrate() const { return substrate_; }

 private:
  std::shared_ptr<Substrate> substrate_;
  std::shared_ptr<ReadLedgers> ledgers_;
};

}  // namespace kiv::engine::file_testing
