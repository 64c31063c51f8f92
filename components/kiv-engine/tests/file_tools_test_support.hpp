// Helpers of the substrate, read-ledger and file-tool tests: a working-directory switch, a command
// substrate that reaches the host only through shell commands and a caller of the basic tools.
// The async runs, scratch directories and process checks are the shared ones of kiv/testing.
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
#include "kiv/testing/async.hpp"

namespace kiv::engine::file_testing {

namespace fs = std::filesystem;

// Switches the process's working directory for the scope.
class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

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
    if (forced_error_) co_return Outcome<RunOutput>::failure(*forced_error_, forced_code_);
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

  // Makes every command fail with `error` (of kind `code`) instead of running.
  void fail_commands_with(std::string error, ErrorCode code = ErrorCode::unspecified) {
    forced_error_ = std::move(error);
    forced_code_ = code;
  }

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
  ErrorCode forced_code_ = ErrorCode::unspecified;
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
    return kiv::testing::run(run_agent_basic_tool(substrate_, tool, params, ledger));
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
